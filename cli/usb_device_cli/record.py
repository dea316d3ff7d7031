"""usb-device record: frames read one after another and appended to an HDF5 file as they come.

The streaming engine reads them on a thread of its own into a ring of shared
memory; the recording's writing process maps the same ring and writes each
frame from its slot, which this process holds until the writer is done with
it. When every slot is held, the engine's reading waits: no frame is lost,
and the time the sensor stood idle is stored in the file as a gap.
"""

import argparse
import contextlib
import os
import sys
import time

from tqdm import tqdm

import usb_device_engine

from . import timer
from .link import BYTES_PER_PIXEL, LINK_BYTES_PER_S, READ_FAILURES
from .outputs import OutputRefused, check_output
from .recording import SUFFIXES, FrameTimes, Recording, RecordingStopped, SharedSlots, buffer_budget
from .recording_metadata import recording_metadata
from .stopping import StopRequest, end
from .usb_devices import serial_of_opening

STOP_WAIT_S = 0.5  # after a stop request, for the writer to finish; then it finishes alone
# How often the loop looks at a stop request, the deadline and the writer's
# word while no frame comes; reading goes on meanwhile.
LOOK_S = 0.05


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
    reading waiting for the writer (the disk behind), the file deleted or renamed."""

    EVERY_S = 0.5  # the file's name is looked at no more often; waits are summed this long

    def __init__(self, recording: Recording) -> None:
        self._recording = recording
        self._looked = time.monotonic()
        self.deleted = False
        self.renamed_to: str | None = None
        self._waited_at: float | None = None  # reading last waited for the writer

    def waited(self) -> None:
        if self._waited_at is None:
            tqdm.write(
                "usb-device record: the disk is behind and the buffer is full: reading waits for the writer",
                file=sys.stderr,
            )
        self._waited_at = time.monotonic()

    def frame(self) -> None:
        now = time.monotonic()
        if self._waited_at is not None and now - self._waited_at >= self.EVERY_S:
            self._waited_at = None
            tqdm.write(f"usb-device record: reading waited {_waited(self._recording)} so far", file=sys.stderr)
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


def _waited(recording: Recording) -> str:
    return f"{recording.waited_ns / 1e9:,.2f} s for the writer"


def open_engine(args: argparse.Namespace) -> tuple[usb_device_engine.Engine, str | None]:
    """The engine on the device, with the buffer as a ring of slots of the
    recording's rows; and the device's serial. Raises the device's errors
    and OSError when the memory cannot be had."""
    ids = (args.vendor_id, args.product_id)
    budget = buffer_budget(int(args.buffer * 1e6))
    return serial_of_opening(
        ids,
        lambda: usb_device_engine.Engine(
            *ids, args.timeout_ms, rows=args.rows, exposure=args.exposure, buffer_bytes=budget
        ),
    )


def record_frames(
    engine: usb_device_engine.Engine,
    recording: Recording,
    frames: int | None,
    duration: float | None,
    stop: StopRequest,
    watch: Watch | None = None,
) -> BaseException | None:
    """Has the engine read frames of the recording's rows and hands them to its
    writer until `frames`, `duration` seconds, a stop request, a failure (which
    it returns) or the file's deletion; the engine is stopped then."""
    reader = engine.reader(lossless=True)
    held: dict[int, usb_device_engine.StreamFrame] = {}  # by slot, until the writer is done with it
    progress = Progress(frames, recording.rows, recording.rows * recording.pixels * BYTES_PER_PIXEL)
    read = 0
    engine.start()
    deadline = time.monotonic() + duration if duration is not None else None
    try:
        while not stop.requested and (frames is None or read < frames):
            if deadline is not None and time.monotonic() >= deadline:
                break
            for slot in recording.take_freed():
                held.pop(slot).release()
            if len(held) >= recording.slots:
                # The writer holds every slot it can be handed: the engine's
                # reading waits (a gap event once it goes on); the writer's word first.
                if watch is not None:
                    watch.waited()
                recording.wait_for_writer(LOOK_S)
                continue
            with stop.reading():
                item = reader.next(LOOK_S)
            if item is None:
                if reader.finished:
                    return RuntimeError("reading stopped")
                continue
            if isinstance(item, usb_device_engine.StreamEvent):
                if item.kind == "gap":
                    recording.add_wait(item.utc_ns - item.duration_ns, item.duration_ns)
                    if watch is not None:
                        watch.waited()
                elif item.kind in ("failure", "stopped"):
                    return RuntimeError(item.message)
                continue
            times = FrameTimes(item.start_utc_ns, item.end_utc_ns, item.start_monotonic_ns, item.end_monotonic_ns)
            held[item.slot] = item
            recording.hand(item.slot, times)
            read += 1
            progress.update(read, recording.frames)
            if watch is not None:
                watch.frame()
                if watch.deleted:
                    return RecordingStopped(f"{recording.path} was deleted during the recording")
    except KeyboardInterrupt:
        stop.requested = True
    except RecordingStopped as failure:
        return failure
    finally:
        # The slots handed over stay as they are: nothing is read into them any more.
        engine.stop()
        # A wait for the writer that the stop ended is published then, and is the recording's too.
        while (item := reader.next(0)) is not None:
            if isinstance(item, usb_device_engine.StreamEvent) and item.kind == "gap":
                recording.add_wait(item.utc_ns - item.duration_ns, item.duration_ns)
        progress.close()
    return None


def run(args: argparse.Namespace) -> int:
    problem = _problem(args)
    if problem is not None:
        print(f"usb-device record: {problem}", file=sys.stderr)
        return 2
    try:
        engine, serial = open_engine(args)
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
            engine.pixels,
            metadata,
            args.overwrite,
            args.compression,
            ring=SharedSlots(engine.memory_fd(), engine.slot_bytes, engine.slots),
        )
        watch = Watch(recording)
        print(
            f"recording frames of {args.rows} rows at exposure {timer.applied(args.exposure)} into {args.out} "
            "(Ctrl-C stops, keeping every frame read)",
            file=sys.stderr,
            flush=True,
        )
        failure = record_frames(engine, recording, args.frames, args.duration, stop, watch)
        watch.look()
    except (OSError, ValueError) as error:
        failure = failure or error
    finally:
        if recording is not None:
            recording.close(str(failure) if failure is not None else "", STOP_WAIT_S if stop.requested else None)
        failure = end(stop, engine, failure)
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
    if recording.waited_ns:
        line += f"; reading waited {_waited(recording)} (the disk was behind): see the file's gaps"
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
