"""How the view stops: on Ctrl-C (SIGINT), SIGTERM or SIGHUP the server stops
taking connections, every page is let go at once, whatever it does (one that
never reads would otherwise hold its connection until its buffers drain, which
they never do), the acquisition stops, any recording closes with the frames
it holds, and the device closes; the command then exits with 128 plus the
signal's number, as the other commands do. A second Ctrl-C stops at once."""

import contextlib
import signal
import threading
import types
from collections.abc import Iterator
from typing import Any

import uvicorn
from uvicorn.protocols.websockets.websockets_sansio_impl import WebSocketsSansIOProtocol

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class PageProtocol(WebSocketsSansIOProtocol):
    """uvicorn's WebSocket protocol, whose connection ends without waiting
    for a page that does not read when the server stops, when the page does
    not answer a ping in time, and when it does not answer a close in time.
    uvicorn closes the transport then, which waits for what is buffered to be
    sent: for ever, to a page that never reads, which would keep its place
    among the pages."""

    def shutdown(self) -> None:
        super().shutdown()
        self.transport.abort()

    def keepalive_timeout(self) -> None:
        super().keepalive_timeout()
        self.transport.abort()

    async def send(self, message: Any) -> None:
        await super().send(message)
        if message["type"] == "websocket.close" and self.close_timer is not None:
            self.close_timer.cancel()
            self.close_timer = self.loop.call_later(self.close_timeout, self.transport.abort)


class ViewServer(uvicorn.Server):
    """A uvicorn server that keeps the signal that stopped it (signal_number)
    instead of raising it again once stopped."""

    signal_number: int | None = None

    @contextlib.contextmanager
    def capture_signals(self) -> Iterator[None]:
        if threading.current_thread() is not threading.main_thread():
            yield
            return
        previous = {number: signal.signal(number, self.handle_exit) for number in SIGNALS}
        try:
            yield
        finally:
            for number, handler in previous.items():
                signal.signal(number, handler)

    def handle_exit(self, sig: int, frame: types.FrameType | None) -> None:
        if self.signal_number is None:
            self.signal_number = sig
        super().handle_exit(sig, frame)
