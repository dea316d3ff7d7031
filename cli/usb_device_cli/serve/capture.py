"""Capture: the frames served appended to an HDF5 file through the project's
recorder, with its promises (nothing replaced, the count is what the file
holds). A client names the folder (FilePath) and the file (FileName); the
file lands in the server's recording folder or below it, never elsewhere."""

import pathlib

from .. import timer
from ..outputs import OutputRefused, check_output
from ..recording import SUFFIXES, Recording, RecordingStopped
from ..recording_layout import Metadata
from .reader import Frame


class CaptureRefused(ValueError):
    """A capture that cannot start; the text says why, in one line."""


def capture_path(root: pathlib.Path, folder: str, name: str) -> pathlib.Path:
    """Where FilePath and FileName put the file: inside root, whatever links
    lie on the way (FilePath may be absolute or relative to root). Creates nothing."""
    if "\0" in folder or "\0" in name:
        raise CaptureRefused("FilePath and FileName may not hold a NUL")
    if not name or "/" in name or name in (".", ".."):
        raise CaptureRefused("FileName must be a file name, without a folder")
    path = (root / folder / name).resolve()
    if not path.is_relative_to(root.resolve()):
        raise CaptureRefused(f"the capture must be in the recording folder {str(root)!r} or below it, links followed")
    return path


class Capture:
    """One recording under way; used by the acquisition thread only, after start()."""

    def __init__(self, path: pathlib.Path, rows: int, pixels: int, exposure: int, settings: Metadata) -> None:
        try:
            check_output(path, SUFFIXES, option="FileName")
        except OutputRefused as refusal:
            raise CaptureRefused(str(refusal)) from None
        # The settings' exposure may be older than the one this capture starts with.
        metadata: Metadata = {
            **settings,
            "exposure_requested": exposure,
            "exposure_applied": timer.applied(exposure),
            "timer_word": timer.word(exposure),
        }
        try:
            self._recording = Recording(path, rows, pixels, metadata)
        except (OutputRefused, RecordingStopped, OSError, ValueError) as error:
            raise CaptureRefused(str(error)) from None
        self.path, self.rows, self.exposure = path, rows, exposure
        self.stopped = ""  # why the recorder stopped taking frames, once it has

    @property
    def frames(self) -> int:
        """Frames the file holds, as far as the writer has confirmed."""
        return self._recording.frames

    def append(self, frame: Frame) -> bool:
        """False once the file takes no more frames (full disk, file size limit, writer gone): see `stopped`."""
        try:
            self._recording.append(frame.samples, frame.times)
        except RecordingStopped as stopped:
            self.stopped = str(stopped)
            return False
        return True

    def flush(self) -> bool:
        """Waits until every frame handed over is in the file."""
        try:
            self._recording.flush()
        except RecordingStopped as stopped:
            self.stopped = str(stopped)
            return False
        return True

    def close(self, why: str = "") -> int:
        """Closes the file, with why it ended early if it did; returns the frames it holds."""
        return self._recording.close(why or self.stopped)
