"""The recorder's writing process: takes frames from shared memory, appends them
to the HDF5 file and says which are on disk; run by recording.Recording.

The messages both ways are in recording_protocol. A frame's slot is given back
("free") once its samples are in the file, and frames are acknowledged
("saved") only after a flush, when a plain read-only open would find them
whole even if either process were killed then. The file is flushed as soon as
no frame waits, and at least every FLUSH_INTERVAL_S while frames keep coming
(the writer behind): that bounds what a crash loses and how late a reader
following the file sees a frame. Reading the device and writing the file thus
run side by side, on two cores, although read_frame holds the interpreter
lock while it waits. At the end of its input, when the recording process
died, it closes the file all the same.
"""

import mmap
import os
import pathlib
import select
import sys
import time
from typing import BinaryIO

import numpy as np

from .link import BYTES_PER_PIXEL
from .recording_file import FrameFile, NoRoom
from .recording_protocol import REQUEST, Close, Frame, decode_request, decode_settings, encode_answer

# A tenth of a second: a reader following the file is at most that late, a
# crash loses at most that much, and flushing (metadata only, the samples are
# already written) stays a small share of the writer's time at the link rate.
FLUSH_INTERVAL_S = 0.1
ENDED_UNCLOSED = "the recording process ended without closing the file"


def _answer(kind: str, value: str | int = "") -> None:
    try:
        os.write(sys.stdout.fileno(), encode_answer(kind, value))
    except BrokenPipeError:
        # The recording process is gone: what it handed over is written all the same.
        pass


def _read_exact(stream: BinaryIO, size: int) -> bytes:
    data = b""
    while len(data) < size:
        chunk = stream.read(size - len(data))
        if not chunk:
            break
        data += chunk
    return data


class Writer:
    """The file and what is known of it: frames appended, saved, why it stopped."""

    def __init__(self, file: FrameFile, created: pathlib.Path, final: pathlib.Path) -> None:
        self.file = file
        self.stopped = ""
        self._created, self._final = created, final
        self._unsaved_since: float | None = None

    @property
    def flush_due(self) -> float | None:
        """When the frames waiting must be flushed, if any wait."""
        return None if self._unsaved_since is None else self._unsaved_since + FLUSH_INTERVAL_S

    def append(self, frame: np.ndarray, request: Frame) -> None:
        if self.stopped:
            return  # sent before the recording process heard of the stop
        try:
            self.file.append(frame, request.times)
        except NoRoom as problem:
            self.save()  # the frames before it are whole
            self._stop(str(problem))
            return
        except OSError as failure:
            self._stop(f"writing failed: {failure}")
            return
        if self._unsaved_since is None:
            self._unsaved_since = time.monotonic()

    def add_gap(self, gap: tuple[int, ...]) -> None:
        if self.stopped:
            return
        try:
            self.file.add_gap(gap)
        except OSError as failure:
            self._stop(f"writing failed: {failure}")

    def save(self) -> None:
        """Flush, put the file in its place once it holds a frame, then say so."""
        if self._unsaved_since is None:
            return
        self._unsaved_since = None
        try:
            saved = self.file.flush()
        except OSError as failure:
            self._stop(f"writing failed: {failure}")
            return
        if self._created != self._final:
            try:
                # Replaces the file (or whatever is there, never what a link points to) at once.
                os.rename(self._created, self._final)
            except OSError as failure:
                self._stop(f"cannot replace {str(self._final)!r}: {failure.strerror}")
                return
            self._created = self._final
        _answer("saved", saved)

    def _stop(self, problem: str) -> None:
        if not self.stopped:
            self.stopped = f"{problem}; {self.file.saved} frames are in the file"
            _answer("stop", self.stopped)

    def close(self, ending: str) -> None:
        if not self.stopped:
            self.save()
        try:
            self.file.close(self.stopped or ending)
        finally:
            if self._created != self._final:
                # No frame ever reached the disk: what the path held stays as it was.
                os.unlink(self._created)


def serve() -> int:
    # The reading process comes first when both want a core: it must be back
    # on the link within milliseconds, while frames wait here in memory.
    os.nice(10)
    # Unbuffered, so that select() tells whether another message is waiting.
    stream: BinaryIO = os.fdopen(sys.stdin.fileno(), "rb", buffering=0)
    settings = decode_settings(stream)
    created, final = pathlib.Path(settings["create"]), pathlib.Path(settings["path"])
    rows, pixels, slots, slot_bytes = settings["rows"], settings["pixels"], settings["slots"], settings["slot_bytes"]
    shared = mmap.mmap(settings["memory_fd"], slots * slot_bytes, prot=mmap.PROT_READ)
    # A slot may be longer than its frame (a ring of slots for frames of more rows).
    strides = (slot_bytes, pixels * BYTES_PER_PIXEL, BYTES_PER_PIXEL)
    frames = np.ndarray((slots, rows, pixels), dtype=np.uint16, buffer=shared, strides=strides)
    try:
        file = FrameFile(created, rows, pixels, settings["metadata"], settings["compression"])
    except FileExistsError:
        _answer("refused", f"{str(created)!r} exists: a recording never replaces a file it did not make")
        return 1
    except Exception as failure:  # any failure to create the file is the recording's answer
        _answer("stop", f"cannot create the file: {failure}")
        return 1
    writer = Writer(file, created, final)
    _answer("ready", file.descriptor)
    ending = ENDED_UNCLOSED
    try:
        while True:
            due = writer.flush_due
            if due is not None and (not select.select([stream], [], [], 0)[0] or time.monotonic() >= due):
                writer.save()
                continue
            message = _read_exact(stream, REQUEST.size)
            if len(message) < REQUEST.size:
                break
            request = decode_request(message, stream)
            if isinstance(request, Close):
                ending = request.error
                break
            if isinstance(request, Frame):
                writer.append(frames[request.slot], request)
                _answer("free", request.slot)
            else:
                writer.add_gap(tuple(request))
    finally:
        writer.close(ending)
    _answer("closed", file.frames)
    return 0


if __name__ == "__main__":
    sys.exit(serve())
