"""The recording's HDF5 layout: written one frame at a time, read back with open_recording.

    /                            NX_class NXroot, default "recording"; file_name, file_time,
                                 creator, HDF5_Version
    /recording                   NX_class NXentry, default "data"; the metadata as attributes,
                                 and at the close `frames` (the count) and `error` (why it ended, or "")
    /recording/start_time        ISO 8601, UTC, as the file was created; end_time as it was closed
    /recording/instrument/detector   NXdetector: pixel_count, exposure_requested and _applied
                                 (units "us" on the virtual sensor, "1": the firmware's unit, on a
                                 real one), vendor_id and product_id (hex text), serial_number
    /recording/data              NX_class NXdata, signal "samples", axes frame_time, row, pixel
    /recording/data/samples      uint16 (frames, rows, pixels) in counts; a chunk is one frame's
                                 rows in a band of pixels (band_width: 456 of 4,102), so a frame
                                 and a pixel across the recording are both read without waste
    /recording/data/frame_time   the same dataset as /recording/start_utc_ns; row, pixel: indices
    /recording/start_utc_ns      int64 (frames,) host UTC time as read_frame began, ns since the epoch
    /recording/end_utc_ns        int64 (frames,) ... as it returned
    /recording/start_monotonic_ns, /recording/end_monotonic_ns   the host's monotonic clock, ns
                                 (each time dataset names its epoch in the attribute `epoch`)
    /recording/gaps              int64 (gaps, 4): start_utc_ns, duration_ns, frames, reason
                                 (an index into the attribute `reasons`): frames read and not kept

Each frame's chunks are compressed here and written straight to the file
(no chunk cache), then its times; the metadata that makes them part of the
extent reaches the disk only when the file is flushed, HDF5 being told
never to write metadata early. So whatever kills the writer, the file on
disk is the one of the last flush, whose frames are whole. The room for the
next write is checked, with its exact size, before it is made.
"""

import ctypes
import ctypes.util
import dataclasses
import datetime
import errno
import fcntl
import os
import pathlib
import resource
import time
from collections.abc import Callable, Iterator
from typing import Any

import h5py
import numpy as np
from isal import isal_zlib
from numpy.lib.mixins import NDArrayOperatorsMixin

from .recording_layout import (
    CLIPPED_VALUE,
    ENTRY,
    GAP_COLUMNS,
    GAP_REASONS,
    GAPS,
    LAYOUT_VERSION,
    SAMPLES,
    TIMES,
    FrameTimes,
    Metadata,
)

# Room kept free beyond the next frame for what HDF5 adds at the end of the
# file: chunk index nodes, and the attributes written when the file closes.
RESERVE_BYTES = 1 << 20
_FALLOC_FL_KEEP_SIZE = 1
_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_libc.fallocate.argtypes = (ctypes.c_int, ctypes.c_int, ctypes.c_int64, ctypes.c_int64)


METADATA_BOUND_BYTES = 1 << 20  # of chunk index kept in memory: some 15,000 chunks, a reopen a minute or so
BAND_PIXELS = 512  # a chunk's width at most: a pixel read across a recording decompresses that much a frame


