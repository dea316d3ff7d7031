"""The pages: frames and status from the acquisition thread go to every
connected page, each reduced to that page's layout; controls come back.

Each page has one task that sends, so messages never interleave. A page that
cannot keep up gets fewer, larger updates: the profile is always the latest
one, and waterfall lines wait for it (up to reduction.MOST_LINES).
"""

import asyncio
import collections
import dataclasses
import json
import threading
import time

from starlette.status import WS_1003_UNSUPPORTED_DATA, WS_1008_POLICY_VIOLATION
from starlette.websockets import WebSocket, WebSocketDisconnect

from ..timer import LARGEST_VALUE as LARGEST_EXPOSURE
from . import controls
from .acquisition import Acquisition
from .model import Frame, Status
from .recorder import PathRefused, recording_path
from .reduction import Layout, Reduced, reduce

# The most updates a page gets each second, as many as a screen shows; the
# rows in between are merged.
UPDATE_INTERVAL_S = 1 / 60
QUEUED_FRAMES = 8  # frames waiting for the event loop; older ones are dropped
# read_frame holds the interpreter lock while it waits for the device, so the
# server runs only between reads: the acquisition waits up to this long after
# each frame for the event loop to have taken it and sent it on.
HANDOVER_S = 0.02
QUEUED_REPLIES = 16
# Controls a page may send: a burst of this many, then this many a second.
BURST, PER_SECOND = 20, 10.0


class Hub:
    """Hands frames and status over from the acquisition thread to the event loop."""

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.pages: set[Page] = set()
        self.status: Status | None = None
        self._loop = loop
        self._lock = threading.Lock()
        self._frames: collections.deque[Frame] = collections.deque(maxlen=QUEUED_FRAMES)
        self._new_status: Status | None = None
        self._scheduled = False
        self._taken = threading.Event()

    # The acquisition thread's side.

    def offer_frame(self, frame: Frame) -> None:
        with self._lock:
            self._frames.append(frame)
            self._taken.clear()
            self._schedule()
        self._taken.wait(HANDOVER_S)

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
            frames, self._frames = list(self._frames), collections.deque(maxlen=QUEUED_FRAMES)
            status, self._new_status = self._new_status, None
            self._scheduled = False
        if status is not None:
            self.status = status
            for page in self.pages:
                page.send_status(status)
        for frame in frames:
            for page in self.pages:
                page.add_frame(frame)
        # After the pages' tasks, which the frames have woken.
        self._loop.call_soon(self._taken.set)


class TokenBucket:
    def __init__(self) -> None:
        self._tokens = float(BURST)
        self._since = time.monotonic()

    def take(self) -> bool:
        now = time.monotonic()
        self._tokens = min(BURST, self._tokens + (now - self._since) * PER_SECOND)
        self._since = now
        if self._tokens < 1:
            return False
        self._tokens -= 1
        return True


def status_text(status: Status) -> str:
    return json.dumps({"type": "status", **dataclasses.asdict(status)})


class Page:
    """One connected page."""

    def __init__(self, websocket: WebSocket, hub: Hub, acquisition: Acquisition) -> None:
        self._websocket = websocket
        self._hub = hub
        self._acquisition = acquisition
        self._layout: Layout | None = None
        self._reduced: Reduced | None = None
        self._status: str | None = None
        self._replies: collections.deque[str] = collections.deque(maxlen=QUEUED_REPLIES)
        self._closing: tuple[int, str] | None = None
        self._wake = asyncio.Event()
        self._bucket = TokenBucket()

    def send_status(self, status: Status) -> None:
        self._status = status_text(status)
        self._wake.set()

    def add_frame(self, frame: Frame) -> None:
        if self._layout is None:
            return
        reduced = reduce(frame.number, frame.samples, frame.clipped, self._layout)
        self._reduced = reduced if self._reduced is None else self._reduced.merge(reduced)
        self._wake.set()

    async def run(self) -> None:
        await self._websocket.accept()
        hello = {"type": "hello", "largest_exposure": LARGEST_EXPOSURE, "rows": self._acquisition.settings.rows}
        await self._websocket.send_text(json.dumps(hello))
        if self._hub.status is not None:
            self.send_status(self._hub.status)
        self._hub.pages.add(self)
        sender = asyncio.create_task(self._send())
        try:
            await self._receive()
            await sender
        finally:
            self._hub.pages.discard(self)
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
                recording_path(self._acquisition.settings.root, control.file)
        except (controls.Refused, PathRefused) as refused:
            self._replies.append(json.dumps({"type": "refused", "reason": str(refused)}))
            self._wake.set()
            return
        if isinstance(control, controls.SetExposure):
            self._acquisition.request_exposure(control.value)
        elif isinstance(control, controls.Pause):
            self._acquisition.pause(control.paused)
        elif isinstance(control, controls.Record):
            self._acquisition.request_recording(control.file)
        else:
            self._layout = control
            self._reduced = None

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
                reduced, self._reduced = self._reduced, None
                if reduced is not None:
                    # Paced from the start of the send: a send that waits for the
                    # page to read is part of the interval.
                    due = time.monotonic() + UPDATE_INTERVAL_S
                    await websocket.send_bytes(reduced.encode())
                    await asyncio.sleep(due - time.monotonic())
        except (WebSocketDisconnect, RuntimeError, OSError):
            # The page went away while something was on its way to it.
            return
