"""The messages a page may send, checked field by field; anything else is refused.

{"type": "exposure", "value": 0..102399}
{"type": "pause", "paused": true | false}
{"type": "layout", "bins": 16..8192, "rows_per_line": 1..10000, "profile_row": null | 0..65534}
{"type": "record", "file": "a file name" | null}
"""

import dataclasses
import json
from typing import Any

from ..timer import LARGEST_VALUE as LARGEST_EXPOSURE
from . import MOST_ROWS
from .reduction import LARGEST_ROW, Layout

MOST_MESSAGE_BYTES = 1024
FEWEST_BINS, MOST_BINS = 16, 8192  # a page asks for its plot's width; a sensor has fewer pixels than that


class Refused(ValueError):
    """A message that is not one of the above; its text says why."""


@dataclasses.dataclass(frozen=True)
class SetExposure:
    value: int


@dataclasses.dataclass(frozen=True)
class Pause:
    paused: bool


@dataclasses.dataclass(frozen=True)
class Record:
    file: str | None  # None stops the recording


Control = SetExposure | Pause | Layout | Record

FIELDS = {
    "exposure": {"value"},
    "pause": {"paused"},
    "layout": {"bins", "rows_per_line", "profile_row"},
    "record": {"file"},
}


def _integer(message: dict[str, Any], name: str, low: int, high: int) -> int:
    value = message[name]
    # bool is an int to Python, not to a page.
    if type(value) is not int or not low <= value <= high:
        raise Refused(f"{name} must be an integer from {low} to {high}")
    return value


def parse(text: str) -> Control:
    if len(text) > MOST_MESSAGE_BYTES:
        raise Refused(f"longer than {MOST_MESSAGE_BYTES} characters")
    try:
        message = json.loads(text)
    except (ValueError, RecursionError):
        raise Refused("not JSON") from None
    if not isinstance(message, dict):
        raise Refused("not a JSON object")
    kind = message.get("type")
    fields = FIELDS.get(kind) if isinstance(kind, str) else None
    if fields is None:
        raise Refused(f"unknown type; one of {', '.join(FIELDS)}")
    if set(message) != {"type", *fields}:
        raise Refused(f"a {kind} message has the fields {', '.join(sorted(fields))}")
    if kind == "exposure":
        return SetExposure(_integer(message, "value", 0, LARGEST_EXPOSURE))
    if kind == "pause":
        if not isinstance(message["paused"], bool):
            raise Refused("paused must be true or false")
        return Pause(message["paused"])
    if kind == "record":
        if not (message["file"] is None or isinstance(message["file"], str)):
            raise Refused("file must be a file name or null")
        return Record(message["file"])
    row = message["profile_row"]
    return Layout(
        bins=_integer(message, "bins", FEWEST_BINS, MOST_BINS),
        rows_per_line=_integer(message, "rows_per_line", 1, MOST_ROWS),
        profile_row=None if row is None else _integer(message, "profile_row", 0, LARGEST_ROW),
    )
