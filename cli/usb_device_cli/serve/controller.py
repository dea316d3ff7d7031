"""The served sensor's state and its one acquisition thread, apart from any
protocol: clients' puts come in through put(), by the names of the process
variables (after the prefix), and every change goes out through a Publisher
under the same names. The PVAccess server and the in-process Bluesky device
both sit on it.

The thread owns the device and the capture: it applies what puts asked for
between frames, reads frames while acquiring, and after a device failure
closes the device and opens it again once it answers."""

import collections
import dataclasses
import pathlib
import sys
import threading
import time
from collections.abc import Callable
from typing import Protocol

from .. import timer
from ..recording_layout import Metadata
from ..recording_metadata import recording_metadata
from ..usb_devices import serial_in_use
from .capture import Capture, CaptureRefused, capture_path
from .reader import READ_FAILURES, Frame, Reader

MOST_ROWS = 10_000
REOPEN_INTERVAL_S = 1.0
STATUS_INTERVAL_S = 0.25
RATE_WINDOW_S = 1.0

# Writable names and the Python type each takes; every other name is read-only.
WRITABLE: dict[str, type] = {
    "Exposure": int,
    "Rows": int,
    "NumImages": int,
    "Acquire": int,
    "FilePath": str,
    "FileName": str,
    "Capture": int,
}
READ_ONLY: dict[str, type] = {
    "Exposure_RBV": int,
    "ArraySizeX_RBV": int,
    "State": str,
    "Message": str,
    "FrameRate": float,
    "Clipped": int,
    "NumCaptured_RBV": int,
    "FullFileName_RBV": str,
    "WriteMessage": str,
}

Done = Callable[[str | None], None]  # a put's completion: None, or the error text the client gets


class Publisher(Protocol):
    def value(self, name: str, value: int | float | str) -> None: ...

    def frame(self, number: int, frame: Frame) -> None: ...


class PutRefused(ValueError):
    """A put that changes nothing; its text goes back to the client."""


@dataclasses.dataclass(frozen=True)
class Settings:
    vendor_id: int
    product_id: int
    timeout_ms: int
    rows: int
    exposure: int
    folder: pathlib.Path  # where captures go: this folder or below
    acquire: bool = True  # acquiring from the start
    virtual: bool = False  # the sensor is the virtual device's


