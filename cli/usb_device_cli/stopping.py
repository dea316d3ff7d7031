"""Ctrl-C, SIGTERM or SIGHUP during an acquisition: the first asks to stop
after the current read; a second one interrupts the read itself, and never a
write in progress. A closed terminal, `timeout`, systemd and batch schedulers
end a program with SIGHUP or SIGTERM: they end an acquisition as Ctrl-C does."""

import contextlib
import signal
import types
from collections.abc import Iterator
from typing import Protocol

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Closable(Protocol):
    def close(self) -> None: ...


class StopRequest:
    def __init__(self) -> None:
        self.signal: int | None = None  # the first that asked to stop
        self._reading = False
        self._previous = {number: signal.signal(number, self._handle) for number in SIGNALS}

    @property
    def requested(self) -> bool:
        return self.signal is not None

    @requested.setter
    def requested(self, value: bool) -> None:
        if value and self.signal is None:
            self.signal = signal.SIGINT
        elif not value:
            self.signal = None

    @property
    def exit_status(self) -> int:
        """What a shell expects of a program a signal ended: 128 + its number."""
        return 128 + int(self.signal or signal.SIGINT)

    def _handle(self, signum: int, frame: types.FrameType | None) -> None:
        already = self.requested
        if not already:
            self.signal = signum
        if already and self._reading:
            raise KeyboardInterrupt

    @contextlib.contextmanager
    def reading(self) -> Iterator[None]:
        """The span in which a second signal raises KeyboardInterrupt: the read
        from the device, which the module lets a signal end."""
        self._reading = True
        try:
            yield
        finally:
            self._reading = False

    def restore(self) -> None:
        for number, previous in self._previous.items():
            signal.signal(number, previous)


def end(stop: StopRequest, device: Closable, failure: BaseException | None) -> BaseException | None:
    """Give the signals back and close the device; the first failure is the one to report."""
    stop.restore()
    try:
        device.close()
    except RuntimeError as error:
        return failure or error
    return failure
