"""The recorder: frames appended to an HDF5 file as they are read.

    with Recording(path, rows, pixels, metadata) as recording:
        while ...:
            samples, times = read_timed(device, rows)
            recording.append(samples, times)

Recording(...) checks the output path (OutputRefused, one line), starts a
writing process (recording_writer) and has it create the file exclusively:
OutputExists when anything, even a dangling link, is at the path then, and
that thing is left as it was. With overwrite, the file is made under a
hidden name beside the path and renamed over it once its first frame is on
disk; until then the old file stays.

append() copies one frame into a buffer shared with the writer and returns
at once, so the next read_frame starts while the frame is compressed and
written on another core. It never waits for the writer: when the writer is
so far behind that the buffer is full, the frame is dropped, counted in the
gap under way (`gap`), and the gap is stored in the file when a frame is
kept again. `frames` is the count of frames the writer has flushed to disk:
a plain read-only open of the file finds those whole, whatever happens next.
When the file takes no more (full, a write failed, the writer died) append()
raises RecordingStopped, whose text says why and how many frames it holds.
close(error) records why an acquisition ended early; leaving the `with`
block on an exception does it with the exception's text. The file layout
and its reader, open_recording, are in recording_file.

With `ring` (the streaming engine's slots, SharedSlots), the samples are
already in memory the writer maps: hand(slot, times) passes a frame by its
slot alone, take_freed() names the slots the writer is done with (the
caller holds each until then), and add_wait() stores a time reading waited
for a free slot as a gap of no frame.
"""

import fcntl
import mmap
import os
import pathlib
import resource
import select
import subprocess
import sys
import time
import types
from typing import NamedTuple, Protocol, Self

import numpy as np

from .link import BYTES_PER_PIXEL
from .outputs import OutputExists, check_output
from .recording_layout import COMPRESSIONS, DEFAULT_BUFFER_MB, DEFAULT_COMPRESSION, FrameTimes, Metadata
from .recording_protocol import (
    REQUEST,
    Answer,
    Gap,
    decode_answer,
    encode_close,
    encode_frame,
    encode_gap,
    encode_settings,
)

SUFFIXES = (".h5", ".hdf5")
DEFAULT_BUFFER_BYTES = int(DEFAULT_BUFFER_MB * 1e6)
START_TIMEOUT_S = 60.0  # for the writer to start: Python and h5py imported on a loaded machine
STALLED_S = 10.0  # a writer that says nothing for this long while closing is left to finish alone
_PIPE_BYTES = 1 << 20  # asked for the requests' pipe; the system may give less
_BUFFER_FULL = 0  # recording_layout.GAP_REASONS[0]
_READING_WAITED = 1  # recording_layout.GAP_REASONS[1]

__all__ = [
    "COMPRESSIONS",
    "DEFAULT_BUFFER_BYTES",
    "DEFAULT_COMPRESSION",
    "SUFFIXES",
    "FrameTimes",
    "OutputExists",
    "Recording",
    "RecordingStopped",
    "SharedSlots",
    "buffer_budget",
    "read_timed",
]


class RecordingStopped(OSError):
    """The file takes no more frames: it is full, a write failed or the writer died."""


