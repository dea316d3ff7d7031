"""Ctrl-C during an acquisition: the first asks to stop after the current read;
a second one interrupts the read itself, and never a write in progress."""

import contextlib
import signal
import types
from collections.abc import Iterator
from typing import Protocol


class Closable(Protocol):
    def close(self) -> None: ...


class StopRequest:
    def __init__(self) -> None:
        self.requested = False
        self._reading = False
        self._previous = signal.signal(signal.SIGINT, self._handle)

    def _handle(self, signum: int, frame: types.FrameType | None) -> None:
        already = self.requested
        self.requested = True
        if already and self._reading:
            raise KeyboardInterrupt

    @contextlib.contextmanager
    def reading(self) -> Iterator[None]:
        """The span in which a second Ctrl-C raises KeyboardInterrupt: the read
        from the device, which the module lets a signal end."""
        self._reading = True
        try:
            yield
        finally:
            self._reading = False

    def restore(self) -> None:
        signal.signal(signal.SIGINT, self._previous)


def end(stop: StopRequest, device: Closable, failure: BaseException | None) -> BaseException | None:
    """Give Ctrl-C back and close the device; the first failure is the one to report."""
    stop.restore()
    try:
        device.close()
    except RuntimeError as error:
        return failure or error
    return failure
