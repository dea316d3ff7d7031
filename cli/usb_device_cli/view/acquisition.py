"""The view's acquisition: one thread owns the streaming engine, which reads
frames on a thread of its own with the interpreter lock released, and hands
the frames it takes to its sinks; it applies the controls between frames and,
after a device failure, closes the device and opens it again once it answers.

The engine reads at the link's pace whatever the pages do: the thread takes
the latest frame only (frames it is too slow for are read, counted and
skipped), and every frame while a recording is under way.
"""

import collections
import sys
import threading
import time
from collections.abc import Callable

import numpy as np

import usb_device_engine

from .. import timer
from ..link import BYTES_PER_PIXEL, LINK_BYTES_PER_S, READ_FAILURES
from ..recording_layout import CLIPPED_VALUE, FrameTimes
from .model import Frame, Settings, Status
from .recorder import Recorder

# The pages show a frame once it is whole: at a long exposure, frames are
# kept to about this long by reading fewer rows than asked for (not while
# recording, whose frames are all of the rows asked for).
LONGEST_READ_S = 0.05
# Controls wait at most this long for the thread, which waits for frames.
LOOK_S = 0.02
# The engine's ring: frames wait in it only for this thread, which copies
# them out (a recording has a buffer of its own).
BUFFER_BYTES = 32 << 20
REOPEN_INTERVAL_S = 1.0
STATUS_INTERVAL_S = 0.25
RATE_WINDOW_S = 1.0


Sink = Callable[[Frame], None]


