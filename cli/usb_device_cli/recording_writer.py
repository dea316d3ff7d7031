"""The recorder's writing process: takes frames from shared memory, appends them
to the HDF5 file and acknowledges each; run by recording.Recording.

Its standard input carries, after one JSON line of settings, a fixed-size
message per frame (slot, four times) and one to close (slot -1, then a JSON
line with the error text); its standard output answers a line per message.
Reading the device and writing the file thus run side by side, on two cores,
although read_frame holds the interpreter lock while it waits. At the end of
its input, when the recording process died, it closes the file all the same.
"""

import json
import mmap
import os
import pathlib
import resource
import select
import struct
import sys
from typing import BinaryIO

import numpy as np

from .link import BYTES_PER_PIXEL
from .recording_file import FrameFile
from .recording_layout import FrameTimes

MESSAGE = struct.Struct("<q4q")
CLOSE_SLOT = -1
# Room kept free beyond a frame's raw size for what HDF5 adds at the end of the
# file: chunk index nodes, and the attributes written when the file closes.
RESERVE_BYTES = 1 << 20


def _room_problem(file: FrameFile, folder: pathlib.Path, frame_bytes: int) -> str | None:
    """Why the next frame might not fit, checked before it is written: a write
    that fails half-way can leave HDF5 unable to close the file."""
    need = frame_bytes + RESERVE_BYTES
    limit, _ = resource.getrlimit(resource.RLIMIT_FSIZE)
    if limit != resource.RLIM_INFINITY and file.size() + need > limit:
        return f"the file size limit (ulimit -f, {limit:,} bytes) is reached"
    disk = os.statvfs(folder)
    if disk.f_bavail * disk.f_frsize < need:
        return f"the disk holding {str(folder)!r} is full"
    return None


def _answer(line: str) -> None:
    try:
        os.write(sys.stdout.fileno(), (line + "\n").encode())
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


def serve() -> int:
    # The reading process comes first when both want a core: it must be back
    # on the link within milliseconds, while frames wait here in memory.
    os.nice(10)
    # Unbuffered, so that select() tells whether another message is waiting.
    stream: BinaryIO = os.fdopen(sys.stdin.fileno(), "rb", buffering=0)
    settings = json.loads(stream.readline())
    path = pathlib.Path(settings["path"])
    rows, pixels, slots = settings["rows"], settings["pixels"], settings["slots"]
    shared = mmap.mmap(settings["memory_fd"], slots * rows * pixels * BYTES_PER_PIXEL)
    frames = np.ndarray((slots, rows, pixels), dtype=np.uint16, buffer=shared)
    try:
        file = FrameFile(path, rows, pixels, settings["metadata"], settings["compression"])
    except Exception as failure:  # any failure to create the file is the recording's answer
        _answer(f"stop cannot create the file: {failure}")
        return 1
    _answer("ready")
    stopped = ""
    ending = "the recording process ended without closing the file"
    try:
        while True:
            message = _read_exact(stream, MESSAGE.size)
            if len(message) < MESSAGE.size:
                break
            slot, *times = MESSAGE.unpack(message)
            if slot == CLOSE_SLOT:
                ending = json.loads(stream.readline())["error"]
                break
            if stopped:
                # Sent before the recording process heard of the stop.
                _answer(f"skip {slot}")
                continue
            problem = _room_problem(file, path.parent, frames[slot].nbytes)
            if problem is None:
                try:
                    file.append(frames[slot], FrameTimes(*times))
                except OSError as failure:
                    problem = f"writing failed: {failure}"
            if problem is None:
                # Behind the reading process, a run of frames gets one flush;
                # a frame acknowledged with nothing behind it is on disk.
                if not select.select([stream], [], [], 0)[0]:
                    file.flush()
                _answer(f"ok {slot}")
            else:
                stopped = f"{problem}; {file.frames} frames are in the file"
                _answer(f"stop {stopped}")
    finally:
        file.close(stopped or ending)
    _answer(f"closed {file.frames}")
    return 0


if __name__ == "__main__":
    sys.exit(serve())
