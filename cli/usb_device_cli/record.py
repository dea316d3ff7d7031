"""usb-device record: frames read one after another and appended to an HDF5 file as they come."""

import argparse
import contextlib
import importlib.metadata
import os
import shlex
import sys
import time

from tqdm import tqdm

import usb_device

from . import timer
from .link import BYTES_PER_PIXEL, LINK_BYTES_PER_S, READ_FAILURES
from .outputs import OutputRefused, check_output
from .recording import SUFFIXES, Recording, RecordingStopped, read_timed
from .stopping import StopRequest, end
from .usb_devices import serial_of_opening


def _problem(args: argparse.Namespace) -> str | None:
    if args.rows < 1:
        return "--rows must be 1 or more"
    if args.frames is not None and args.frames < 0:
        return "--frames must be 0 or more"
    if args.duration is not None and args.duration <= 0:
        return "--duration must be more than 0 seconds"
    if not 0 <= args.exposure <= timer.LARGEST_VALUE:
        return f"--exposure must be 0 to {timer.LARGEST_VALUE}"
    try:
        check_output(args.out, SUFFIXES, args.overwrite)
    except OutputRefused as refusal:
        return str(refusal)
    return None


def _metadata(args: argparse.Namespace, serial: str | None) -> dict[str, str | int | float | bool]:
    return {
        "exposure_requested": args.exposure,
        "exposure_applied": timer.applied(args.exposure),
        "timer_word": timer.word(args.exposure),
        "vendor_id": args.vendor_id,
        "product_id": args.product_id,
        "serial": serial or "",
        "timeout_ms": args.timeout_ms,
        "usb_device_version": importlib.metadata.version("usb_device"),
        "command_line": shlex.join(sys.argv),
        "virtual": bool(args.virtual),
    }


class Progress:
    """Frames, rows/s, MB read and the share of the link, behind tqdm."""

    REFRESH_S = 0.2  # the figures are made no more often: a frame's time is the link's

    def __init__(self, total: int | None, rows: int, frame_bytes: int) -> None:
        self._bar = tqdm(total=total, unit="frame", file=sys.stderr, dynamic_ncols=True, mininterval=self.REFRESH_S)
        self._rows, self._frame_bytes = rows, frame_bytes
        self._started = self._shown = time.monotonic()

    def update(self, frames: int) -> None:
        now = time.monotonic()
        if now - self._shown >= self.REFRESH_S:
            self._shown = now
            rate = frames * self._frame_bytes / max(now - self._started, 1e-9)
            self._bar.set_postfix_str(
                f"{rate / self._frame_bytes * self._rows:,.0f} rows/s, {frames * self._frame_bytes / 1e6:,.1f} MB, "
                f"{rate / LINK_BYTES_PER_S:.0%} of the link",
                refresh=False,
            )
        self._bar.update(1)

    def close(self) -> None:
        self._bar.close()


def record_frames(
    device: usb_device.UsbDevice,
    recording: Recording,
    frames: int | None,
    duration: float | None,
    stop: StopRequest,
) -> BaseException | None:
    """Reads frames of the recording's rows and appends them until `frames`,
    `duration` seconds, Ctrl-C or a failure, which it returns."""
    deadline = time.monotonic() + duration if duration is not None else None
    progress = Progress(frames, recording.rows, recording.rows * recording.pixels * BYTES_PER_PIXEL)
    read = 0
    try:
        while not stop.requested and (frames is None or read < frames):
            if deadline is not None and time.monotonic() >= deadline:
                break
            with stop.reading():
                samples, times = read_timed(device, recording.rows)
            recording.append(samples, times)
            read += 1
            progress.update(read)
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
    try:
        recording = Recording(
            args.out, args.rows, device.get_pixel_count(), _metadata(args, serial), args.overwrite, args.compression
        )
        with recording:
            print(
                f"recording frames of {args.rows} rows at exposure {timer.applied(args.exposure)} into {args.out} "
                "(Ctrl-C stops after the current frame)",
                file=sys.stderr,
                flush=True,
            )
            failure = record_frames(device, recording, args.frames, args.duration, stop)
            recording.close(f"{type(failure).__name__}: {failure}" if failure is not None else "")
    except (OSError, ValueError) as error:
        failure = failure or error
    finally:
        failure = end(stop, device, failure)
    frames = recording.frames if recording is not None else 0
    reported = _report(f"{frames} frames of {args.rows} rows in {args.out}")
    if failure is not None:
        print(f"usb-device record: {type(failure).__name__}: {failure}", file=sys.stderr)
        return 1
    if not reported:
        return 1
    return 130 if stop.requested else 0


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
