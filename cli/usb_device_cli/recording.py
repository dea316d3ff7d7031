"""The recorder: frames appended to an HDF5 file as they are read, none lost.

    with Recording(path, rows, pixels, metadata) as recording:
        while ...:
            samples, times = read_timed(device, rows)
            recording.append(samples, times)

Recording(...) checks the output path before anything else (OutputRefused,
one line) and starts a writing process; append() copies one frame into
memory shared with it and returns at once (flush() waits until every frame
handed over is on disk), so the next read_frame starts
while the frame is compressed and written on another core. Each frame is
flushed as soon as it is written. The writer checks the room left (the file
size limit, the disk) before each frame and stops cleanly rather than let a
write fail: append() then raises RecordingStopped, whose text says why and
how many frames the file holds. close(error) records why an acquisition
ended early; leaving the `with` block on an exception does it with the
exception's text. The file layout and its reader, open_recording, are in
recording_file.
"""

import json
import mmap
import os
import pathlib
import resource
import select
import subprocess
import sys
import time
import types
from typing import Protocol, Self

import numpy as np

from .link import BYTES_PER_PIXEL
from .outputs import check_output
from .recording_layout import COMPRESSIONS, DEFAULT_COMPRESSION, FrameTimes, Metadata
from .recording_writer import CLOSE_SLOT, MESSAGE

SUFFIXES = (".h5", ".hdf5")
SHARED_BUDGET_BYTES = 32 << 20  # memory shared with the writer, whatever the frame size
MAX_SLOTS = 32
WAIT_TIMEOUT_S = 60.0  # for the writer to start, and to finish when closed

__all__ = [
    "COMPRESSIONS",
    "DEFAULT_COMPRESSION",
    "SUFFIXES",
    "FrameTimes",
    "Recording",
    "RecordingStopped",
    "read_timed",
]


class RecordingStopped(OSError):
    """The file takes no more frames: it is full, a write failed or the writer died."""


class FrameSource(Protocol):
    def read_frame(self, rows: int, /) -> "FrameLike": ...


class FrameLike(Protocol):
    @property
    def samples(self) -> np.ndarray: ...


def read_timed(device: FrameSource, rows: int) -> tuple[np.ndarray, FrameTimes]:
    """device.read_frame(rows)'s samples, with the host's times around the call."""
    start_utc, start_monotonic = time.time_ns(), time.monotonic_ns()
    frame = device.read_frame(rows)
    end_utc, end_monotonic = time.time_ns(), time.monotonic_ns()
    return frame.samples, FrameTimes(start_utc, end_utc, start_monotonic, end_monotonic)


