"""The pages: frames and status from the acquisition thread go to every
connected page, each reduced to that page's layout; controls come back.

The hub keeps the latest frames (up to KEPT_BYTES). Each page has one task
that sends, so messages never interleave; it reduces the frames that came
since its last update only when the page can take the next one, so a page
that reads slowly costs the others nothing, and one that stops reading holds
one message at most. An update carries the latest profile and the waterfall
lines of every frame since the last update, the newest up to
MOST_LINES_PER_UPDATE (and MOST_CELLS_PER_UPDATE lines times bins): a page
that falls further behind loses the oldest lines.
"""

import asyncio
import collections
import dataclasses
import json
import threading
import time

from starlette.status import WS_1003_UNSUPPORTED_DATA, WS_1008_POLICY_VIOLATION, WS_1013_TRY_AGAIN_LATER
from starlette.websockets import WebSocket, WebSocketDisconnect

from ..timer import LARGEST_VALUE as LARGEST_EXPOSURE
from . import controls
from .acquisition import Acquisition
from .model import Frame, Status
from .recorder import PathRefused, file_name, recording_path, refuse_existing
from .reduction import Layout, Reduced, reduce

MOST_PAGES = 8
# The most updates a page gets each second, as many as a screen shows; the
# rows in between are merged.
UPDATE_INTERVAL_S = 1 / 60
KEPT_BYTES = 64 << 20  # the latest frames kept for the pages to take from; the latest one at least
MOST_LINES_PER_UPDATE = 512  # more than a waterfall shows between two updates
MOST_CELLS_PER_UPDATE = 1 << 19  # lines times bins: 1.5 MB a message
QUEUED_FRAMES = 8  # frames waiting for the event loop; older ones are dropped
QUEUED_REPLIES = 16
# Controls a page may send: a burst of this many, then this many a second.
BURST, PER_SECOND = 20, 10.0
# Recordings all pages together may start: a burst of this many, then this many a second.
RECORDING_STARTS_BURST, RECORDING_STARTS_PER_S = 2, 0.5


def _frame_bytes(frame: Frame) -> int:
    return frame.samples.nbytes + frame.clipped.nbytes


class Hub:
    """Hands frames and status over from the acquisition thread to the event loop."""

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.pages: set[Page] = set()
        self.status: Status | None = None
        self.frames: collections.deque[Frame] = collections.deque()  # oldest first
        self.recording_starts = TokenBucket(RECORDING_STARTS_BURST, RECORDING_STARTS_PER_S)
        self._kept_bytes = 0
        self._loop = loop
        self._lock = threading.Lock()
        self._new_frames: collections.deque[Frame] = collections.deque(maxlen=QUEUED_FRAMES)
        self._new_status: Status | None = None
        self._scheduled = False

    # The acquisition thread's side.

    def offer_frame(self, frame: Frame) -> None:
        with self._lock:
            self._new_frames.append(frame)
            self._schedule()

    def offer_status(self, status: Status) -> None:
        with self._lock:
            self._new_status = status
            self._schedule()

    def _schedule(self) -> None:
        if not self._scheduled:
            self._scheduled = True
            self._loop.call_soon_threadsafe(self._drain)

    # The event loop's side.

    def _drain(self) -> None:
        with self._lock:
            frames, self._new_frames = list(self._new_frames), collections.deque(maxlen=QUEUED_FRAMES)
            status, self._new_status = self._new_status, None
            self._scheduled = False
        if status is not None:
            self.status = status
            text = status_text(status)
            for page in self.pages:
                page.send_status(text)
        for frame in frames:
            self._keep(frame)
        if frames:
            for page in self.pages:
                page.wake()

    def _keep(self, frame: Frame) -> None:
        self.frames.append(frame)
        self._kept_bytes += _frame_bytes(frame)
        while len(self.frames) > 1 and self._kept_bytes > KEPT_BYTES:
            self._kept_bytes -= _frame_bytes(self.frames.popleft())

    def since(self, number: int) -> list[Frame]:
        """The frames kept that are newer than frame number, oldest first."""
        return [frame for frame in self.frames if frame.number > number]


class TokenBucket:
    """A burst, then a steady rate."""

    def __init__(self, burst: float, per_second: float) -> None:
        self._burst, self._per_second = burst, per_second
        self._tokens = float(burst)
        self._since = time.monotonic()

    def take(self) -> bool:
        now = time.monotonic()
        self._tokens = min(self._burst, self._tokens + (now - self._since) * self._per_second)
        self._since = now
        if self._tokens < 1:
            return False
        self._tokens -= 1
        return True


def status_text(status: Status) -> str:
    return json.dumps({"type": "status", **dataclasses.asdict(status)})


