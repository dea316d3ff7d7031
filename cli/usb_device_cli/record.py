"""usb-device record: frames read one after another and appended to an HDF5 file as they come."""

import argparse
import contextlib
import os
import sys
import time

from tqdm import tqdm

import usb_device

from . import timer
from .link import BYTES_PER_PIXEL, LINK_BYTES_PER_S, READ_FAILURES
from .outputs import OutputRefused, check_output
from .recording import SUFFIXES, Recording, RecordingStopped, read_timed
from .recording_metadata import recording_metadata
from .stopping import StopRequest, end
from .usb_devices import serial_of_opening

STOP_WAIT_S = 0.5  # after a stop request, for the writer to finish; then it finishes alone


def _problem(args: argparse.Namespace) -> str | None:
    if args.rows < 1:
        return "--rows must be 1 or more"
    if args.frames is not None and args.frames < 1:
        return "--frames must be 1 or more"
    if args.duration is not None and args.duration <= 0:
        return "--duration must be more than 0 seconds"
    if not 0 <= args.exposure <= timer.LARGEST_VALUE:
        return f"--exposure must be 0 to {timer.LARGEST_VALUE}"
    if not args.buffer > 0:
        return "--buffer must be more than 0 MB"
    if args.compression.startswith("blosc2"):
        try:
            import hdf5plugin  # noqa: F401
        except ImportError:
            return f"--compression {args.compression} needs hdf5plugin: pip install 'usb_device[blosc2]'"
    try:
        check_output(args.out, SUFFIXES, args.overwrite)
    except OutputRefused as refusal:
        return str(refusal)
    return None


def _frames(count: int) -> str:
    return f"{count:,} frame" if count == 1 else f"{count:,} frames"


class Progress:
    """Frames on disk, rows/s, MB read and the share of the link, behind tqdm."""

    REFRESH_S = 0.2  # the figures are made no more often: a frame's time is the link's

    def __init__(self, total: int | None, rows: int, frame_bytes: int) -> None:
        self._bar = tqdm(total=total, unit="frame", file=sys.stderr, dynamic_ncols=True, mininterval=self.REFRESH_S)
        self._rows, self._frame_bytes = rows, frame_bytes
        self._started = self._shown = time.monotonic()

    def update(self, read: int, saved: int) -> None:
        """`read` frames read so far, `saved` of them on disk: the bar counts those."""
        now = time.monotonic()
        if now - self._shown >= self.REFRESH_S:
            self._shown = now
            rate = read * self._frame_bytes / max(now - self._started, 1e-9)
            self._bar.set_postfix_str(
                f"{read:,} read, {rate / self._frame_bytes * self._rows:,.0f} rows/s, "
                f"{read * self._frame_bytes / 1e6:,.1f} MB, {rate / LINK_BYTES_PER_S:.0%} of the link",
                refresh=False,
            )
        self._bar.update(saved - self._bar.n)

    def close(self) -> None:
        self._bar.close()


class Watch:
    """What happens to the recording besides frames, said on stderr as soon as seen:
    frames dropped (the disk behind), the file deleted or renamed."""

    EVERY_S = 0.5  # the file's name is looked at no more often

    def __init__(self, recording: Recording) -> None:
        self._recording = recording
        self._looked = time.monotonic()
        self.deleted = False
        self.renamed_to: str | None = None
        self._dropping = False

    def frame(self, kept: bool) -> None:
        recording = self._recording
        if not kept and not self._dropping:
            self._dropping = True
            tqdm.write(
                "usb-device record: the disk is behind and the buffer is full: frames are dropped", file=sys.stderr
            )
        elif kept and self._dropping:
            self._dropping = False
            tqdm.write(f"usb-device record: {_frames(recording.dropped)} dropped so far", file=sys.stderr)
        now = time.monotonic()
        if now - self._looked >= self.EVERY_S:
            self._looked = now
            self.look()

    def look(self) -> None:
        where = self._recording.location()
        if where is None and not self.deleted:
            self.deleted = True
            tqdm.write(f"usb-device record: {self._recording.path} was deleted", file=sys.stderr)
        elif where is not None and where != self._recording.expected_location and where != self.renamed_to:
            self.renamed_to = where
            tqdm.write(f"usb-device record: {self._recording.path} was renamed to {where}", file=sys.stderr)