def buffer_budget(buffer_bytes: int) -> int:
    """The bytes a buffer of frames may take: a memory file counts against the
    file size limit, of which it takes a quarter at most."""
    limit, _ = resource.getrlimit(resource.RLIMIT_FSIZE)
    return buffer_bytes if limit == resource.RLIM_INFINITY else min(buffer_bytes, limit // 4)


class SharedSlots(NamedTuple):
    """Slots of samples another owner keeps in a memory file: slot i at i x slot_bytes."""

    memory_fd: int
    slot_bytes: int
    slots: int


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
    """An HDF5 recording being written; see the module's text.

    path: the file, ending in .h5 or .hdf5, in a folder that exists.
    rows, pixels: the shape of every frame.
    metadata: attributes of the recording's entry.
    overwrite: replace a file at path, once the new one holds a frame.
    compression: one of COMPRESSIONS.
    buffer_bytes: the frames waiting for the writer at most, in bytes of
        samples (at least two frames); a quarter of the file size limit
        at most, as the buffer is a file in memory.
    ring: slots the samples are in already (see the module's text); then
        buffer_bytes is not used.
    """

    def __init__(
        self,
        path: str | os.PathLike[str],
        rows: int,
        pixels: int,
        metadata: Metadata,
        overwrite: bool = False,
        compression: str = DEFAULT_COMPRESSION,
        buffer_bytes: int = DEFAULT_BUFFER_BYTES,
        ring: SharedSlots | None = None,
    ) -> None:
        self.path = pathlib.Path(path)
        check_output(self.path, SUFFIXES, overwrite)
        if rows < 1 or pixels < 1:
            raise ValueError("a recording needs frames of 1 row and 1 pixel or more")
        if compression not in COMPRESSIONS:
            raise ValueError(f"compression must be one of {', '.join(COMPRESSIONS)}")
        self.rows, self.pixels = rows, pixels
        self.frames = 0  # frames the writer has flushed: on disk, whole
        self.handed = 0  # frames handed to the writer
        self.dropped = 0  # frames read and not kept: the buffer was full
        self.gap: Gap | None = None  # the gap under way, not yet stored
        self.waited_ns = 0  # reading waited this long for a slot (with a ring)
        self.unfinished = 0  # frames the writer still had to write when close() stopped waiting
        self._stopped: str | None = None
        self._closed = False
        absolute = self.path.absolute()
        self._created = absolute.with_name(f".{absolute.name}.{os.getpid()}.partial") if overwrite else absolute
        self._placed = not overwrite
        frame_bytes = rows * pixels * BYTES_PER_PIXEL
        limit, _ = resource.getrlimit(resource.RLIMIT_FSIZE)
        budget = buffer_budget(buffer_bytes)
        self._ring = ring
        if ring is not None and ring.slot_bytes < frame_bytes:
            raise ValueError(f"slots of {ring.slot_bytes:,} bytes cannot hold frames of {frame_bytes:,}")
        memory_fd = ring.memory_fd if ring is not None else os.memfd_create("usb-device-recording")
        try:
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
            requests = self._writer.stdin.fileno()  # type: ignore[union-attr]
            try:
                pipe_bytes = fcntl.fcntl(requests, fcntl.F_SETPIPE_SZ, _PIPE_BYTES)
            except OSError:
                pipe_bytes = fcntl.fcntl(requests, fcntl.F_GETPIPE_SZ)
            # Every request for the slots (a frame, a gap before it) and the
            # close fit in the pipe: sending never waits for the writer.
            most_slots = (pipe_bytes - 4096) // (2 * REQUEST.size)
            if ring is not None:
                # The ring may have more slots than the pipe has room for
                # requests: the caller hands no more than `slots` at a time.
                slots, mapped_slots, slot_bytes = min(most_slots, ring.slots), ring.slots, ring.slot_bytes
                self._shared: mmap.mmap | None = None
            else:
                slots = mapped_slots = max(2, min(most_slots, budget // frame_bytes))
                slot_bytes = frame_bytes
                try:
                    os.ftruncate(memory_fd, slots * frame_bytes)
                except OSError as error:
                    self._writer.kill()
                    self._writer.wait()
                    raise RecordingStopped(
                        f"the file size limit (ulimit -f, {limit:,} bytes) leaves no room for frames of {rows} rows"
                    ) from error
                self._shared = mmap.mmap(memory_fd, slots * frame_bytes)
        finally:
            if ring is None:
                os.close(memory_fd)
        self._slot_count = slots
        self._slots = (
            np.ndarray((slots, rows, pixels), dtype=np.uint16, buffer=self._shared)
            if self._shared is not None
            else None
        )
        self._free = [] if ring is not None else list(range(slots))
        self._pending = b""
        self._descriptor = -1
        settings = {
            "path": str(absolute),
            "create": str(self._created),
            "rows": rows,
            "pixels": pixels,
            "slots": mapped_slots,
            "slot_bytes": slot_bytes,
            "memory_fd": memory_fd,
            "metadata": dict(metadata),
            "compression": compression,
        }
        self._send(encode_settings(settings))
        answer = self._answer(timeout=START_TIMEOUT_S)
        if answer is None or answer.kind != "ready":
            self._closed = True
            self._writer.kill()
            self._release()
            if answer is not None and answer.kind == "refused":
                raise OutputExists(answer.text)
            raise RecordingStopped(answer.text if answer is not None else "the writing process did not start")
        self._descriptor = answer.number

    @property
    def slots(self) -> int:
        """Frames the buffer holds: with a ring, the most handed at a time."""
        return self._slot_count

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        traceback: types.TracebackType | None,
    ) -> None:
        if not self._closed:
            self.close(str(error) if error is not None else "")

    def append(self, samples: np.ndarray, times: FrameTimes) -> bool:
        """Hand one frame (rows, pixels) of samples 0..65535 to the writer;
        False when the buffer was full and the frame was dropped (see `gap`).

        Never waits. Raises RecordingStopped once the writer has stopped; that frame is not kept."""
        if self._slots is None:
            raise ValueError("a recording on a ring takes frames by their slot: hand()")
        if samples.shape != (self.rows, self.pixels):
            raise ValueError(f"a frame of shape {samples.shape}, not {(self.rows, self.pixels)}")
        self._take_answers()
        if not self._free:
            gap = self.gap or Gap(times.start_utc_ns, 0, 0, _BUFFER_FULL)
            self.gap = gap._replace(duration_ns=times.end_utc_ns - gap.start_utc_ns, frames=gap.frames + 1)
            self.dropped += 1
            return False
        self._send_gap()
        slot = self._free.pop()
        np.copyto(self._slots[slot], samples, casting="unsafe")
        self._send(encode_frame(slot, times))
        self.handed += 1
        return True

    def hand(self, slot: int, times: FrameTimes) -> None:
        """Hand the frame in the ring's `slot` to the writer (a recording on a
        ring only), with any wait stored before it. Never waits; raises as
        append does. The slot must stay as it is until take_freed() names it."""
        if self._slots is not None:
            raise ValueError("a recording with a buffer of its own takes samples: append()")
        self._take_answers()
        self._send_gap()
        self._send(encode_frame(slot, times))
        self.handed += 1

    def add_wait(self, start_utc_ns: int, duration_ns: int) -> None:
        """Reading waited `duration_ns` for a free slot: stored as a gap of no frame."""
        self.waited_ns += duration_ns
        if self.gap is not None and self.gap.reason != _READING_WAITED:
            self._send_gap()
        gap = self.gap or Gap(start_utc_ns, 0, 0, _READING_WAITED)
        self.gap = gap._replace(duration_ns=start_utc_ns + duration_ns - gap.start_utc_ns)

    def take_freed(self) -> list[int]:
        """The ring's slots the writer is done with since the last call."""
        freed, self._free = self._free, []
        return freed

    def wait_for_writer(self, timeout: float) -> bool:
        """Wait up to `timeout` seconds for word from the writer; True if some came."""
        if self._stopped is not None:
            raise RecordingStopped(self._stopped)
        return self._answer(timeout=timeout) is not None

    def _take_answers(self) -> None:
        if self._closed:
            raise ValueError("the recording is closed")
        while self._stopped is None and self._answer(timeout=0) is not None:
            pass
        if self._stopped is not None:
            raise RecordingStopped(self._stopped)

    def _send_gap(self) -> None:
        if self.gap is not None:
            self._send(encode_gap(self.gap))
            self.gap = None

    def flush(self) -> int:
        """Wait until the writer has flushed every frame handed over; returns
        the frames in the file. Raises RecordingStopped as append does."""
        while self._stopped is None and self.frames < self.handed:
            if self._answer(timeout=STALLED_S) is None:
                raise RecordingStopped(f"the writing process is stalled; {self.frames} frames are in the file")
        if self._stopped is not None:
            raise RecordingStopped(self._stopped)
        return self.frames

    def location(self) -> str | None:
        """Where the file is now: its path, another one if it was renamed, or
        None if it was deleted (or the writer is gone)."""
        try:
            where = os.readlink(f"/proc/{self._writer.pid}/fd/{self._descriptor}")
        except OSError:
            return None
        return None if where.endswith(" (deleted)") else where

    @property
    def expected_location(self) -> str:
        return str(self.path.absolute() if self._placed else self._created)

    def close(self, error: str = "", wait_s: float | None = None) -> int:
        """Have the writer write what is pending, record `error` (why the
        acquisition ended early, if it did) and close the file. Returns the
        frames it holds. Waits as long as the writer makes progress, or
        `wait_s` at most; a writer still writing then finishes alone, and
        `unfinished` says how many frames it had left."""
        if self._closed:
            return self.frames
        self._closed = True
        deadline = time.monotonic() + wait_s if wait_s is not None else None
        closed = False
        try:
            self._send_gap()
            self._send(encode_close(error))
            while True:
                timeout = STALLED_S if deadline is None else max(0.0, min(STALLED_S, deadline - time.monotonic()))
                answer = self._answer(timeout=timeout)
                if answer is None:
                    break
                if answer.kind == "closed":
                    closed = True
                    break
        except RecordingStopped:
            closed = self._writer.poll() is not None
        self.unfinished = 0 if closed else self.handed - self.frames
        self._release(wait=closed)
        return self.frames

    def _release(self, wait: bool = True) -> None:
        """Let the writer go (it closes the file at the end of its input) and free the shared memory."""
        self._writer.stdin.close()  # type: ignore[union-attr]
        if wait:
            try:
                self._writer.wait(START_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self._writer.kill()
                self._writer.wait()
        self._writer.stdout.close()  # type: ignore[union-attr]
        self._slots = None
        if self._shared is not None:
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

    def _answer(self, timeout: float) -> Answer | None:
        """Take one answer from the writer, if one comes within `timeout` seconds."""
        output = self._writer.stdout.fileno()  # type: ignore[union-attr]
        while b"\n" not in self._pending:
            ready, _, _ = select.select([output], [], [], timeout)
            if not ready:
                return None
            data = os.read(output, 65536)
            if not data:
                self._died()
            self._pending += data
        line, self._pending = self._pending.split(b"\n", 1)
        answer = decode_answer(line)
        if answer.kind == "free":
            self._free.append(answer.number)
        elif answer.kind == "saved":
            self.frames = answer.number
            self._placed = True
        elif answer.kind == "closed":
            self.frames = answer.number
        elif answer.kind == "stop":
            self._stopped = answer.text
        return answer