def update(frames: list[Frame], layout: Layout) -> Reduced:
    """The frames (oldest first, one at least) reduced to one update: the
    latest profile and the newest lines, within the bounds of one update."""
    room = min(MOST_LINES_PER_UPDATE, MOST_CELLS_PER_UPDATE // layout.bins)
    # Only the frames whose lines fit are reduced: a page far behind costs no more than one close behind.
    taken, lines = 0, 0
    for frame in reversed(frames):
        if taken and lines >= room:
            break
        taken += 1
        lines += -(-len(frame.samples) // layout.rows_per_line)
    reduced: Reduced | None = None
    for frame in frames[-taken:]:
        this = reduce(frame.number, frame.samples, frame.clipped, layout)
        reduced = this if reduced is None else reduced.merge(this)
    assert reduced is not None
    return reduced.newest_lines(room)


class Page:
    """One connected page."""

    def __init__(self, websocket: WebSocket, hub: Hub, acquisition: Acquisition) -> None:
        self._websocket = websocket
        self._hub = hub
        self._acquisition = acquisition
        self._layout: Layout | None = None
        self._sent = 0  # the number of the latest frame sent
        self._status: str | None = None
        self._replies: collections.deque[str] = collections.deque(maxlen=QUEUED_REPLIES)
        self._closing: tuple[int, str] | None = None
        self._wake = asyncio.Event()
        self._bucket = TokenBucket(BURST, PER_SECOND)

    def send_status(self, text: str) -> None:
        self._status = text
        self._wake.set()

    def wake(self) -> None:
        self._wake.set()

    async def run(self) -> None:
        if len(self._hub.pages) >= MOST_PAGES:
            await self._websocket.accept()
            await self._websocket.close(
                WS_1013_TRY_AGAIN_LATER, f"the view serves {MOST_PAGES} pages at most: close one, this one retries"
            )
            return
        self._hub.pages.add(self)
        sender: asyncio.Task[None] | None = None
        try:
            await self._websocket.accept()
            hello = {"type": "hello", "largest_exposure": LARGEST_EXPOSURE, "rows": self._acquisition.settings.rows}
            await self._websocket.send_text(json.dumps(hello))
            if self._hub.status is not None:
                self.send_status(status_text(self._hub.status))
            sender = asyncio.create_task(self._send())
            await self._receive()
            await sender
        except (WebSocketDisconnect, RuntimeError, OSError):
            # The page went away while something was on its way to it.
            pass
        finally:
            self._hub.pages.discard(self)
            if sender is not None:
                sender.cancel()

    async def _receive(self) -> None:
        while self._closing is None:
            message = await self._websocket.receive()
            if message["type"] == "websocket.disconnect":
                self._close(0, "")
            elif message.get("text") is None:
                self._close(WS_1003_UNSUPPORTED_DATA, "binary messages are not accepted")
            elif not self._bucket.take():
                self._close(WS_1008_POLICY_VIOLATION, "too many messages")
            else:
                self._handle(message["text"])

    def _handle(self, text: str) -> None:
        try:
            control = controls.parse(text)
            if isinstance(control, controls.Record) and control.file is not None:
                control = controls.Record(self._recording_start(control.file))
        except (controls.Refused, PathRefused) as refused:
            self._reply_refused(str(refused))
            return
        if isinstance(control, controls.SetExposure):
            self._acquisition.request_exposure(control.value)
        elif isinstance(control, controls.Pause):
            self._acquisition.pause(control.paused)
        elif isinstance(control, controls.Record):
            self._acquisition.request_recording(control.file)
        else:
            self._layout = control
            # The next update has the latest frame at least, in the new layout.
            self._sent = min(self._sent, self._hub.frames[-1].number - 1) if self._hub.frames else 0
            self._wake.set()

    def _recording_start(self, name: str) -> str:
        """The file name of a start, as the recorder takes it, once the start is allowed."""
        name = file_name(name)
        refuse_existing(recording_path(self._acquisition.settings.root, name), name)
        # Each start is a process to start and a file to make: however many pages ask, a few.
        if not self._hub.recording_starts.take():
            raise controls.Refused(
                f"recordings start at most once every {1 / RECORDING_STARTS_PER_S:.0f} s: try again in a moment"
            )
        return name

    def _reply_refused(self, reason: str) -> None:
        self._replies.append(json.dumps({"type": "refused", "reason": reason}))
        self._wake.set()

    def _close(self, code: int, reason: str) -> None:
        self._closing = (code, reason)
        self._wake.set()

    async def _send(self) -> None:
        websocket = self._websocket
        try:
            while True:
                await self._wake.wait()
                self._wake.clear()
                if self._closing is not None:
                    code, reason = self._closing
                    if code:
                        await websocket.close(code, reason)
                    return
                status, self._status = self._status, None
                if status is not None:
                    await websocket.send_text(status)
                while self._replies:
                    await websocket.send_text(self._replies.popleft())
                layout = self._layout
                frames = self._hub.since(self._sent) if layout is not None else []
                if layout is not None and frames:
                    # Paced from the start of the send: a send that waits for the
                    # page to read is part of the interval.
                    due = time.monotonic() + UPDATE_INTERVAL_S
                    self._sent = frames[-1].number
                    await websocket.send_bytes(update(frames, layout).encode())
                    await asyncio.sleep(due - time.monotonic())
                    # Frames that came meanwhile are for the next update.
                    self._wake.set()
        except (WebSocketDisconnect, RuntimeError, OSError):
            # The page went away while something was on its way to it.
            return
