"""The messages between the recorder (recording.Recording) and its writing
process (recording_writer), both ways, encoded and decoded here only.

To the writer, on its standard input: one JSON line of settings, then
fixed-size requests: a frame (the shared-memory slot holding its samples and
its four times), a gap (frames the recorder dropped because no slot was free,
or a time reading waited for one)
and, last, a close followed by one JSON line with why the recording ended.

From the writer, on its standard output, one line per answer:
    ready              the file is created; frames may come
    refused TEXT       the path was taken (a file or a link is there): nothing was created
    stop TEXT          the file takes no more frames (full, a failed write); TEXT says why
    free SLOT          the slot's samples are in the file: the slot may take another frame
    saved FRAMES       FRAMES frames are on disk, whole, and stay readable if either process dies
    closed FRAMES      the file is closed holding FRAMES frames
"""

import json
import struct
from typing import Any, BinaryIO, NamedTuple

from .recording_layout import FrameTimes

REQUEST = struct.Struct("<q4q")
_CLOSE = -1
_GAP = -2


class Gap(NamedTuple):
    """Frames read from the sensor and not kept (none was in the file's reach),
    or, with no frame, a time reading waited for the writer."""

    start_utc_ns: int
    duration_ns: int
    frames: int
    reason: int  # an index into recording_layout.GAP_REASONS


class Frame(NamedTuple):
    slot: int
    times: FrameTimes


class Close(NamedTuple):
    error: str


Request = Frame | Gap | Close


def encode_settings(settings: dict[str, Any]) -> bytes:
    return json.dumps(settings).encode() + b"\n"


def decode_settings(stream: BinaryIO) -> dict[str, Any]:
    settings: dict[str, Any] = json.loads(stream.readline())
    return settings


def encode_frame(slot: int, times: FrameTimes) -> bytes:
    return REQUEST.pack(slot, *times)


def encode_gap(gap: Gap) -> bytes:
    return REQUEST.pack(_GAP, *gap)


def encode_close(error: str) -> bytes:
    return REQUEST.pack(_CLOSE, 0, 0, 0, 0) + json.dumps({"error": error}).encode() + b"\n"


def decode_request(message: bytes, stream: BinaryIO) -> Request:
    """The request whose fixed part is `message`; a close's text is read from `stream`."""
    slot, *values = REQUEST.unpack(message)
    if slot == _CLOSE:
        return Close(json.loads(stream.readline())["error"])
    if slot == _GAP:
        return Gap(*values)
    return Frame(slot, FrameTimes(*values))


class Answer(NamedTuple):
    kind: str  # ready, refused, stop, free, saved or closed
    text: str = ""

    @property
    def number(self) -> int:
        return int(self.text)


def encode_answer(kind: str, value: str | int = "") -> bytes:
    text = str(value).replace("\n", " ")
    return f"{kind} {text}\n".encode() if text else f"{kind}\n".encode()


def decode_answer(line: bytes) -> Answer:
    kind, _, text = line.decode().partition(" ")
    return Answer(kind, text)