class Controller:
    def __init__(self, settings: Settings, publisher: Publisher, daemon: bool = False) -> None:
        """daemon: the thread does not hold the process at exit; one that exits without stop()
        leaves the device to the system and a capture's file to its writer, which closes it."""
        self.settings = settings
        self._publish = publisher
        self._lock = threading.Lock()
        self._wake = threading.Event()
        self._stopping = threading.Event()
        # What puts asked for; the thread takes it under the lock between frames.
        self._exposure = settings.exposure
        self._rows = settings.rows
        self._num_images = 0
        self._remaining: int | None = None if settings.acquire else 0  # frames left to acquire; None: until stopped
        self._file_path = str(settings.folder)
        self._file_name = ""
        self._capture: Capture | None = None
        self._capture_stops: list[Done] = []
        self._opening: tuple[pathlib.Path, int, int, int] | None = None  # a capture's file being opened
        self._pixels: int | None = None
        # The thread's own.
        self._reader: Reader | None = None
        self._applied_exposure: int | None = None
        self._state = ""
        self._frames = 0
        self._reads: collections.deque[float] = collections.deque()
        self._status_due = 0.0
        self._shown: dict[str, int | float | str] = {}
        self._show_lock = threading.Lock()
        self._thread = threading.Thread(target=self._run, name="usb-device serve acquisition", daemon=daemon)
        self.captured: int | None = None  # the last capture's frames, once one has ended

    def start(self) -> None:
        for name, value in (
            ("Exposure", self._exposure),
            ("Rows", self._rows),
            ("NumImages", 0),
            ("Acquire", int(self._remaining != 0)),
            ("FilePath", self._file_path),
            ("FileName", ""),
            ("Capture", 0),
            ("NumCaptured_RBV", 0),
            ("FullFileName_RBV", ""),
            ("WriteMessage", ""),
            ("FrameRate", 0.0),
            ("Clipped", 0),
        ):
            self._show(name, value)
        self._set_state("opening")
        self._thread.start()

    def stop(self) -> None:
        """Stops after the current frame, ends a capture (its count in `captured`) and closes the device."""
        self._stopping.set()
        self._wake.set()
        self._thread.join()

    # -- puts, from any thread --------------------------------------------------

    def put(self, name: str, value: object, done: Done) -> None:
        """Applies a client's put; done() is called once, maybe later and from
        the acquisition thread, with None or the reason it was refused."""
        try:
            kind = WRITABLE.get(name)
            if kind is None:
                raise PutRefused(f"{name} is read-only")
            if not isinstance(value, kind) or isinstance(value, bool):
                raise PutRefused(f"{name} takes {'a number' if kind is int else 'text'}, not {value!r}")
            with self._lock:
                deferred = getattr(self, f"_put_{name.lower()}")(value, done)
        except (PutRefused, CaptureRefused) as refusal:
            done(str(refusal))
            return
        self._wake.set()
        if not deferred:
            done(None)
        elif name == "Capture" and value == 1:
            self._open_capture(done)

    def _refuse_while_capturing(self, name: str) -> None:
        if self._capture is not None or self._opening is not None:
            raise PutRefused(f"{name} cannot change while capturing: the file keeps the settings it began with")

    def _put_exposure(self, value: int, done: Done) -> bool:
        if not 0 <= value <= timer.LARGEST_VALUE:
            raise PutRefused(f"Exposure must be 0 to {timer.LARGEST_VALUE}")
        self._refuse_while_capturing("Exposure")
        self._exposure = value
        self._show("Exposure", value)
        return False

    def _put_rows(self, value: int, done: Done) -> bool:
        if not 1 <= value <= MOST_ROWS:
            raise PutRefused(f"Rows must be 1 to {MOST_ROWS}")
        self._refuse_while_capturing("Rows")
        self._rows = value
        self._show("Rows", value)
        return False

    def _put_numimages(self, value: int, done: Done) -> bool:
        if value < 0:
            raise PutRefused("NumImages must be 0 (until stopped) or more")
        self._num_images = value
        self._show("NumImages", value)
        return False

    def _put_acquire(self, value: int, done: Done) -> bool:
        if value not in (0, 1):
            raise PutRefused("Acquire takes 1 (start) or 0 (stop)")
        self._remaining = (self._num_images or None) if value else 0
        self._show("Acquire", value)
        return False

    def _put_filepath(self, value: str, done: Done) -> bool:
        capture_path(self.settings.folder, value, "name")
        self._file_path = value
        self._show("FilePath", value)
        return False

    def _put_filename(self, value: str, done: Done) -> bool:
        capture_path(self.settings.folder, self._file_path, value)
        self._file_name = value
        self._show("FileName", value)
        return False

    def _put_capture(self, value: int, done: Done) -> bool:
        if value not in (0, 1):
            raise PutRefused("Capture takes 1 (start) or 0 (stop)")
        if value == 0:
            if self._capture is None:
                return False
            # Done once the thread has closed the file, so that a client finds it whole.
            self._capture_stops.append(done)
            return True
        if self._capture is not None or self._opening is not None:
            raise PutRefused("already capturing: put Capture 0 first")
        if self._pixels is None:
            raise PutRefused("the device is not open: see State and Message")
        try:
            path = capture_path(self.settings.folder, self._file_path, self._file_name)
        except CaptureRefused as refusal:
            self._show("WriteMessage", f"not capturing: {refusal}")
            raise
        # The file is opened without the lock, which the acquisition thread takes between frames:
        # starting the recorder's writer takes a while.
        self._opening = (path, self._rows, self._pixels, self._exposure)
        return True

    def _open_capture(self, done: Done) -> None:
        assert self._opening is not None
        path, rows, pixels, exposure = self._opening
        try:
            capture = Capture(path, rows, pixels, exposure, self._metadata())
        except CaptureRefused as refusal:
            with self._lock:
                self._opening = None
            self._show("WriteMessage", f"not capturing: {refusal}")
            done(str(refusal))
            return
        with self._lock:
            self._capture, self._opening = capture, None
        self._show("FullFileName_RBV", str(path))
        self._show("NumCaptured_RBV", 0)
        self._show("WriteMessage", f"capturing to {path}")
        self._show("Capture", 1)
        self._wake.set()
        done(None)

    def _metadata(self) -> Metadata:
        settings = self.settings
        ids = (settings.vendor_id, settings.product_id)
        return recording_metadata(self._exposure, *ids, serial_in_use(ids), settings.timeout_ms, settings.virtual)

    # -- the thread ---------------------------------------------------------------

    def _run(self) -> None:
        try:
            while not self._stopping.is_set():
                if self._reader is None and not self._open():
                    self._wait(REOPEN_INTERVAL_S)
                    continue
                with self._lock:
                    exposure, rows, remaining = self._exposure, self._rows, self._remaining
                    capture, stops, self._capture_stops = self._capture, self._capture_stops, []
                if stops:
                    self._end_capture("")
                    for done in stops:
                        done(None)
                    continue
                try:
                    self._apply_exposure(exposure)
                    if remaining == 0:
                        self._idle(capture)
                        continue
                    frame = self._reader.read(rows)  # type: ignore[union-attr]
                except READ_FAILURES as error:
                    self._fail(error)
                    self._wait(REOPEN_INTERVAL_S)
                    continue
                self._deliver(frame, capture)
        finally:
            self._end_capture("the server stopped")
            with self._lock:
                stops, self._capture_stops = self._capture_stops, []
            for done in stops:
                done(None)
            self._close()

    def _open(self) -> bool:
        settings = self.settings
        try:
            self._reader = Reader(settings.vendor_id, settings.product_id, settings.timeout_ms)
        except READ_FAILURES as error:
            self._set_state("reopening", f"{error}: trying again every {REOPEN_INTERVAL_S:g} s")
            return False
        self._applied_exposure = None
        with self._lock:
            self._pixels = self._reader.pixels
        self._show("ArraySizeX_RBV", self._reader.pixels)
        return True

    def _apply_exposure(self, exposure: int) -> None:
        assert self._reader is not None
        self._reader.set_exposure(exposure)
        if exposure != self._applied_exposure:
            self._applied_exposure = exposure
            self._show("Exposure_RBV", timer.applied(exposure))

    def _idle(self, capture: Capture | None) -> None:
        if capture is not None and not capture.flush():
            self._end_capture("")
        self._show_captured(capture)
        self._set_state("idle")
        self._wait(STATUS_INTERVAL_S)

    def _deliver(self, frame: Frame, capture: Capture | None) -> None:
        self._frames += 1
        self._publish.frame(self._frames, frame)
        self._reads.append(time.monotonic())
        self._show("Clipped", frame.clipped)
        if capture is not None and not capture.append(frame):
            self._end_capture("")
        with self._lock:
            if self._remaining is not None and self._remaining > 0:
                self._remaining -= 1
            finished = self._remaining == 0
        if finished:
            # The last frame of the run is in the file before Acquire says the run is over.
            if capture is not None and self._capture is capture and not capture.flush():
                self._end_capture("")
            self._show("Acquire", 0)
        self._show_captured(capture)
        self._set_state("running")

    def _show_captured(self, capture: Capture | None) -> None:
        if capture is not None and self._capture is capture:
            self._show("NumCaptured_RBV", capture.frames)

    def _end_capture(self, why: str) -> None:
        with self._lock:
            capture, self._capture = self._capture, None
        if capture is None:
            return
        frames = capture.close(why)
        self.captured = frames
        ended = why or capture.stopped
        self._show("NumCaptured_RBV", frames)
        self._show(
            "WriteMessage",
            f"{frames} frames of {capture.rows} rows in {capture.path}" + (f" ({ended})" if ended else ""),
        )
        self._show("Capture", 0)

    def _fail(self, error: BaseException) -> None:
        text = f"{type(error).__name__}: {error}"
        self._end_capture(text)
        self._set_state("failed", f"{text}: closed the device; opening it again once it answers")
        self._close()

    def _close(self) -> None:
        reader, self._reader = self._reader, None
        with self._lock:
            self._pixels = None
        if reader is not None:
            reader.close()

    def _wait(self, seconds: float) -> None:
        self._wake.wait(seconds)
        self._wake.clear()
        self._report()

    # -- what clients see ----------------------------------------------------------

    def _show(self, name: str, value: int | float | str) -> None:
        # Puts' threads and the acquisition thread both show: one at a time, in order.
        with self._show_lock:
            if self._shown.get(name) != value:
                self._shown[name] = value
                self._publish.value(name, value)

    def _set_state(self, state: str, message: str = "") -> None:
        if (state, message) == (self._state, self._shown.get("Message")):
            self._report()
            return
        if "failed" in (state, self._state) or state == "reopening":
            print(f"usb-device serve: {message or 'the device answers again'}", file=sys.stderr, flush=True)
        self._state = state
        self._show("State", state)
        self._show("Message", message)
        self._report()

    def _report(self) -> None:
        now = time.monotonic()
        if now < self._status_due:
            return
        self._status_due = now + STATUS_INTERVAL_S
        while self._reads and self._reads[0] < now - RATE_WINDOW_S:
            self._reads.popleft()
        self._show("FrameRate", round(len(self._reads) / RATE_WINDOW_S, 1))
