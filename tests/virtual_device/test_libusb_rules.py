"""libusb's own rules, as libusb 1.0.26 keeps them on Linux, through the
library's libusb calls on libftdi's handle: event calls that wait no longer
than asked and end on a signal, cancels that come back late or never, a
handle closed with transfers in flight, callbacks inside synchronous calls,
and what an unplug does to transfers in flight."""

import contextlib
import signal
import threading
import time

import pytest

import virtual_device as vd
from ftdi_client import STATUS, data
from ftdi_ctypes import (
    LIBUSB_ERROR_INTERRUPTED,
    LIBUSB_ERROR_IO,
    LIBUSB_ERROR_NO_DEVICE,
    LIBUSB_ERROR_NOT_FOUND,
    TRANSFER_CANCELLED,
    TRANSFER_ERROR,
    TRANSFER_NO_DEVICE,
)

SLACK = 0.15  # seconds a shared machine may add to any wait


@contextlib.contextmanager
def signal_after(seconds):
    """A signal with a Python handler reaches this thread `seconds` from now
    (none if None), as Ctrl-C would."""
    if seconds is None:
        yield
        return
    target = threading.get_ident()
    previous = signal.signal(signal.SIGUSR1, lambda number, frame: None)
    timer = threading.Timer(seconds, signal.pthread_kill, (target, signal.SIGUSR1))
    timer.start()
    try:
        yield
    finally:
        timer.join()
        signal.signal(signal.SIGUSR1, previous)


def give_back(link, read, within=5.0):
    """Runs the host's event loop until the transfer is back or `within` seconds passed."""
    began = time.monotonic()
    while not read.ended and time.monotonic() - began < within:
        assert link.handle_events(0.01) in (0, LIBUSB_ERROR_INTERRUPTED)
    return read.ended


@pytest.mark.parametrize(
    "wait_s, signal_at_s, ends, result",
    [
        # The transfer ends long after the wait: the call returns when its wait is over.
        (0.01, None, False, 0),
        # libftdi's ftdi_transfer_data_done polls with no wait at all.
        (0, None, False, 0),
        # A signal whose handler runs during the wait ends the call.
        (5, 0.05, False, LIBUSB_ERROR_INTERRUPTED),
        # The transfer ends during the wait: the call returns with its callback done.
        (5, None, True, 0),
    ],
    ids=["wait-over", "no-wait", "signal", "transfer-ends"],
)
def test_an_event_call_waits_no_longer_than_asked(chip, link, wait_s, signal_at_s, ends, result):
    link.restart_latency_timer(20)
    if not ends:
        chip.inject(vd.Fault.STALL)  # nothing until its 60 s timeout
    read = link.submit_raw_read(4096, timeout=60_000)
    try:
        with signal_after(signal_at_s):
            began = time.monotonic()
            assert link.handle_events(wait_s) == result
            waited = time.monotonic() - began
        assert read.ended is ends
        if ends:
            assert read.data == STATUS
        else:
            assert waited < wait_s + SLACK if wait_s < 5 else waited < 5
    finally:
        read.cancel()
        give_back(link, read)
        read.free()


@pytest.mark.parametrize(
    "fault, arg, back_after_s",
    [
        (None, None, 0),
        (vd.Fault.SLOW_CANCEL, 200, 0.2),
        # A transfer whose cancel never completes (a device gone astray).
        (vd.Fault.LOST_CANCEL, None, None),
    ],
    ids=["prompt", "slow", "lost"],
)
def test_a_cancel_returns_at_once_and_its_transfer_comes_back_later_or_never(chip, link, fault, arg, back_after_s):
    link.restart_latency_timer(255)
    chip.push_bytes(data(1100))  # two full packets at once, the rest waits for the timer
    read = link.submit_raw_read(4096, timeout=5000)
    try:
        assert link.handle_events(0.02) == 0 and not read.ended
        if fault is not None:
            chip.inject(fault, arg=arg)
        cancelled = time.monotonic()
        assert read.cancel() == 0
        assert time.monotonic() - cancelled < SLACK
        assert read.cancel() == LIBUSB_ERROR_NOT_FOUND  # one cancel per transfer
        assert not read.ended  # callbacks come from event calls only
        back = give_back(link, read, within=0.6)
        if back_after_s is None:
            assert not back
            return
        assert back and time.monotonic() - cancelled >= back_after_s
        assert (read.status, read.data) == (TRANSFER_CANCELLED, STATUS + data(510) + STATUS + data(510, 510))
    finally:
        if read.ended:
            read.free()
        else:
            link.close()  # as libusb does, the handle's transfers are dropped
            read.free()
    assert chip.pending() == 80