class Recording:
    """An HDF5 recording being written; see the module's text."""

    def __init__(
        self,
        path: str | os.PathLike[str],
        rows: int,
        pixels: int,
        metadata: Metadata,
        overwrite: bool = False,
        compression: str = DEFAULT_COMPRESSION,
    ) -> None:
        self.path = pathlib.Path(path)
        check_output(self.path, SUFFIXES, overwrite)
        if rows < 1 or pixels < 1:
            raise ValueError("a recording needs frames of 1 row and 1 pixel or more")
        if compression not in COMPRESSIONS:
            raise ValueError(f"compression must be one of {', '.join(COMPRESSIONS)}")
        self.rows, self.pixels = rows, pixels
        self.frames = 0  # frames the writer has confirmed
        self._stopped: str | None = None
        self._closed = False
        frame_bytes = rows * pixels * BYTES_PER_PIXEL
        # The shared memory is a file too, so a file size limit (ulimit -f)
        # bounds it: it takes a quarter of the limit at most.
        limit, _ = resource.getrlimit(resource.RLIMIT_FSIZE)
        budget = SHARED_BUDGET_BYTES if limit == resource.RLIM_INFINITY else min(SHARED_BUDGET_BYTES, limit // 4)
        slots = max(2, min(MAX_SLOTS, budget // frame_bytes))
        memory_fd = os.memfd_create("usb-device-recording")
        try:
            try:
                os.ftruncate(memory_fd, slots * frame_bytes)
            except OSError as error:
                raise RecordingStopped(
                    f"the file size limit (ulimit -f, {limit:,} bytes) leaves no room for frames of {rows} rows"
                ) from error
            self._shared = mmap.mmap(memory_fd, slots * frame_bytes)
            self._writer = subprocess.Popen(
                [sys.executable, "-m", "usb_device_cli.recording_writer"],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                # Unbuffered: each message goes out whole when sent.
                bufsize=0,
                pass_fds=(memory_fd,),
                # Its own session: a Ctrl-C at the terminal is the recording
                # process's to handle; the writer ends when its input does.
                start_new_session=True,
            )
        finally:
            os.close(memory_fd)
        self._slots = np.ndarray((slots, rows, pixels), dtype=np.uint16, buffer=self._shared)
        self._free = list(range(slots))
        self._pending = b""
        settings = {
            "path": str(self.path.absolute()),
            "rows": rows,
            "pixels": pixels,
            "slots": slots,
            "memory_fd": memory_fd,
            "metadata": dict(metadata),
            "compression": compression,
        }
        self._send(json.dumps(settings).encode() + b"\n")
        answer = self._answer(block=True, timeout=WAIT_TIMEOUT_S)
        if answer != "ready":
            self._closed = True
            self._writer.kill()
            self._release()
            raise RecordingStopped((answer or "the writing process did not start").removeprefix("stop "))

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        traceback: types.TracebackType | None,
    ) -> None:
        if not self._closed:
            self.close(f"{kind.__name__}: {error}" if kind is not None else "")

    def append(self, samples: np.ndarray, times: FrameTimes) -> None:
        """Hand one frame (rows, pixels) of samples 0..65535 to the writer.

        Waits only when the writer is a whole shared buffer behind. Raises
        RecordingStopped once the writer has stopped; that frame is not kept."""
        if self._closed:
            raise ValueError("the recording is closed")
        if samples.shape != (self.rows, self.pixels):
            raise ValueError(f"a frame of shape {samples.shape}, not {(self.rows, self.pixels)}")
        while self._stopped is None and self._answer(block=not self._free) is not None:
            pass
        if self._stopped is not None:
            raise RecordingStopped(self._stopped)
        slot = self._free.pop()
        np.copyto(self._slots[slot], samples, casting="unsafe")
        self._send(MESSAGE.pack(slot, *times))

    def flush(self) -> int:
        """Wait until the writer has written and flushed every frame handed
        over; returns the frames in the file. Raises RecordingStopped as append does."""
        while self._stopped is None and len(self._free) < len(self._slots):
            self._answer(block=True, timeout=WAIT_TIMEOUT_S)
        if self._stopped is not None:
            raise RecordingStopped(self._stopped)
        return self.frames

    def close(self, error: str = "") -> int:
        """Write what is pending, record `error` (why the acquisition ended
        early, if it did) and close the file. Returns the frames it holds."""
        if self._closed:
            return self.frames
        self._closed = True
        try:
            self._send(MESSAGE.pack(CLOSE_SLOT, 0, 0, 0, 0) + json.dumps({"error": error}).encode() + b"\n")
            deadline = time.monotonic() + WAIT_TIMEOUT_S
            while time.monotonic() < deadline:
                answer = self._answer(block=True, timeout=deadline - time.monotonic())
                if answer is not None and answer.startswith("closed "):
                    self.frames = int(answer.split()[1])
                    break
                if answer is None and self._writer.poll() is not None:
                    break
        except RecordingStopped:
            pass
        finally:
            self._release()
        return self.frames

    def _release(self) -> None:
        """Let the writer go (it closes the file at the end of its input) and free the shared memory."""
        self._writer.stdin.close()  # type: ignore[union-attr]
        try:
            self._writer.wait(WAIT_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self._writer.kill()
            self._writer.wait()
        self._writer.stdout.close()  # type: ignore[union-attr]
        del self._slots
        self._shared.close()

    def _send(self, data: bytes) -> None:
        view = memoryview(data)
        try:
            while view:
                view = view[os.write(self._writer.stdin.fileno(), view) :]  # type: ignore[union-attr]
        except BrokenPipeError:
            self._died()

    def _died(self) -> None:
        self._stopped = self._stopped or f"the writing process ended unexpectedly; {self.frames} frames are in the file"
        raise RecordingStopped(self._stopped)

    def _answer(self, block: bool, timeout: float | None = None) -> str | None:
        """Take one answer from the writer, if one has come (or, with block, when it comes)."""
        output = self._writer.stdout.fileno()  # type: ignore[union-attr]
        while b"\n" not in self._pending:
            ready, _, _ = select.select([output], [], [], timeout if block else 0)
            if not ready:
                return None
            data = os.read(output, 4096)
            if not data:
                self._died()
            self._pending += data
        line, self._pending = self._pending.split(b"\n", 1)
        answer = line.decode()
        if answer.startswith(("ok ", "skip ")):
            self._free.append(int(answer.split()[1]))
            self.frames += answer.startswith("ok ")
        elif answer.startswith("stop "):
            self._stopped = answer.removeprefix("stop ")
        return answer
