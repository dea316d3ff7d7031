"""Recording from the view: frames appended to an HDF5 file through the same
recorder as `usb-device record`, between a start and a stop sent by the page.

The page names a file; it lands in the folder the view was started in, or
below it, and never replaces a file. The Recorder is a sink of the
acquisition thread; starting a recording (a writing process to start) and
closing one (the frames handed over to write) take a while, so a thread of
the recorder's own does both, one after the other, while frames go on.
"""

import concurrent.futures
import os
import pathlib
import sys
import unicodedata

from ..counts import counted
from ..outputs import OutputRefused
from ..recording import Recording, RecordingStopped
from ..recording_metadata import recording_metadata
from ..usb_devices import serial_in_use
from .model import Frame, Settings


class PathRefused(ValueError):
    """A file name from the page that would leave the view's folder; the text says why."""


def file_name(name: str) -> str:
    """The page's file name as the view takes it: in NFC, so that two
    spellings of a name are one file. Raises PathRefused for a name no file
    should have."""
    try:
        name.encode()
    except UnicodeEncodeError:
        # JSON lets a page send half a surrogate pair, which no file name can hold as text.
        raise PathRefused("the file name is not valid UTF-8 text") from None
    if not name.strip():
        raise PathRefused("the file name is empty")
    if any(unicodedata.category(character) == "Cc" for character in name):
        raise PathRefused("the file name has a control character (a NUL, a line break) in it")
    return unicodedata.normalize("NFC", name)


def recording_path(root: pathlib.Path, name: str) -> pathlib.Path:
    """Where the page's file name (as file_name gives it) lands: in root or
    below, whatever links lie on the way. Raises PathRefused otherwise."""
    relative = pathlib.PurePosixPath(file_name(name))
    if relative.is_absolute() or ".." in relative.parts:
        raise PathRefused("the file must be in the view's folder or below it: no absolute path, no '..'")
    path = (root / relative).resolve()
    if not path.is_relative_to(root.resolve()):
        raise PathRefused("the file must be in the view's folder or below it")
    return path


def refuse_existing(path: pathlib.Path, name: str) -> None:
    """Raises PathRefused when something, a dangling link too, is at path."""
    if os.path.lexists(path):
        raise PathRefused(f"{name} exists: a recording never replaces a file")


class Recorder:
    """A sink that appends every frame to the recording under way, if one is.
    Its methods are the acquisition thread's."""

    def __init__(self, settings: Settings) -> None:
        self._settings = settings
        self._recording: Recording | None = None
        self._starting: concurrent.futures.Future[Recording] | None = None
        # Recordings being closed: the file's name, why it ended, and the frames it holds once closed.
        self._closing: list[tuple[str, str, concurrent.futures.Future[int | None]]] = []
        self._worker = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="usb-device view recorder")
        self.file: str | None = None  # as the page named it, from the start until the stop
        self.message = ""  # how the last recording started or ended

    @property
    def active(self) -> bool:
        """Frames go to a file."""
        return self._recording is not None

    @property
    def busy(self) -> bool:
        """A recording is under way or starting."""
        return self._recording is not None or self._starting is not None

    def start(self, name: str, pixels: int, exposure: int) -> None:
        """Starts the writer for name (as file_name gives it) on the recorder's
        thread; frames go to it once it is up (see poll)."""
        settings = self._settings
        ids = (settings.vendor_id, settings.product_id)
        metadata = recording_metadata(exposure, *ids, serial_in_use(ids), settings.timeout_ms, settings.virtual)
        try:
            path = recording_path(settings.root, name)
            refuse_existing(path, name)
        except PathRefused as refusal:
            self.message = f"not recording: {refusal}"
            return
        self._starting = self._worker.submit(Recording, path, settings.rows, pixels, metadata)
        self.file, self.message = name, f"starting to record to {name}"

    def poll(self) -> bool:
        """Takes up what the recorder's thread has done; True when the message changed."""
        changed = False
        if self._starting is not None and self._starting.done():
            starting, self._starting = self._starting, None
            try:
                self._recording = starting.result()
                self.message = f"recording to {self.file}"
            except (OutputRefused, OSError, ValueError) as refusal:
                self.file, self.message = None, f"not recording: {refusal}"
            changed = True
        for closing in [closing for closing in self._closing if closing[2].done()]:
            self._closing.remove(closing)
            self.message = self._ended(*closing)
            changed = True
        return changed

    def stop(self, why: str = "") -> None:
        """Ends the recording under way or starting, why it ended (if not
        asked to) recorded in its file, which closes on the recorder's thread."""
        name = self.file
        if name is None:
            return
        if self._starting is not None:
            starting, self._starting = self._starting, None
            self._closing.append((name, why, self._worker.submit(_close_when_started, starting, why)))
        elif self._recording is not None:
            recording, self._recording = self._recording, None
            self._closing.append((name, why, self._worker.submit(recording.close, why)))
        self.file, self.message = None, f"closing {name}"

    def close(self) -> None:
        """Stops, and returns once every file is closed; says what each holds."""
        self.stop()
        self._worker.shutdown()
        for closing in self._closing:
            print(f"usb-device view: {self._ended(*closing)}", file=sys.stderr)
        self._closing.clear()

    def _ended(self, name: str, why: str, frames: "concurrent.futures.Future[int | None]") -> str:
        try:
            count = frames.result()
        except (OSError, ValueError) as error:
            return f"{name} did not close: {error}"
        if count is None:
            return f"not recording to {name}" + (f" ({why})" if why else "")
        return f"{counted(count, 'frame')} of {self._settings.rows} rows in {name}" + (f" ({why})" if why else "")

    def __call__(self, frame: Frame) -> None:
        if self._recording is None:
            return
        try:
            self._recording.append(frame.samples, frame.times)
        except RecordingStopped as stopped:
            self.stop(str(stopped))


def _close_when_started(starting: "concurrent.futures.Future[Recording]", why: str) -> int | None:
    """On the recorder's thread, after the start (which came first): closes
    what it started and returns the frames in it; None when it made no file."""
    try:
        recording = starting.result()
    except (OutputRefused, OSError, ValueError):
        return None
    return recording.close(why)
