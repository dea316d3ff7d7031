"""The view's acquisition: one thread owns the device, reads frames and hands
each to its sinks; it applies the controls between frames and, after a device
failure, closes the device and opens it again once it answers."""

import collections
import sys
import threading
import time
from collections.abc import Callable

import usb_device

from .. import timer
from ..link import BYTES_PER_PIXEL, LINK_BYTES_PER_S, READ_FAILURES
from ..recording_layout import FrameTimes
from .model import Frame, Settings, Status
from .recorder import Recorder

# read_frame holds the interpreter lock until it returns, so the server runs
# only between reads: a read is kept to about this long by reading fewer rows
# than asked for when the exposure is long.
LONGEST_READ_S = 0.05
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
        self._device: usb_device.UsbDevice | None = None
        self._pixels: int | None = None
        self._exposure: int | None = None
        self._next_rows = settings.rows
        self._last_rows = 0
        self._state, self._message = "opening", ""
        self._reads: collections.deque[tuple[float, int]] = collections.deque()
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
                if self._device is None and not self._open():
                    self._wait(REOPEN_INTERVAL_S)
                    continue
                try:
                    self._apply_exposure()
                    self._apply_recording()
                    if self._is_paused():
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
        try:
            self._device = usb_device.UsbDevice(settings.vendor_id, settings.product_id, settings.timeout_ms)
        except RuntimeError as error:
            self._set_state(
                "failed",
                f"{error}: waiting for the device to answer (check the cable and power; "
                "`usb-device doctor` tells what stands in the way)",
            )
            return False
        self._pixels = self._device.get_pixel_count()
        # A device opened anew runs its start-up exposure until told otherwise.
        self._exposure = None
        return True

    def _apply_exposure(self) -> None:
        assert self._device is not None
        with self._lock:
            wanted = self._wanted_exposure
        if wanted == self._exposure:
            return
        if self.recorder.busy:
            # A recording keeps the exposure it started with, as its file says.
            self.recorder.stop("the exposure changed")
        self._device.set_timer(wanted)
        self._exposure = wanted
        # The first read at a new exposure is a single row, which tells how long a row takes.
        self._next_rows = 1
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
        assert self._device is not None and self._exposure is not None
        rows = self.settings.rows if self.recorder.active else self._next_rows
        start_utc, start_monotonic = time.time_ns(), time.monotonic_ns()
        frame = self._device.read_frame(rows)
        times = FrameTimes(start_utc, time.time_ns(), start_monotonic, time.monotonic_ns())
        samples, clipped = frame.samples, frame.clipped
        took = (times.end_monotonic_ns - start_monotonic) / 1e9
        self._frames += 1
        for sink in self.sinks:
            sink(Frame(self._frames, samples, clipped, timer.applied(self._exposure), times))
        self._reads.append((time.monotonic(), rows))
        self._last_rows = rows
        self._next_rows = max(1, min(self.settings.rows, int(rows * LONGEST_READ_S / max(took, 1e-6))))
        self._set_state("running")

    def _fail(self, error: Exception) -> None:
        self.recorder.stop(f"{type(error).__name__}: {error}")
        self._set_state(
            "failed",
            f"{type(error).__name__}: {error}: closing the device and opening it again once it answers",
        )
        self._close()

    def _close(self) -> None:
        device, self._device = self._device, None
        if device is None:
            return
        try:
            device.close()
        except RuntimeError:
            # A failed close still lets go of the USB handle; the second one completes it.
            device.close()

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
        while self._reads and self._reads[0][0] < now - RATE_WINDOW_S:
            self._reads.popleft()
        frames_per_s = len(self._reads) / RATE_WINDOW_S
        rows_per_s = sum(rows for _, rows in self._reads) / RATE_WINDOW_S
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
