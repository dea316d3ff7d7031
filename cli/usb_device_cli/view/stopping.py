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

import uvicorn
from uvicorn.protocols.websockets.websockets_sansio_impl import WebSocketsSansIOProtocol

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class PageProtocol(WebSocketsSansIOProtocol):
    """uvicorn's WebSocket protocol, whose connection ends when the server
    stops, once its close frame is written, without waiting for the page."""

    def shutdown(self) -> None:
        super().shutdown()
        self.transport.abort()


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
