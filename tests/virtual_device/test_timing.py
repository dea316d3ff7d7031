"""The chip's time rules, seen through the real libftdi and libusb calls: each
case gives the libusb result, the bytes and the time. Bounds are loose on
purpose (a rule, not a benchmark): the machines running these are shared."""

import time

import pytest

import virtual_device as vd
from ftdi_client import START, answer

STATUS = b"\x32\x60"
LIBUSB_ERROR_TIMEOUT = -7
TRANSFER_COMPLETED, TRANSFER_TIMED_OUT = 0, 2
SLACK = 0.15  # seconds a shared machine may add to any wait


def timed(action):
    began = time.monotonic()
    result = action()
    return time.monotonic() - began, result


def data(count, start=0):
    return bytes((start + i) % 251 for i in range(count))


@pytest.fixture
def chip():
    """A device on the library's default timing, which is the chip's."""
    assert vd.is_realistic()
    return vd.plug()


@pytest.fixture
def link(chip, ftdi):
    return ftdi.open_sync_fifo()


def restart_latency_timer(host, latency_ms):
    """Sets the timer and lets a packet go out, so the timer starts now."""
    assert host.set_latency(latency_ms) == 0
    assert host.raw_read(4096) == (0, STATUS)


def test_fast_timing_never_waits(device, host):
    seconds, _ = timed(lambda: [host.raw_read(4096) for _ in range(50)])
    assert seconds < 50 * 0.016 / 2


@pytest.mark.parametrize("latency_ms, parts, length, expected, at", [
    # Nothing pending: a status-only packet each latency period.
    (16, [], 4096, STATUS, 0.016),
    (40, [], 4096, STATUS, 0.040),
    # 510 data bytes make a full packet, which goes out at once.
    (16, [(0, data(510))], 512, STATUS + data(510), 0),
    # A partial packet waits for the timer.
    (16, [(0, data(10))], 4096, STATUS + data(10), 0.016),
    # A full packet at once, then the rest once the timer it restarted expires.
    (16, [(0, data(600))], 4096, STATUS + data(510) + STATUS + data(90, 510), 0.016),
    # A trickle does not hold the packet back past the timer.
    (16, [(0.004, b"ab"), (0.012, b"cd"), (0.020, b"ef")], 4096, STATUS + b"abcd", 0.016),
    # Every packet restarts the timer: full packets 10 ms apart fill the buffer.
    (16, [(0.010 * (i + 1), data(510, i)) for i in range(4)], 2048,
     b"".join(STATUS + data(510, i) for i in range(4)), 0.040),
], ids=["idle", "idle-40ms", "full-packet", "partial", "full-then-partial", "trickle", "paced-full-packets"])
def test_latency_timer(chip, link, latency_ms, parts, length, expected, at):
    restart_latency_timer(link, latency_ms)
    chip.schedule_bytes(parts)
    seconds, reply = timed(lambda: link.raw_read(length))
    assert reply == (0, expected)
    assert at * 0.9 <= seconds < at + SLACK


def test_a_late_answer_comes_as_a_run_of_empty_reads(chip, link):
    restart_latency_timer(link, 16)
    chip.schedule_bytes([(0.100, b"late")])
    reads = []
    began = time.monotonic()
    while True:
        result, got = link.read(4)
        reads.append(time.monotonic())
        if result:
            break
        assert result == 0
    assert got == b"late"
    assert 0.1 <= reads[-1] - began < 0.1 + SLACK
    # One status-only transfer per latency period, not one transfer held open.
    assert len(reads) >= 4
    assert max(b - a for a, b in zip([began] + reads, reads)) < 0.016 + SLACK


@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
@pytest.mark.parametrize("pending, expected", [
    (b"", b""),
    # A partial packet waits for the timer, not for the host's timeout.
    (data(10), b""),
    # The full packets that went out are in the buffer of the failed transfer.
    (data(1100), STATUS + data(510) + STATUS + data(510, 510)),
], ids=["idle", "partial", "two-full-packets"])
def test_timeout_keeps_the_packets_that_arrived(chip, link, asynchronous, pending, expected):
    restart_latency_timer(link, 250)
    chip.push_bytes(pending)
    read = link.raw_read_async if asynchronous else link.raw_read
    seconds, (result, raw) = timed(lambda: read(4096, timeout=50))
    assert (result, raw) == (TRANSFER_TIMED_OUT if asynchronous else LIBUSB_ERROR_TIMEOUT, expected)
    assert 0.045 <= seconds < 0.05 + SLACK
    # What did not go out is still in the chip.
    assert chip.pending() == len(pending) - (len(expected) - 2 * (len(expected) // 512))


def test_scheduled_reply_counts_from_the_command(chip, link):
    restart_latency_timer(link, 2)
    reply = answer(START, 0)
    chip.push_scheduled_reply([(0.030, reply[:4]), (0.080, reply[4:])])
    time.sleep(0.1)  # the schedule waits for the command, not for this
    began = time.monotonic()
    link.send(START, 0)
    arrivals = []
    while sum(len(got) for _, got in arrivals) < len(reply):
        result, got = link.read(len(reply))
        assert result >= 0
        if got:
            arrivals.append((time.monotonic() - began, got))
    assert [got for _, got in arrivals] == [reply[:4], reply[4:]]
    assert 0.030 <= arrivals[0][0] < 0.030 + SLACK
    assert 0.080 <= arrivals[1][0] < 0.080 + SLACK
