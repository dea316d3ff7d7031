"""The recording's HDF5 layout: written one frame at a time, read back with open_recording.

    /                            NX_class NXroot, default "recording"
    /recording                   NX_class NXentry, default "data"; the metadata as attributes
    /recording/data              NX_class NXdata, signal "samples"
    /recording/data/samples      uint16 (frames, rows, pixels), one chunk a frame
    /recording/start_utc_ns      int64 (frames,) host UTC time as read_frame began, ns since the epoch
    /recording/end_utc_ns        int64 (frames,) ... as it returned
    /recording/start_monotonic_ns, /recording/end_monotonic_ns   the host's monotonic clock, ns

A frame counts once its end times are written: samples go first, so a
recording cut short anywhere holds whole frames up to the shortest dataset.
The writer flushes the file after every frame (after every run of frames that
came together, when it is behind) and keeps HDF5's default format, so a
plain read-only open works after it was killed.
"""

import dataclasses
import os
import pathlib
from typing import Any

import h5py
import numpy as np

from .recording_layout import CLIPPED_VALUE, ENTRY, LAYOUT_VERSION, SAMPLES, TIMES, FrameTimes, Metadata


def compression_options(name: str) -> dict[str, Any]:
    """h5py dataset options for a compression the recorder offers."""
    if name == "none":
        return {}
    if name == "gzip":
        # Deflate is in every HDF5 build, so any viewer reads the file; the
        # shuffle filter puts the samples' high bytes together first.
        return {"compression": "gzip", "compression_opts": 1, "shuffle": True}
    if name == "blosc2-lz4":
        import hdf5plugin

        return dict(hdf5plugin.Blosc2(cname="lz4", clevel=5, filters=hdf5plugin.Blosc2.SHUFFLE))
    raise ValueError(f"unknown compression {name!r}")


METADATA_CACHE_BYTES = 4 << 20


class FrameFile:
    """The writing side: one HDF5 file, frames appended and flushed one by one."""

    def __init__(self, path: pathlib.Path, rows: int, pixels: int, metadata: Metadata, compression: str) -> None:
        self.rows, self.pixels = rows, pixels
        self.frames = 0
        self._file = h5py.File(path, "w")
        try:
            self._bound_metadata_cache()
            self._file.attrs.update({"NX_class": "NXroot", "default": ENTRY})
            entry = self._file.create_group(ENTRY)
            entry.attrs.update({"NX_class": "NXentry", "default": "data", "layout_version": LAYOUT_VERSION})
            entry.attrs.update(dict(metadata))
            entry.attrs.update({"rows_per_frame": rows, "pixel_count": pixels, "compression": compression})
            data = entry.create_group("data")
            data.attrs.update({"NX_class": "NXdata", "signal": "samples"})
            self._samples = data.create_dataset(
                "samples",
                shape=(0, rows, pixels),
                maxshape=(None, rows, pixels),
                chunks=(1, max(rows, 1), pixels),
                dtype=np.uint16,
                **compression_options(compression),
            )
            self._samples.attrs.update({"interpretation": "image", "long_name": "sample (65535: clipped)"})
            self._times = [entry.create_dataset(name, shape=(0,), maxshape=(None,), dtype=np.int64) for name in TIMES]
            for dataset in self._times:
                dataset.attrs["units"] = "ns"
            self._file.flush()
        except BaseException:
            self._file.close()
            raise

    def _bound_metadata_cache(self) -> None:
        # The chunk index grows with every frame; HDF5 would keep up to 32 MiB
        # of it in memory. A few MiB serve appending just as well.
        config = self._file.id.get_mdc_config()
        config.set_initial_size = True
        config.initial_size = config.min_size = 1 << 20
        config.max_size = METADATA_CACHE_BYTES
        self._file.id.set_mdc_config(config)

    def size(self) -> int:
        """Bytes the file takes now, as far as HDF5 knows."""
        return int(self._file.id.get_filesize())

    def append(self, samples: np.ndarray, times: FrameTimes) -> None:
        """Add one frame; flush() makes it last."""
        index = self.frames
        self._samples.resize(index + 1, axis=0)
        self._samples[index] = samples
        for dataset, value in zip(self._times, times, strict=True):
            dataset.resize(index + 1, axis=0)
            dataset[index] = value
        self.frames += 1

    def flush(self) -> None:
        """Make what is written so far readable after the writer is killed."""
        self._file.flush()

    def close(self, error: str = "") -> None:
        try:
            entry = self._file[ENTRY]
            entry.attrs["frames"] = self.frames
            entry.attrs["error"] = error
        finally:
            self._file.close()


@dataclasses.dataclass
class Recorded:
    """A recording read back: samples (frames, rows, pixels) uint16, the four
    per-frame times in ns, and the metadata attributes."""

    samples: np.ndarray
    times: dict[str, np.ndarray]
    metadata: dict[str, Any]

    @property
    def clipped(self) -> np.ndarray:
        """True where the sensor clipped: exactly the samples equal to 65535."""
        result: np.ndarray = self.samples == CLIPPED_VALUE
        return result


def _plain(value: Any) -> Any:
    if isinstance(value, bytes):
        return value.decode()
    if isinstance(value, np.generic):
        return value.item()
    return value


def open_recording(path: str | os.PathLike[str], frames: slice | None = None) -> Recorded:
    """Read a recording: every whole frame, or those of `frames` (a slice with a
    positive step, so a long recording can be read in parts). Works on a file whose writer was cut
    short: what counts is the frames whose times were written."""
    try:
        # Registers the Blosc2 filter with HDF5, for files recorded with it.
        import hdf5plugin  # noqa: F401
    except ImportError:
        pass
    with h5py.File(path, "r") as file:
        entry = file[ENTRY]
        samples = file[SAMPLES]
        whole = min(samples.shape[0], *(entry[name].shape[0] for name in TIMES))
        chosen = range(whole)[frames if frames is not None else slice(None)]
        part = slice(chosen.start, chosen.stop, chosen.step) if len(chosen) else slice(0, 0)
        return Recorded(
            samples=samples[part],
            times={name: entry[name][part] for name in TIMES},
            metadata={key: _plain(value) for key, value in entry.attrs.items()},
        )