def record_frames(
    device: usb_device.UsbDevice,
    recording: Recording,
    frames: int | None,
    duration: float | None,
    stop: StopRequest,
    watch: Watch | None = None,
) -> BaseException | None:
    """Reads frames of the recording's rows and appends them until `frames`,
    `duration` seconds, a stop request, a failure (which it returns) or the file's deletion."""
    deadline = time.monotonic() + duration if duration is not None else None
    progress = Progress(frames, recording.rows, recording.rows * recording.pixels * BYTES_PER_PIXEL)
    read = 0
    try:
        while not stop.requested and (frames is None or read < frames):
            if deadline is not None and time.monotonic() >= deadline:
                break
            with stop.reading():
                samples, times = read_timed(device, recording.rows)
            kept = recording.append(samples, times)
            read += 1
            progress.update(read, recording.frames)
            if watch is not None:
                watch.frame(kept)
                if watch.deleted:
                    return RecordingStopped(f"{recording.path} was deleted during the recording")
    except KeyboardInterrupt:
        stop.requested = True
    except (*READ_FAILURES, RecordingStopped) as failure:
        return failure
    finally:
        progress.close()
    return None


def run(args: argparse.Namespace) -> int:
    problem = _problem(args)
    if problem is not None:
        print(f"usb-device record: {problem}", file=sys.stderr)
        return 2
    ids = (args.vendor_id, args.product_id)
    try:
        device, serial = serial_of_opening(ids, lambda: usb_device.UsbDevice(*ids, args.timeout_ms))
        device.set_timer(args.exposure)
    except (*READ_FAILURES, OSError) as error:
        print(f"usb-device record: {error} (run `usb-device doctor` to learn why)", file=sys.stderr)
        return 1
    stop = StopRequest()
    failure: BaseException | None = None
    recording: Recording | None = None
    watch: Watch | None = None
    try:
        metadata = recording_metadata(
            args.exposure, args.vendor_id, args.product_id, serial, args.timeout_ms, bool(args.virtual)
        )
        recording = Recording(
            args.out,
            args.rows,
            device.get_pixel_count(),
            metadata,
            args.overwrite,
            args.compression,
            int(args.buffer * 1e6),
        )
        watch = Watch(recording)
        print(
            f"recording frames of {args.rows} rows at exposure {timer.applied(args.exposure)} into {args.out} "
            "(Ctrl-C stops after the current frame)",
            file=sys.stderr,
            flush=True,
        )
        failure = record_frames(device, recording, args.frames, args.duration, stop, watch)
        watch.look()
    except (OSError, ValueError) as error:
        failure = failure or error
    finally:
        if recording is not None:
            recording.close(str(failure) if failure is not None else "", STOP_WAIT_S if stop.requested else None)
        failure = end(stop, device, failure)
    # Without a recording (refused, or its writer did not start) there is no file to speak of.
    reported = recording is None or _report(_result(args, recording, watch))
    if failure is not None:
        print(f"usb-device record: {failure}", file=sys.stderr)
        return 1
    if not reported:
        return 1
    return stop.exit_status if stop.requested else 0


def _result(args: argparse.Namespace, recording: Recording, watch: Watch | None) -> str:
    """The result line: the frames the file holds, and where it is."""
    frames = recording.frames
    where = str(args.out)
    if watch is not None and watch.deleted:
        where = f"{args.out}, which was deleted"
    elif watch is not None and watch.renamed_to is not None:
        where = f"{watch.renamed_to} (renamed from {args.out})"
    line = f"{_frames(frames)} of {args.rows} rows in {where}"
    if recording.dropped:
        line += f"; {_frames(recording.dropped)} read and dropped (the disk was behind): see the file's gaps"
    if recording.unfinished:
        line += f"; its writing process is still writing {_frames(recording.unfinished)} more into it"
    return line


def _report(line: str) -> bool:
    """Print the result; False when standard output cannot take it (a full disk)."""
    try:
        print(line, flush=True)
        return True
    except OSError as error:
        print(f"usb-device record: cannot write to standard output: {error.strerror}", file=sys.stderr)
        # What stays in its buffer would fail again as Python exits.
        with contextlib.suppress(OSError, ValueError):
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, sys.stdout.fileno())
            os.close(null)
        return False
