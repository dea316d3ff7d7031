"""Recording from the view: frames appended to an HDF5 file through the same
recorder as `usb-device record`, between a start and a stop sent by the page.

The page names a file; it lands in the folder the view was started in, or
below it, and never replaces a file. Used on the acquisition thread only,
as a sink of its frames.
"""

import importlib.metadata
import pathlib
import shlex
import sys
import unicodedata

from .. import timer
from ..outputs import OutputRefused
from ..recording import Recording, RecordingStopped
from ..recording_layout import Metadata
from .model import Frame, Settings


class PathRefused(ValueError):
    """A file name from the page that would leave the view's folder; the text says why."""


def recording_path(root: pathlib.Path, name: str) -> pathlib.Path:
    """Where the page's file name lands: in root or below, whatever links lie
    on the way; the name in NFC, so that two spellings of it are one file."""
    try:
        name.encode()
    except UnicodeEncodeError:
        # JSON lets a page send half a surrogate pair, which no file name can hold as text.
        raise PathRefused("the file name is not valid UTF-8 text") from None
    if not name.strip():
        raise PathRefused("the file name is empty")
    if any(unicodedata.category(character) == "Cc" for character in name):
        raise PathRefused("the file name has a control character (a NUL, a line break) in it")
    relative = pathlib.PurePosixPath(unicodedata.normalize("NFC", name))
    if relative.is_absolute() or ".." in relative.parts:
        raise PathRefused("the file must be in the view's folder or below it: no absolute path, no '..'")
    path = (root / relative).resolve()
    if not path.is_relative_to(root.resolve()):
        raise PathRefused("the file must be in the view's folder or below it")
    return path


class Recorder:
    """A sink that appends every frame to the recording under way, if one is."""

    def __init__(self, settings: Settings) -> None:
        self._settings = settings
        self._recording: Recording | None = None
        self.file: str | None = None  # as the page named it, while recording
        self.message = ""  # how the last recording started or ended

    @property
    def active(self) -> bool:
        return self._recording is not None

    def start(self, name: str, pixels: int, exposure: int) -> None:
        settings = self._settings
        metadata: Metadata = {
            "exposure_requested": exposure,
            "exposure_applied": timer.applied(exposure),
            "timer_word": timer.word(exposure),
            "vendor_id": settings.vendor_id,
            "product_id": settings.product_id,
            "timeout_ms": settings.timeout_ms,
            "usb_device_version": importlib.metadata.version("usb_device"),
            "command_line": shlex.join(sys.argv),
        }
        try:
            path = recording_path(settings.root, name)
            if path.exists():
                raise PathRefused(f"{name} exists: a recording never replaces a file")
            self._recording = Recording(path, settings.rows, pixels, metadata)
        except (PathRefused, OutputRefused, RecordingStopped, OSError, ValueError) as refusal:
            self.message = f"not recording: {refusal}"
            return
        self.file, self.message = name, f"recording to {name}"

    def stop(self, why: str = "") -> None:
        recording, self._recording = self._recording, None
        if recording is None:
            return
        frames = recording.close(why)
        self.message = f"{frames:,} frames of {recording.rows} rows in {self.file}" + (f" ({why})" if why else "")
        self.file = None

    def __call__(self, frame: Frame) -> None:
        if self._recording is None:
            return
        try:
            self._recording.append(frame.samples, frame.times)
        except RecordingStopped as stopped:
            self.stop(str(stopped))
