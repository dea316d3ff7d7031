"""Bounds on the connections the view holds, which uvicorn leaves open: a
client that opens connections and never finishes a request would otherwise
hold each one for ever, until no other client gets in and the process runs
out of open files.

- At most MOST_CONNECTIONS at once. One past it closes the oldest connection
  whose request has not come whole, so a flood of half-sent requests never
  locks out a client that sends its request at once; when every connection is
  in use, the new one is closed.
- A request's line and headers must come whole within HEADER_DEADLINE_S.
- The soft limit of open files is raised to the hard one at start.
- Each of these, and running out of open files all the same, is said once, in
  one line, until the connections are back under their bound.
"""

import asyncio
import collections
import functools
import resource
import sys
from typing import Any

from uvicorn.protocols.http.h11_impl import H11Protocol

MOST_CONNECTIONS = 256
HEADER_DEADLINE_S = 10.0


def raise_open_files_limit() -> int:
    """Raises the soft limit of open files to the hard one; returns the limit in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        except (ValueError, OSError):
            return soft
    return hard


class Bounds:
    """The connections waiting for their request, oldest first, and what has been said."""

    def __init__(self) -> None:
        self.waiting: collections.OrderedDict[BoundedProtocol, None] = collections.OrderedDict()
        self._said = False

    def say_once(self, text: str) -> None:
        if not self._said:
            self._said = True
            print(f"usb-device view: {text}", file=sys.stderr, flush=True)

    def calm(self) -> None:
        self._said = False

    def loop_exception(self, loop: asyncio.AbstractEventLoop, context: dict[str, Any]) -> None:
        """The event loop's exception handler: out of open files, asyncio
        would log a traceback at every retry of accept()."""
        if context.get("message") == "socket.accept() out of system resource":
            self.say_once(f"out of open files ({context.get('exception')}): new connections wait until others close")
        else:
            loop.default_exception_handler(context)

    def protocol_factory(self) -> Any:
        """uvicorn's `http` setting: the protocol class, bound to these bounds."""
        return functools.partial(BoundedProtocol, bounds=self)


class BoundedProtocol(H11Protocol):
    """uvicorn's HTTP/1.1 protocol with the bounds above."""

    def __init__(self, *args: Any, bounds: Bounds, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self._bounds = bounds
        self._deadline: asyncio.TimerHandle | None = None
        # The scope of the last request answered: while it is self.scope, the next request has not come whole.
        self._answered: Any = None

    def connection_made(self, transport: asyncio.Transport) -> None:  # type: ignore[override]
        super().connection_made(transport)
        bounds = self._bounds
        if len(self.connections) > MOST_CONNECTIONS:
            bounds.say_once(
                f"more than {MOST_CONNECTIONS} connections at once: closing those that have not sent a request"
            )
            if not bounds.waiting:
                transport.abort()
                return
            oldest, _ = bounds.waiting.popitem(last=False)
            oldest.transport.abort()
        elif len(self.connections) < MOST_CONNECTIONS // 2:
            bounds.calm()
        self._wait_for_request()

    def handle_events(self) -> None:
        super().handle_events()
        if self.scope is not self._answered:
            self._stop_waiting()

    def on_response_complete(self) -> None:
        self._answered = self.scope
        super().on_response_complete()
        if not self.transport.is_closing() and self.scope is self._answered:
            # Kept alive: the next request has its deadline too.
            self._wait_for_request()

    def connection_lost(self, exc: Exception | None) -> None:
        self._stop_waiting()
        super().connection_lost(exc)

    def _wait_for_request(self) -> None:
        self._stop_waiting()
        self._bounds.waiting[self] = None
        self._deadline = self.loop.call_later(HEADER_DEADLINE_S, self._request_late)

    def _request_late(self) -> None:
        self._deadline = None
        if self.scope is self._answered:
            self._stop_waiting()
            self.transport.abort()

    def _stop_waiting(self) -> None:
        self._bounds.waiting.pop(self, None)
        if self._deadline is not None:
            self._deadline.cancel()
            self._deadline = None
