"""The chip's time rules, seen through the real libftdi and libusb calls: each
case gives the libusb result, the bytes and the time. A rule's time is read
on the chip's own clock (when each packet went out, when the latency timer
started) or counted from the event that starts it, so a busy machine that
delays the host changes nothing; bounds the host's own speed decides are
loose on purpose: the machines running these are shared."""

import collections
import itertools
import time

import pytest

import virtual_device as vd
from documented import PIXELS
from ftdi_client import STATUS, data, packets
from ftdi_ctypes import LIBUSB_ERROR_TIMEOUT, TRANSFER_CANCELLED, TRANSFER_COMPLETED, TRANSFER_TIMED_OUT
from wire import ANSWER_SIZE, READ_ROWS, SET_TIMER, START, answer, chunked_size

SLACK = 0.15  # seconds a shared machine may add to any wait
TICK = 1e-5  # the chip's clock dates packets to the nanosecond; this covers rounding


def timed(action):
    began = time.monotonic()
    result = action()
    return time.monotonic() - began, result


def test_fast_timing_never_waits(device, host):
    seconds, _ = timed(lambda: [host.raw_read(4096) for _ in range(50)])
    assert seconds < 50 * 0.016 / 2


@pytest.mark.parametrize(
    "latency_ms, parts, length, expected, sent_by",
    [
        # Nothing pending: a status-only packet each latency period.
        (16, [], 4096, STATUS, ["timer"]),
        (40, [], 4096, STATUS, ["timer"]),
        # 510 data bytes make a full packet, which goes out at once.
        (16, [(0, data(510))], 512, STATUS + data(510), ["full"]),
        # A partial packet waits for the timer.
        (16, [(0, data(10))], 4096, STATUS + data(10), ["timer"]),
        # A full packet at once, then the rest once the timer it restarted expires.
        (16, [(0, data(600))], 4096, STATUS + data(510) + STATUS + data(90, 510), ["full", "timer"]),
        # A trickle does not hold the packet back past the timer.
        (16, [(0.004, b"ab"), (0.012, b"cd"), (0.020, b"ef")], 4096, STATUS + b"abcd", ["timer"]),
        # Every packet restarts the timer: full packets 10 ms apart fill the buffer.
        (
            16,
            [(0.010 * (i + 1), data(510, i)) for i in range(4)],
            2048,
            b"".join(STATUS + data(510, i) for i in range(4)),
            ["full"] * 4,
        ),
    ],
    ids=["idle", "idle-40ms", "full-packet", "partial", "full-then-partial", "trickle", "paced-full-packets"],
)
def test_latency_timer(chip, link, latency_ms, parts, length, expected, sent_by):
    """Each packet goes out either full, as soon as its last byte is in, or
    when the timer that the packet before it started expires."""
    link.restart_latency_timer(latency_ms)
    started = chip.latency_timer_start
    chip.schedule_bytes(parts, start=started)
    chip.record_packets()
    assert link.raw_read(length) == (0, expected)
    previous = started
    arrivals = iter(started + delay for delay, _ in parts)
    for packet, cause in zip(chip.packets(), sent_by, strict=True):
        if cause == "timer":
            assert packet.sent - previous == pytest.approx(latency_ms / 1000, abs=TICK)
        else:
            assert previous < packet.sent < previous + latency_ms / 1000
            assert packet.sent >= next(arrivals)
        previous = packet.sent


def test_a_late_answer_comes_as_a_run_of_empty_reads(chip, link):
    link.restart_latency_timer(16)
    started = chip.latency_timer_start
    chip.schedule_bytes([(0.100, b"late")], start=started)
    chip.record_packets()
    empty = 0
    while True:
        result, got = link.read(4)
        if result:
            break
        assert result == 0
        empty += 1
    assert got == b"late"
    # One status-only transfer per latency period, not one transfer held open:
    # never sooner than the timer, and the answer no sooner than it came.
    sent = [started] + [packet.sent for packet in chip.packets()]
    assert min(b - a for a, b in itertools.pairwise(sent)) >= 0.016 - TICK
    assert sent[-1] >= started + 0.1
    assert empty >= 3 and len(sent) - 1 == empty + 1


