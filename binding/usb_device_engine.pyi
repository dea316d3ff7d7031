"""A streaming engine for the line sensor: frames read one after the other on a
thread of the module's own, with the interpreter lock released, into a ring of
shared-memory slots that readers take at their own pace. docs/engine.md tells
the whole story; usb_device's errors and their texts are the engine's own.
"""

import types
from collections.abc import Iterator
from typing import Literal

import numpy
import numpy.typing

DEFAULT_BUFFER_BYTES: int

class StreamEvent:
    """Something that happened between frames, in its place among them."""

    @property
    def kind(self) -> Literal["opened", "failure", "gap", "stopped"]:
        """opened: the device was opened again after it was gone (reopen=True);
        failure: a command or frame failed (message: usb_device's text);
        gap: no slot was free and reading waited duration_ns for the readers;
        stopped: reading has ended (message says why); nothing follows."""
    @property
    def message(self) -> str: ...
    @property
    def frame(self) -> int:
        """The frame it happened in (failure), or the number of the next frame."""
    @property
    def utc_ns(self) -> int: ...
    @property
    def monotonic_ns(self) -> int: ...
    @property
    def duration_ns(self) -> int:
        """How long reading waited (gap); 0 otherwise."""

class StreamFrame:
    """A frame in its slot; it holds the slot until release() (or until it is
    garbage collected). Times are the host's, in ns: UTC since the epoch, or
    the monotonic clock of time.monotonic_ns()."""

    @property
    def number(self) -> int:
        """From 1, one per frame asked for: a failed frame uses up its number."""
    @property
    def slot(self) -> int: ...
    @property
    def offset(self) -> int:
        """Where the slot starts in Engine.memory_fd()'s file."""
    @property
    def rows(self) -> int: ...
    @property
    def exposure(self) -> int:
        """The timer value the sensor ran with."""
    @property
    def start_utc_ns(self) -> int:
        """The engine set out to read the frame."""
    @property
    def start_monotonic_ns(self) -> int: ...
    @property
    def command_monotonic_ns(self) -> int:
        """The frame's command had gone to the link."""
    @property
    def first_byte_monotonic_ns(self) -> int:
        """The reply's first bytes (its answer) had come in."""
    @property
    def end_monotonic_ns(self) -> int:
        """The frame's last byte had come in."""
    @property
    def end_utc_ns(self) -> int: ...
    @property
    def samples(self) -> numpy.typing.NDArray[numpy.uint16]:
        """Read-only (rows, pixels) view into the slot; its contents are the
        frame's until release(), after which the slot may be written again."""
    @property
    def released(self) -> bool: ...
    def release(self) -> None:
        """Give the slot back; a second call does nothing."""
    def __enter__(self) -> StreamFrame: ...
    def __exit__(self, *args: type[BaseException] | BaseException | types.TracebackType | None) -> None: ...

class Reader:
    """One consumer's view of the stream: the items published after it was made."""

    def next(self, timeout_s: float | None = None) -> StreamFrame | StreamEvent | None:
        """The next item, waiting up to timeout_s (None: until there is one, or
        the stream has finished); None on time-out or once finished. Waits with
        the interpreter lock released; a signal handler that raises (Ctrl-C)
        ends the wait with its exception within 20 ms."""
    @property
    def finished(self) -> bool:
        """Reading has stopped and every item has been taken."""
    @property
    def skipped(self) -> int:
        """Frames published since this reader was made that it never got."""
    def __iter__(self) -> Iterator[StreamFrame | StreamEvent]: ...
    def __next__(self) -> StreamFrame | StreamEvent: ...

class Engine:
    """Owns one device for the length of an acquisition."""

    def __init__(
        self,
        vendor: int,
        product: int,
        timeout_ms: int,
        rows: int = 100,
        exposure: int = 300,
        buffer_bytes: int = ...,
        reopen: bool = False,
        *,
        most_rows: int | None = None,
    ) -> None:
        """Make the ring (buffer_bytes of memory, taken now; at least two
        slots of most_rows rows each, most_rows defaulting to rows) and open
        the device as usb_device.UsbDevice(vendor, product, timeout_ms) does,
        raising its errors. reopen: when the device is gone, keep opening it
        again every 100 ms (an "opened" event), instead of stopping.
        ValueError for rows outside 1..most_rows; OverflowError "Exposure is
        to big" above 102399; OSError when the memory cannot be had."""
    @property
    def pixels(self) -> int: ...
    @property
    def slots(self) -> int: ...
    @property
    def slot_bytes(self) -> int: ...
    @property
    def most_rows(self) -> int: ...
    def memory_fd(self) -> int:
        """The ring's memory file (a memfd, closed on exec), for another process
        to map: slot i at offset i x slot_bytes. The engine owns it: never close
        it (os.dup it to keep it)."""
    def start(self) -> None:
        """Reading begins, or goes on after pause(); RuntimeError once stopped."""
    def pause(self) -> None:
        """Reading halts after the frame in hand; the device stays open."""
    def stop(self) -> None:
        """Reading ends (a frame in hand is abandoned) and the thread is joined."""
    def close(self) -> None:
        """stop(), the device closed before the readers' "stopped" event; also
        done when the Engine object goes."""
    def set_exposure(self, exposure: int) -> None:
        """Applied before the next frame; OverflowError above 102399."""
    def set_rows(self, rows: int) -> None:
        """Applied from the next frame on; ValueError outside 1..most_rows."""
    def statistics(self) -> dict[str, int]: ...
    def reader(self, lossless: bool = True) -> Reader:
        """lossless: every frame, each holding its slot until released (reading
        waits when no slot is free); False: the latest frame only."""
    def __enter__(self) -> Engine: ...
    def __exit__(self, *args: type[BaseException] | BaseException | types.TracebackType | None) -> None: ...