class Acquisition:
    """The device, read on a thread of its own. Sinks get every frame on that
    thread, in order; they must return quickly, as the next read waits. The
    recorder is the first of them; while it records, every frame is of the
    rows asked for, as a recording's frames must be."""

    def __init__(self, settings: Settings, on_status: Callable[[Status], None]) -> None:
        self.settings = settings
        self.recorder = Recorder(settings)
        self.sinks: list[Sink] = [self.recorder]
        self._on_status = on_status
        self._wake = threading.Event()
        self._stopping = threading.Event()
        self._lock = threading.Lock()
        self._wanted_exposure = settings.exposure
        self._paused = False
        # The page's last start (a file name) or stop (None), until the thread takes it.
        self._recording_request: tuple[str | None] | None = None
        self._engine: usb_device_engine.Engine | None = None
        self._reader: usb_device_engine.Reader | None = None
        self._lossless = False  # the reader takes every frame
        self._reading = False  # the engine was started (not paused since)
        self._pixels: int | None = None
        self._exposure: int | None = None
        self._last_rows = 0
        self._state, self._message = "opening", ""
        # (when, frames read, rows read) by the engine, over RATE_WINDOW_S.
        self._reads: collections.deque[tuple[float, int, int]] = collections.deque()
        self._status_due = 0.0
        self._frames = 0
        self._thread = threading.Thread(target=self._run, name="usb-device view acquisition")

    # -- controls, from any thread ------------------------------------------

    def start(self) -> None:
        self._thread.start()

    def stop(self) -> None:
        """Stops after the current read and closes the device; returns when it is closed."""
        self._stopping.set()
        self._wake.set()
        self._thread.join()

    def request_exposure(self, value: int) -> None:
        """Applied between frames; of many requests in between, the last one."""
        with self._lock:
            self._wanted_exposure = value
        self._wake.set()

    def pause(self, paused: bool) -> None:
        with self._lock:
            self._paused = paused
        self._wake.set()

    def request_recording(self, name: str | None) -> None:
        """Starts recording to the file name (already checked against the
        folder), or stops with None, between frames."""
        with self._lock:
            self._recording_request = (name,)
        self._wake.set()

    # -- the thread ------------------------------------------------------------

    def _run(self) -> None:
        try:
            while not self._stopping.is_set():
                if self.recorder.poll():
                    self._report(force=True)
                if self._engine is None and not self._open():
                    self._wait(REOPEN_INTERVAL_S)
                    continue
                try:
                    self._apply_exposure()
                    self._apply_recording()
                    if self._is_paused():
                        self._engine.pause()  # type: ignore[union-attr]
                        self._reading = False
                        self._set_state("paused")
                        self._wait(STATUS_INTERVAL_S)
                    else:
                        self._read()
                except READ_FAILURES as error:
                    self._fail(error)
                    self._wait(REOPEN_INTERVAL_S)
        finally:
            self.recorder.close()
            self._close()

    def _open(self) -> bool:
        settings = self.settings
        with self._lock:
            exposure = self._wanted_exposure
        try:
            self._engine = usb_device_engine.Engine(
                settings.vendor_id,
                settings.product_id,
                settings.timeout_ms,
                rows=settings.rows,
                exposure=exposure,
                buffer_bytes=BUFFER_BYTES,
            )
        except (RuntimeError, OSError) as error:
            self._set_state(
                "failed",
                f"{error}: waiting for the device to answer (check the cable and power; "
                "`usb-device doctor` tells what stands in the way)",
            )
            return False
        self._pixels = self._engine.pixels
        self._exposure = exposure
        self._reader, self._reading = None, False
        self._report(force=True)
        return True

    def _apply_exposure(self) -> None:
        assert self._engine is not None
        with self._lock:
            wanted = self._wanted_exposure
        if wanted == self._exposure:
            return
        if self.recorder.busy:
            # A recording keeps the exposure it started with, as its file says.
            self.recorder.stop("the exposure changed")
        self._engine.set_exposure(wanted)
        self._exposure = wanted
        # The first frame at a new exposure is a single row, which tells how long a row takes.
        self._engine.set_rows(1)
        self._report(force=True)

    def _apply_recording(self) -> None:
        with self._lock:
            request, self._recording_request = self._recording_request, None
        if request is None:
            return
        (name,) = request
        self.recorder.stop()
        if name is not None and self._pixels is not None and self._exposure is not None:
            self.recorder.start(name, self._pixels, self._exposure)
        self._report(force=True)

    def _is_paused(self) -> bool:
        with self._lock:
            return self._paused

    def _read(self) -> None:
        engine = self._engine
        assert engine is not None
        lossless = self.recorder.active
        if self._reader is None or lossless != self._lossless:
            # A recording takes every frame from its start; the pages, the latest.
            self._reader, self._lossless = engine.reader(lossless=lossless), lossless
            if lossless:
                engine.set_rows(self.settings.rows)
        if not self._reading:
            # Once only: an engine that stopped by itself (the device gone) says why in its events.
            engine.start()
            self._reading = True
        item = self._reader.next(LOOK_S)
        if item is None:
            self._report()
            return
        if isinstance(item, usb_device_engine.StreamEvent):
            if item.kind in ("failure", "stopped"):
                raise RuntimeError(item.message)
            return
        with item:
            samples = np.array(item.samples)
            rows = item.rows
            times = FrameTimes(item.start_utc_ns, item.end_utc_ns, item.start_monotonic_ns, item.end_monotonic_ns)
            exposure = timer.applied(item.exposure)
            took = (item.end_monotonic_ns - item.command_monotonic_ns) / 1e9
        clipped = (samples == CLIPPED_VALUE).view(np.uint8)
        self._frames += 1
        frame = Frame(self._frames, samples, clipped, exposure, times)
        for sink in self.sinks:
            if sink is not self.recorder or rows == self.settings.rows:
                sink(frame)
        self._last_rows = rows
        if not self.recorder.active:
            engine.set_rows(max(1, min(self.settings.rows, int(rows * LONGEST_READ_S / max(took, 1e-6)))))
        self._set_state("running")

    def _fail(self, error: Exception) -> None:
        self.recorder.stop(f"{type(error).__name__}: {error}")
        self._set_state(
            "failed",
            f"{type(error).__name__}: {error}: closing the device and opening it again once it answers",
        )
        self._close()

    def _close(self) -> None:
        engine, self._engine, self._reader = self._engine, None, None
        if engine is not None:
            engine.close()

    def _wait(self, seconds: float) -> None:
        self._wake.wait(seconds)
        self._wake.clear()
        self._report()

    # -- status ------------------------------------------------------------

    def _set_state(self, state: str, message: str = "") -> None:
        changed = (state, message) != (self._state, self._message)
        if changed and (state == "failed" or self._state == "failed"):
            print(f"usb-device view: {message or 'the device answers again'}", file=sys.stderr, flush=True)
        self._state, self._message = state, message
        self._report(force=changed)

    def _report(self, force: bool = False) -> None:
        now = time.monotonic()
        if not force and now < self._status_due:
            return
        self._status_due = now + STATUS_INTERVAL_S
        if self._engine is not None:
            figures = self._engine.statistics()
            self._reads.append((now, figures["frames"], figures["rows"]))
        else:
            self._reads.clear()
        while len(self._reads) > 1 and self._reads[0][0] < now - RATE_WINDOW_S:
            self._reads.popleft()
        frames_per_s = rows_per_s = 0.0
        if len(self._reads) > 1:
            (first, first_frames, first_rows), (last, last_frames, last_rows) = self._reads[0], self._reads[-1]
            frames_per_s = (last_frames - first_frames) / (last - first)
            rows_per_s = (last_rows - first_rows) / (last - first)
        pixels = self._pixels
        share = rows_per_s * (pixels or 0) * BYTES_PER_PIXEL / LINK_BYTES_PER_S
        exposure = None if self._exposure is None else timer.applied(self._exposure)
        recorder = self.recorder
        status = Status(
            self._state,
            self._message,
            exposure,
            pixels,
            self._last_rows,
            frames_per_s,
            rows_per_s,
            share,
            recorder.file,
            recorder.message,
        )
        self._on_status(status)