@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
@pytest.mark.parametrize(
    "pending, expected",
    [
        (b"", b""),
        # A partial packet waits for the timer, not for the host's timeout.
        (data(10), b""),
        # The full packets that went out are in the buffer of the failed transfer.
        (data(1100), STATUS + data(510) + STATUS + data(510, 510)),
    ],
    ids=["idle", "partial", "two-full-packets"],
)
def test_timeout_keeps_the_packets_that_arrived(chip, link, asynchronous, pending, expected):
    link.restart_latency_timer(250)
    chip.push_bytes(pending)
    read = link.raw_read_async if asynchronous else link.raw_read
    seconds, (result, raw) = timed(lambda: read(4096, timeout=50))
    assert (result, raw) == (TRANSFER_TIMED_OUT if asynchronous else LIBUSB_ERROR_TIMEOUT, expected)
    assert 0.045 <= seconds < 0.05 + SLACK
    # What did not go out is still in the chip.
    assert chip.pending() == len(pending) - (len(expected) - 2 * (len(expected) // 512))


def payload_of(raw):
    return b"".join(packet[2:] for packet in packets(raw, 512))


class HostAway:
    """What the host's thread does while its transfers are in flight; records
    when it comes back to the event loop."""

    def __init__(self, *steps):
        self.steps = steps
        self.back = None

    def __call__(self, cancel):
        for step in self.steps:
            cancel(0) if step == "cancel" else time.sleep(step)
        self.back = time.monotonic()


@pytest.mark.parametrize("in_flight", [1, 4])
def test_transfers_in_flight_fill_while_the_host_is_away(chip, link, in_flight):
    """The chip fills the transfers the host handed over one after the other,
    whether or not the host's thread is looking; only with none in flight does
    it hold the sensor off."""
    link.restart_latency_timer(255)  # a packet fills in 5.1 ms: all go out full
    chip.set_link_rate(100_000)
    payload = data(4 * 32 * 510)  # four transfers of 32 full packets: 0.65 s at 100 kB/s
    # From when the timer started, however late the host gets here.
    chip.schedule_bytes([(0, payload)], start=chip.latency_timer_start)
    away = HostAway(0.8)
    # Each transfer's timeout runs from its submission, so it must cover the
    # transfers queued before it.
    first = link.raw_reads_in_flight([32 * 512] * in_flight, timeout=2000, meanwhile=away)
    rest = [link.raw_read_async(32 * 512) for _ in range(4 - in_flight)]
    seconds = time.monotonic() - away.back
    assert [status for status, _ in first + rest] == [TRANSFER_COMPLETED] * 4
    assert b"".join(payload_of(raw) for _, raw in first + rest) == payload
    if in_flight == 4:
        assert seconds < SLACK
    else:
        held_off = len(payload) - 32 * 510 - 1024
        assert seconds >= 0.9 * held_off / 100_000


@pytest.mark.parametrize(
    "timeout_ms, away, status, kept",
    [
        (1000, HostAway(0.03, "cancel", 0.02), TRANSFER_CANCELLED, 2),
        # libusb handles a timeout inside its event calls: while the host is
        # away past it, the transfer still takes the packet that comes at 150 ms.
        (100, HostAway(0.2), TRANSFER_TIMED_OUT, 3),
    ],
    ids=["cancelled", "timed-out-while-away"],
)
def test_a_transfer_ended_early_keeps_the_packets_that_arrived(chip, link, timeout_ms, away, status, kept):
    link.restart_latency_timer(255)
    chip.push_bytes(data(1020))  # two full packets at once
    chip.schedule_bytes([(0.15, data(510, 1020))])
    [result] = link.raw_reads_in_flight([4096], timeout=timeout_ms, meanwhile=away)
    assert result == (status, b"".join(STATUS + data(510, 510 * i) for i in range(kept)))
    assert time.monotonic() - away.back < SLACK
    assert chip.pending() == 510 * (3 - kept)


def test_scheduled_reply_counts_from_the_command(chip, link):
    link.restart_latency_timer(2)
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


def test_waiting_costs_no_cpu(chip, link):
    link.restart_latency_timer(200)
    cpu = time.process_time()
    assert link.raw_read(4096) == (0, STATUS)
    assert time.process_time() - cpu < 0.05


def reopen(host):
    """Close and open again: libftdi's open resets the chip."""
    assert host.close() == 0
    host.open_sync_fifo()


@pytest.mark.parametrize("case", ["read", "pause-then-read", "reopen"])
def test_transmit_buffer_holds_the_sensor_off(chip, link, case):
    """1 KiB in the chip: a host that does not read holds the sensor off and
    loses nothing, a host that reads again gets the rest at the link rate, and
    the reset of an open drops what the chip held but not the sensor's backlog."""
    link.restart_latency_timer(2)
    chip.set_link_rate(1_000_000)
    payload = data(100_000)  # 0.1 s at 1 MB/s
    chip.push_bytes(payload)
    if case != "read":
        time.sleep(0.2)  # long enough to send it all, were the sensor not held off
    if case == "reopen":
        reopen(link)
        payload = payload[1024:]
    assert chip.pending() == len(payload)
    seconds, received = timed(lambda: link.read_exactly(len(payload)))
    assert received == payload
    assert 0.9 * (len(payload) - 1024) / 1e6 <= seconds < 0.1 + SLACK


@pytest.mark.parametrize("timing", ["fast", "realistic"])
def test_reset_drops_nothing_that_has_not_reached_the_chip(chip, link, timing):
    vd.set_timing(timing == "realistic")
    chip.schedule_bytes([(0.5, b"later")])
    reopen(link)
    assert chip.pending() == 5


@pytest.mark.parametrize(
    "word, rows, seconds",
    [
        # The startup exposure: 100 us per row, but the link needs 205 us.
        (1000, 500, 500 * 8216 / 40e6),
        (500 | 1 << 16, 200, 200 * 500e-6),  # 500 us per row
        (100 | 2 << 16, 50, 50 * 1e-3),  # 1 ms per row
    ],
    ids=["link-limited", "500us-rows", "1ms-rows"],
)
def test_rows_come_at_the_line_period(chip, link, word, rows, seconds):
    """On the chip's clock, from the answer's packet to the frame's last: never
    faster than the line period, and slower only by the time a host too busy
    to read made the full chip hold the sensor off."""
    link.restart_latency_timer(2)
    assert link.transact(SET_TIMER, word)[:4] == b"#ANS"
    chip.set_pattern(0)
    chip.clear_logs()
    chip.record_packets()
    assert link.read_rows(rows) == pattern_bytes(rows * 4102)
    sent = [packet.sent for packet in chip.packets() if packet.size > 2]
    held_off = chip.counters()["held_off_us"] / 1e6
    assert 0.9 * seconds <= sent[-1] - sent[0] <= seconds + held_off + 0.002 + TICK


def pattern_bytes(count):
    return vd.pattern_words(count).tobytes()


@pytest.mark.parametrize("send_immediate", [False, True], ids=["latency-timer", "send-immediate"])
@pytest.mark.parametrize("code, value", [(START, 0), (READ_ROWS, 1)], ids=["answer", "frame"])
def test_send_immediate_flushes_answers_and_frames(chip, link, send_immediate, code, value):
    """The reply's last packet, partial, goes out on the pulse, or else when
    the timer the packet before it started expires."""
    link.restart_latency_timer(250)
    started = chip.latency_timer_start
    chip.set_send_immediate(send_immediate)
    chip.record_packets()
    sequence = link.send(code, value)
    reply = link.read_exactly(ANSWER_SIZE + chunked_size(value * 2 * PIXELS))
    assert reply[:10] == answer(code, sequence)
    sent = [started] + [packet.sent for packet in chip.packets()]
    if send_immediate:
        assert sent[-1] - sent[-2] < 0.25
    else:
        assert sent[-1] - sent[-2] == pytest.approx(0.25, abs=TICK)


@pytest.mark.parametrize("packet_size", [64, 512], ids=["full-speed", "high-speed"])
def test_full_speed_carries_at_most_19_packets_a_frame(chip, ftdi, packet_size):
    """A full-speed bus carries at most 19 bulk packets of 64 bytes in each
    1 ms frame: 62 data bytes each, about 1.18 MB/s; high speed leaves the
    40 MB/s link the limit. One transfer of 76 packets, its data waiting in
    the chip, is filled on the chip's own clock alone: a busy host changes
    nothing."""
    chip.set_max_packet_size(packet_size)
    ftdi.open_sync_fifo()  # libftdi reads the packet size at open
    chip.record_packets()
    count = 4 * 19
    payload = data(count * (packet_size - 2))
    chip.push_bytes(payload)
    result, raw = ftdi.raw_read(count * packet_size)
    assert result == 0
    assert b"".join(packet[2:] for packet in packets(raw, packet_size)) == payload
    sent = [packet.sent_ns for packet in chip.packets() if packet.size > 2]
    per_frame = collections.Counter(ns // 1_000_000 for ns in sent)
    if packet_size == 64:
        assert max(per_frame.values()) == 19
    else:
        # 76 packets at 40 MB/s take under 1 ms: at least half share a frame.
        assert max(per_frame.values()) >= count // 2