@pytest.mark.parametrize("cancelled", [False, True], ids=["in-flight", "cancel-lost"])
def test_closing_a_handle_drops_its_transfers_in_flight(chip, link, ftdi, cancelled):
    """libusb_close unlinks a handle's transfers still in flight and clears
    their handle; their callbacks never come, and the device opens again."""
    link.restart_latency_timer(50)
    if cancelled:
        chip.inject(vd.Fault.LOST_CANCEL)
    reads = [link.submit_raw_read(4096, timeout=5000) for _ in range(3)]
    try:
        assert link.handle_events(0.005) == 0
        if cancelled:
            assert [read.cancel() for read in reads] == [0, 0, 0]
        assert link.close() == 0
        assert all(read.handle is None and not read.ended for read in reads)
        assert link.handle_events(0.1) == 0
        assert not any(read.ended for read in reads)
    finally:
        for read in reads:
            read.free()
    ftdi.open_sync_fifo()
    chip.push_bytes(b"after")
    assert ftdi.read_exactly(5) == b"after"


@pytest.mark.parametrize(
    "call",
    [
        lambda host: host.write(b"#CM"),  # bulk OUT
        lambda host: host.set_latency(20),  # control
        lambda host: host.raw_read(4096),  # bulk IN
    ],
    ids=["bulk-out", "control", "bulk-in"],
)
def test_callbacks_of_transfers_in_flight_run_inside_synchronous_calls(chip, link, call):
    """libusb's synchronous calls run the event loop while they wait, so an
    asynchronous transfer that ended meanwhile is given back inside them."""
    link.restart_latency_timer(2)
    chip.push_bytes(data(100))
    read = link.submit_raw_read(4096)
    try:
        time.sleep(0.05)  # it ended on the bus; no one looked
        assert not read.ended
        call(link)
        assert read.ended and read.data == STATUS + data(100)
    finally:
        give_back(link, read)
        read.free()


@pytest.mark.parametrize(
    "status, synchronous",
    [(TRANSFER_NO_DEVICE, LIBUSB_ERROR_NO_DEVICE), (TRANSFER_ERROR, LIBUSB_ERROR_IO)],
    ids=["no-device", "error"],
)
def test_an_unplug_ends_every_transfer_in_flight_with_the_host_controller_s_status(chip, link, status, synchronous):
    """Linux ends transfers in flight on an unplug with NO_DEVICE or ERROR,
    as the host controller reports the URB; a synchronous read returns the
    matching error."""
    link.restart_latency_timer(50)
    chip.inject(vd.Fault.UNPLUG, nth=2, arg=status)
    chip.push_bytes(data(10))
    reads = [link.submit_raw_read(4096) for _ in range(3)]
    try:
        for read in reads:
            assert give_back(link, read)
        assert [read.status for read in reads] == [0, status, status]
        assert reads[0].data == STATUS + data(10)
    finally:
        for read in reads:
            read.free()
    assert not chip.plugged
    chip_again = vd.plug()
    link.close()
    link.open_sync_fifo()
    chip_again.inject(vd.Fault.UNPLUG, arg=status)
    assert link.raw_read(4096)[0] == synchronous


def test_a_cancel_after_an_unplug_finds_no_device(chip, link):
    link.restart_latency_timer(50)
    read = link.submit_raw_read(4096)
    try:
        chip.unplug()
        assert read.cancel() == LIBUSB_ERROR_NO_DEVICE
        assert give_back(link, read) and read.status == TRANSFER_NO_DEVICE
    finally:
        read.free()