def band_width(pixels: int) -> int:
    """The pixels of a chunk: the frame cut in equal bands of BAND_PIXELS at most."""
    bands = -(-pixels // BAND_PIXELS)
    return -(-pixels // bands)


class NoRoom(OSError):
    """The next frame would not fit (the file size limit or the disk); nothing of it was written."""


def _shuffled(samples: np.ndarray) -> bytes:
    """HDF5's shuffle filter on 2-byte samples: every low byte, then every high byte."""
    return np.ascontiguousarray(samples).view(np.uint8).reshape(-1, 2).T.tobytes()


# Compressions done here, chunk by chunk, undone on reading by the filters
# compression_options names. ISA-L's deflate at level 1 takes a seventh of
# zlib's time for the same size (scripts/benchmark), and any inflate reads it.
ENCODERS: dict[str, Callable[[np.ndarray], bytes]] = {
    "none": lambda samples: np.ascontiguousarray(samples).tobytes(),
    "gzip": lambda samples: isal_zlib.compress(_shuffled(samples), 1),
}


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


EPOCHS = {
    "utc": "1970-01-01T00:00:00Z (the Unix epoch)",
    "monotonic": "the host's CLOCK_MONOTONIC: its boot, on Linux; only differences between frames mean something",
}


def _now() -> str:
    return datetime.datetime.now(datetime.UTC).isoformat(timespec="microseconds")


def _describe_instrument(entry: h5py.Group, pixels: int, metadata: Metadata) -> None:
    """The NeXus instrument/detector group: how the sensor was set up, from the metadata given."""
    instrument = entry.create_group("instrument")
    instrument.attrs["NX_class"] = "NXinstrument"
    detector = instrument.create_group("detector")
    detector.attrs["NX_class"] = "NXdetector"
    detector["pixel_count"] = pixels
    # The virtual sensor takes the timer value as microseconds per row; a real one in its firmware's unit.
    unit = "us" if metadata.get("virtual") else "1"
    for name in ("exposure_requested", "exposure_applied"):
        if name in metadata:
            detector[name] = metadata[name]
            detector[name].attrs["units"] = unit
    for name in ("vendor_id", "product_id"):
        if name in metadata:
            detector[name] = f"{int(metadata[name]):04x}"
    if "serial" in metadata:
        detector["serial_number"] = str(metadata["serial"])


class FrameFile:
    """The writing side: one HDF5 file, frames appended, then made lasting by flush().

    The constructor creates the file exclusively: FileExistsError when anything
    (a file, a link, even a dangling one) is at the path, which it leaves as it was.
    append() raises NoRoom, before writing anything, when the frame would not fit,
    and OSError when a write fails; either way the file keeps the frames before it.
    """

    def __init__(self, path: pathlib.Path, rows: int, pixels: int, metadata: Metadata, compression: str) -> None:
        self.rows, self.pixels = rows, pixels
        self.frames = 0  # appended
        self.saved = 0  # on disk, as of the last flush
        self._folder = path.parent
        self._encode = ENCODERS.get(compression)
        self._band = band_width(pixels)
        # "x": O_CREAT|O_EXCL, which never follows a link nor truncates.
        self._file = h5py.File(path, "x", rdcc_nbytes=0)
        # The file as created, whatever its name becomes: where it is reopened
        # from, and where /proc tells its name. Closed with the file.
        self._identity = os.dup(int(self._file.id.get_vfd_handle()))
        try:
            self._fd = int(self._file.id.get_vfd_handle())
            self._metadata_written_by_flush_only()
            self._file.attrs.update(
                {
                    "NX_class": "NXroot",
                    "default": ENTRY,
                    "file_name": path.name,
                    "file_time": _now(),
                    "creator": f"usb-device {metadata.get('usb_device_version', '')}".strip(),
                    "HDF5_Version": h5py.version.hdf5_version,
                }
            )
            entry = self._file.create_group(ENTRY)
            entry.attrs.update({"NX_class": "NXentry", "default": "data", "layout_version": LAYOUT_VERSION})
            entry.attrs.update(dict(metadata))
            entry.attrs.update({"rows_per_frame": rows, "pixel_count": pixels, "compression": compression})
            entry["start_time"] = _now()
            _describe_instrument(entry, pixels, metadata)
            data = entry.create_group("data")
            data.attrs.update({"NX_class": "NXdata", "signal": "samples"})
            self._samples = data.create_dataset(
                "samples",
                shape=(0, rows, pixels),
                maxshape=(None, rows, pixels),
                chunks=(1, rows, self._band),
                dtype=np.uint16,
                **compression_options(compression),
            )
            self._samples.attrs.update({"interpretation": "image", "long_name": "sample (65535: clipped)"})
            self._times = [entry.create_dataset(name, shape=(0,), maxshape=(None,), dtype=np.int64) for name in TIMES]
            for dataset in self._times:
                dataset.attrs.update({"units": "ns", "epoch": EPOCHS[dataset.name.rsplit("_", 2)[-2]]})
            # What viewers label the axes with: the frames' start times, rows and pixels.
            data["frame_time"] = self._times[0]
            data["row"] = np.arange(rows, dtype=np.int32)
            data["pixel"] = np.arange(pixels, dtype=np.int32)
            data.attrs.update(
                {"axes": ["frame_time", "row", "pixel"], "frame_time_indices": 0, "row_indices": 1, "pixel_indices": 2}
            )
            self._samples.attrs["units"] = "counts"
            self._gaps = entry.create_dataset(
                GAPS, shape=(0, len(GAP_COLUMNS)), maxshape=(None, len(GAP_COLUMNS)), dtype=np.int64
            )
            self._gaps.attrs.update({"columns": " ".join(GAP_COLUMNS), "reasons": list(GAP_REASONS)})
            self._file.flush()
        except BaseException:
            self._file.close()
            os.close(self._identity)
            raise

    def _bind(self) -> None:
        entry = self._file[ENTRY]
        self._samples = self._file[SAMPLES]
        self._times = [entry[name] for name in TIMES]
        self._gaps = entry[GAPS]

    def _metadata_written_by_flush_only(self) -> None:
        # HDF5 would otherwise write metadata it evicts from its cache at any
        # time, so a killed writer could leave an extent ahead of its data.
        # Without evictions the cache keeps every chunk index node it loaded:
        # flush() reopens the file when it holds more than METADATA_BOUND_BYTES.
        config = self._file.id.get_mdc_config()
        config.incr_mode = config.flash_incr_mode = config.decr_mode = 0  # all off, as evictions off requires
        config.evictions_enabled = False
        self._file.id.set_mdc_config(config)

    @property
    def descriptor(self) -> int:
        """A descriptor of the file in this process (where /proc tells its name now)."""
        return self._identity

    def _end(self) -> int:
        return max(int(self._file.id.get_filesize()), os.fstat(self._fd).st_size)

    def room_problem(self, write_bytes: int) -> str | None:
        """Why `write_bytes` more, and the reserve, might not fit: the file size
        limit, or the disk, whose blocks are taken for the file here."""
        need = write_bytes + RESERVE_BYTES
        end = self._end()
        limit, _ = resource.getrlimit(resource.RLIMIT_FSIZE)
        if limit != resource.RLIM_INFINITY and end + need > limit:
            return f"the file size limit (ulimit -f, {limit:,} bytes) is reached"
        if _libc.fallocate(self._fd, _FALLOC_FL_KEEP_SIZE, end, need) == 0:
            return None
        code = ctypes.get_errno()
        if code in (errno.ENOSPC, errno.EDQUOT):
            return f"the disk holding {str(self._folder)!r} is full"
        if code not in (errno.EOPNOTSUPP, errno.ENOSYS):
            return f"cannot take room on the disk: {os.strerror(code)}"
        disk = os.statvfs(self._folder)  # a file system without fallocate
        if disk.f_bavail * disk.f_frsize < need:
            return f"the disk holding {str(self._folder)!r} is full"
        return None

    def append(self, samples: np.ndarray, times: FrameTimes) -> None:
        """Add one frame, samples first, then its times; flush() makes it last."""
        chunks = self._chunks(samples)
        problem = self.room_problem(
            sum(len(chunk) for chunk in chunks) if chunks is not None else samples.nbytes + samples.nbytes // 8
        )
        if problem is not None:
            raise NoRoom(problem)
        index = self.frames
        try:
            self._samples.resize(index + 1, axis=0)
            if chunks is not None:
                for band, chunk in enumerate(chunks):
                    self._samples.id.write_direct_chunk((index, 0, band * self._band), chunk)
            else:
                self._samples[index] = samples
            for dataset, value in zip(self._times, times, strict=True):
                dataset.resize(index + 1, axis=0)
                dataset[index] = value
        except BaseException:
            self._cut(index)
            raise
        self.frames += 1

    def _chunks(self, samples: np.ndarray) -> list[bytes] | None:
        """The frame's chunks as the file stores them, a band of pixels each
        (the last padded to the full width), or None where HDF5 compresses."""
        if self._encode is None:
            return None
        chunks = []
        for start in range(0, self.pixels, self._band):
            band = samples[:, start : start + self._band]
            if band.shape[1] < self._band:
                band = np.pad(band, ((0, 0), (0, self._band - band.shape[1])))
            chunks.append(self._encode(band))
        return chunks

    def add_gap(self, gap: tuple[int, ...]) -> None:
        count = self._gaps.shape[0]
        self._gaps.resize(count + 1, axis=0)
        self._gaps[count] = gap

    def _cut(self, frames: int) -> None:
        for dataset in (self._samples, *self._times):
            if dataset.shape[0] > frames:
                dataset.resize(frames, axis=0)

    def flush(self) -> int:
        """Make what is written so far readable after the writer is killed;
        returns the frames that are. OSError when the flush fails."""
        self._file.flush()
        self.saved = self.frames
        if self._file.id.get_mdc_size()[2] > METADATA_BOUND_BYTES:
            self._reopen()
        return self.saved

    def _reopen(self) -> None:
        """Close the file, all of it on disk, and open it again: its metadata
        cache starts empty. Through the descriptor kept, so a rename or a new
        file at the path changes nothing. OSError, the file closed, if it fails."""
        self._file.close()
        # HDF5's lock stays with the descriptor kept (they share one open file): let it go, for HDF5 to take anew.
        fcntl.flock(self._identity, fcntl.LOCK_UN)
        self._file = h5py.File(f"/proc/self/fd/{self._identity}", "r+", rdcc_nbytes=0)
        self._fd = int(self._file.id.get_vfd_handle())
        self._metadata_written_by_flush_only()
        self._bind()

    def close(self, error: str = "") -> None:
        try:
            if self._file:
                entry = self._file[ENTRY]
                entry.attrs["frames"] = self.frames
                entry.attrs["error"] = error
                entry["end_time"] = _now()
        finally:
            self._file.close()
            os.close(self._identity)


class Frames(NDArrayOperatorsMixin):
    """The samples of a recording's whole frames, (frames, rows, pixels) uint16,
    read from the file only as far as they are indexed: an int gives one frame,
    a slice some (each opens the file anew, so nothing is held open); numpy
    functions and operators read them all."""

    dtype = np.dtype(np.uint16)
    ndim = 3

    def __init__(self, path: pathlib.Path, chosen: range, rows: int, pixels: int) -> None:
        self._path, self._chosen = path, chosen
        self.shape = (len(chosen), rows, pixels)

    def __len__(self) -> int:
        return self.shape[0]

    def __getitem__(self, key: Any) -> np.ndarray:
        first, rest = (key[0], key[1:]) if isinstance(key, tuple) else (key, ())
        if first is Ellipsis:
            first, rest = slice(None), (Ellipsis, *rest)
        picked = self._chosen[first]
        if isinstance(picked, range) and not picked:
            return np.empty((0, *self.shape[1:]), dtype=self.dtype)[(slice(None), *rest)]
        ahead = picked if isinstance(picked, int) or picked.step > 0 else picked[::-1]
        frames = ahead if isinstance(ahead, int) else slice(ahead.start, ahead.stop, ahead.step)
        result, rest = _again_past_a_flush(lambda: self._read(frames, rest))
        if ahead is not picked:
            result = result[::-1]
        if not rest:
            return result
        return result[rest] if isinstance(picked, int) else result[(slice(None), *rest)]

    def _read(self, frames: int | slice, rest: tuple[Any, ...]) -> tuple[np.ndarray, tuple[Any, ...]]:
        with h5py.File(self._path, "r", locking=False) as file:
            samples = file[SAMPLES]
            try:
                # The rest of the key goes to HDF5, which then reads only the chunks it needs.
                return samples[(frames, *rest)], ()
            except (TypeError, ValueError):  # what HDF5 does not select (a negative step, a list)
                return samples[frames], rest

    def __iter__(self) -> Iterator[np.ndarray]:
        return (self[index] for index in range(len(self)))

    def __array__(self, dtype: Any = None, copy: Any = None) -> np.ndarray:
        whole = self[:]
        return whole if dtype is None else whole.astype(dtype)

    def __array_ufunc__(self, ufunc: Any, method: str, *inputs: Any, **kwargs: Any) -> Any:
        inputs = tuple(np.asarray(value) if isinstance(value, Frames) else value for value in inputs)
        return getattr(ufunc, method)(*inputs, **kwargs)

    def __repr__(self) -> str:
        frames, rows, pixels = self.shape
        return f"<{frames:,} frames of {rows} rows x {pixels} pixels, uint16, in {str(self._path)!r}>"


@dataclasses.dataclass(repr=False)
class Recorded:
    """A recording read back: samples (frames, rows, pixels) uint16, read as
    indexed (Frames), the four per-frame times in ns, and the metadata attributes."""

    samples: Frames
    times: dict[str, np.ndarray]
    metadata: dict[str, Any]

    @property
    def clipped(self) -> np.ndarray:
        """True where the sensor clipped: exactly the samples equal to 65535. Reads every frame."""
        result: np.ndarray = np.asarray(self.samples) == CLIPPED_VALUE
        return result

    def __repr__(self) -> str:
        error = self.metadata.get("error")
        ended = f", ended by: {error}" if error else ""
        return f"Recorded({self.samples!r}, times {', '.join(self.times)}, {len(self.metadata)} metadata{ended})"


def _plain(value: Any) -> Any:
    if isinstance(value, bytes):
        return value.decode()
    if isinstance(value, np.generic):
        return value.item()
    return value


def _whole_frames(samples: h5py.Dataset, times: list[h5py.Dataset]) -> int:
    """Frames with their samples and all their times: the writer's order and
    flushes make that every frame in the extents; a file from elsewhere may differ."""
    whole = int(min(samples.shape[0], *(dataset.shape[0] for dataset in times)))
    while whole and (
        samples.id.get_chunk_info_by_coord((whole - 1, 0, 0)).byte_offset is None
        or not all(dataset[whole - 1] for dataset in times)
    ):
        whole -= 1
    return whole


OPEN_TRIES, OPEN_RETRY_S = 5, 0.05


def _open(path: pathlib.Path) -> h5py.File:
    """The file opened for reading, unlocked: a recording being written is read
    as of its last flush. Met in the middle of a flush, it can look broken for
    that moment: it is opened again, a few times, before the failure counts."""
    for _ in range(OPEN_TRIES - 1):
        try:
            return h5py.File(path, "r", locking=False)
        except OSError:
            time.sleep(OPEN_RETRY_S)
    return h5py.File(path, "r", locking=False)


def _again_past_a_flush[T](read: Callable[[], T]) -> T:
    """read() of a recording that may be being written: met in the middle of a
    flush, the file can look broken for that moment (an end short of what the
    superblock says, an index ahead of it), so it is read again a few times
    before the failure counts."""
    for _ in range(OPEN_TRIES - 1):
        try:
            return read()
        except (OSError, RuntimeError, KeyError):
            time.sleep(OPEN_RETRY_S)
    return read()


def _read(path: pathlib.Path, frames: slice | None) -> Recorded:
    return _again_past_a_flush(lambda: _read_once(path, frames))


def _read_once(path: pathlib.Path, frames: slice | None) -> Recorded:
    with _open(path) as file:
        entry = file[ENTRY]
        samples = file[SAMPLES]
        whole = _whole_frames(samples, [entry[name] for name in TIMES])
        chosen = range(whole)[frames if frames is not None else slice(None)]
        return Recorded(
            samples=Frames(path, chosen, samples.shape[1], samples.shape[2]),
            times={name: entry[name][:whole][np.asarray(chosen, dtype=np.intp)] for name in TIMES},
            metadata={key: _plain(value) for key, value in entry.attrs.items()},
        )


def open_recording(path: str | os.PathLike[str], frames: slice | None = None) -> Recorded:
    """Open a recording: its whole frames, or those of `frames` (a slice, so a
    long recording can be taken in parts). The samples are read only as they are
    indexed; the times and metadata at once. Works on a file whose writer was cut
    short, and on one being written (as of its last flush): what counts is the
    frames whose samples and times were all written."""
    try:
        # Registers the Blosc2 filter with HDF5, for files recorded with it.
        import hdf5plugin  # noqa: F401
    except ImportError:
        pass
    return _read(pathlib.Path(path), frames)
