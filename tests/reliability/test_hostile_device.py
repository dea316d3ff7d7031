"""A hostile device: scripted answers and chunks with random tags, lengths and
bytes, cut anywhere across USB transfers, truncated, preceded by leftovers,
partly sent long after the deadline, with libusb errors, stalls and unplugging
at random points. Every call must give what the host model says is right for
those bytes: a frame holding exactly what was sent, or the documented
exception, in bounded time."""

import collections
import functools
import gc
import itertools
import time

import numpy as np
import pytest
from hypothesis import event, example, given, settings
from hypothesis import strategies as st

import usb_device
import virtual_device as vd
from documented import (
    BAD_ANSWER,
    BAD_CHUNK,
    BITMODE_FAILED,
    CLOSE_FAILED,
    EXPOSURE_TOO_BIG,
    LONG_CHUNK,
    NOT_OPENED,
    PIXELS,
    PRODUCT_ID,
    READ_ERROR,
    TIMEOUT,
    USB_TIMEOUT_S,
    VENDOR_ID,
    WRITE_ERROR,
)
from host_model import ROW_BYTES, Failure, Host
from virtual_device import Fault
from wire import ANSWER_SIZE, ANY_ANSWER, chunk, chunk_header, chunks, frame_arrays

MARGIN_S = 1.0  # scheduling on a shared machine, sanitizer builds
# The late part of a reply comes this long after its command: far beyond a
# read's deadline (60-100 ms) plus one USB transfer, with room for a loaded
# machine, so which read its bytes belong to never depends on a race.
LATE_S = 0.7


def weighted(**weights):
    """One of the keys, each as often as its weight."""
    return st.sampled_from([key for key, weight in weights.items() for _ in range(weight)])


def device_bytes(seed, size):
    """Random bytes rich in the words around the clip point (0x7FFF) and sign flip."""
    rng = np.random.default_rng(seed)
    edges = rng.choice(np.array([0x00, 0x7F, 0x80, 0xFF], dtype=np.uint8), size)
    return np.where(rng.random(size) < 0.5, edges, rng.integers(0, 256, size, dtype=np.uint8)).tobytes()


class Payload(collections.namedtuple("Payload", "length seed")):
    """Random bytes, kept as their length and seed so a failing example reads short."""

    def __bytes__(self):
        return device_bytes(self.seed, self.length)


class Reply(collections.namedtuple("Reply", "parts cut late", defaults=[None])):
    """What the device sends: its parts, cut short after cut bytes unless cut
    is None; from byte late on (unless None) it comes LATE_S after the command."""

    def __bytes__(self):
        data = b"".join(bytes(part) for part in self.parts)
        return data if self.cut is None else data[: self.cut]

    def split(self):
        """The prompt bytes and the late ones."""
        data = bytes(self)
        return data[: self.late], data[self.late :]


def payloads(length):
    return st.builds(Payload, st.just(length), st.integers(0, 2**32 - 1))


@st.composite
def tags(draw, good, bad):
    """good, or when bad a wrong tag: a near miss or any four bytes."""
    if not bad:
        return good
    if draw(st.booleans()):
        return draw(st.sampled_from([good[:3] + b"Z", good.lower(), b"#ANS" if good == b"#DAT" else b"#DAT"]))
    return draw(st.binary(min_size=4, max_size=4).filter(lambda tag: tag != good))


def sometimes_bad(draw):
    return draw(weighted(good=3, bad=2)) == "bad"


@st.composite
def answers(draw, bad=None):
    bad = sometimes_bad(draw) if bad is None else bad
    return draw(tags(b"#ANS", bad)) + draw(st.binary(min_size=ANSWER_SIZE - 4, max_size=ANSWER_SIZE - 4))


LENGTHS = dict(
    rest=lambda draw, rest: rest,
    part=lambda draw, rest: draw(st.integers(1, rest)),
    empty=lambda draw, rest: 0,
    one_more=lambda draw, rest: min(rest + 1, 65535),
    beyond=lambda draw, rest: draw(st.integers(min(rest + 1, 65535), 65535)),
    largest=lambda draw, rest: 65535,
)


@st.composite
def frame_chunks(draw, total, mode):
    """ "#DAT" chunks for a frame of total bytes, each header followed by its
    payload. Calm chunks have lengths of 0 and of part or all of the rest and
    complete the frame; mode "chunk_tag" spoils one chunk's tag, "chunk_length"
    one chunk's length (one byte more than the rest, anything beyond, 65535);
    in "chaos" any chunk may have any of these, and the frame may stop short."""
    if mode == "chaos":
        kinds = draw(st.lists(weighted(rest=4, part=4, empty=1, one_more=1, beyond=1, largest=1), max_size=5))
        if draw(st.booleans()):
            kinds.append("rest")
    else:
        kinds = draw(st.lists(weighted(part=6, empty=1), max_size=4)) + ["rest"]
    spoiled = draw(st.integers(0, len(kinds) - 1)) if kinds else None
    parts, sent = [], 0
    for index, kind in enumerate(kinds):
        rest = max(total - sent, 0)
        if mode != "chaos" and rest == 0:
            break
        if kind == "part" and rest == 0:
            kind = "one_more"
        if mode == "chunk_length" and index == spoiled:
            kind = draw(weighted(one_more=2, beyond=1, largest=1))
        length = LENGTHS[kind](draw, rest)
        bad = sometimes_bad(draw) if mode == "chaos" else mode == "chunk_tag" and index == spoiled
        parts += [chunk_header(length, draw(tags(b"#DAT", bad))), draw(payloads(length))]
        sent += length
    return parts


@st.composite
def replies(draw, rows=None):
    """The whole reply to one command: an answer and, for a frame, its chunks;
    most often as the firmware would send them, else with one thing wrong (the
    answer's tag, a chunk's tag or length, cut short with silence after, stray
    bytes after, the bytes from anywhere on late), or anything wrong at once.
    Late replies are rare: each makes the session wait for its bytes."""
    mode = draw(weighted(calm=6, answer_tag=1, chunk_tag=2, chunk_length=2, cut=2, extra=1, late=1, chaos=1))
    parts = [draw(answers(bad=None if mode == "chaos" else mode == "answer_tag"))]
    if rows is not None:
        parts += draw(frame_chunks(rows * ROW_BYTES, mode))
    ending = draw(weighted(whole=2, cut=2, extra=1)) if mode == "chaos" else mode
    if ending == "extra":
        parts += draw(strays())
    size = sum(len(part) if isinstance(part, bytes) else part.length for part in parts)
    cut = draw(st.integers(0, size - 1)) if ending == "cut" else None
    sent = size if cut is None else cut
    late = mode == "late" or mode == "chaos" and draw(weighted(prompt=7, late=1)) == "late"
    return Reply(parts, cut, draw(st.integers(0, sent - 1)) if late and sent else None)


def strays():
    """Bytes left over from an earlier exchange: junk, an answer, a chunk."""
    return st.one_of(
        st.binary(min_size=1, max_size=24).map(lambda junk: [junk]),
        answers().map(lambda answer: [answer]),
        st.integers(0, 300).flatmap(
            lambda length: st.tuples(st.just(chunk_header(length)), payloads(length)).map(list)
        ),
    )


@st.composite
def calls(draw):
    kind = draw(weighted(frame=6, timer=2, close=1, burst=1))
    if kind == "frame":
        rows = draw(st.integers(0, 3))
        return ("frame", rows, draw(replies(rows)))
    if kind == "timer":
        value = draw(st.integers(0, 102399) | st.integers(102400, 2**64 - 1))
        return ("timer", value, draw(replies()))
    if kind == "burst":
        return ("burst", Reply(draw(strays()), None))
    return ("close",)


@st.composite
def sessions(draw):
    limits = draw(st.lists(st.integers(1, 700), max_size=3))
    if limits:
        # An unlimited transfer among the small ones keeps a frame to a few
        # dozen transfers, well inside the deadline even on a sanitizer build.
        limits.insert(draw(st.integers(0, len(limits))), 0)
    # Stalls are few: each blocks for the whole USB timeout.
    fault = draw(weighted(none=30, read_error=9, unplug=9, write_error=12, release_error=3, stall=1))
    return dict(
        # Deadlines a busy machine's scheduler cannot outlast: a host thread
        # kept from running past its deadline rightly fails the read.
        timeout_ms=draw(st.sampled_from([60, 80, 100])),
        limits=limits,
        opening=draw(weighted(ok=30, no_such_device=1, open_error=1, claim_error=1, control_error=1)),
        control_nth=draw(st.integers(1, 3)),
        fault=fault,
        # Counted in commands for a write error (mostly the calls' commands,
        # after the three of start-up), in bulk-IN transfers for the read faults.
        nth=draw(st.sampled_from([1, 2, 3] + [4, 5, 6] * 3) if fault == "write_error" else st.integers(1, 16)),
        startup=draw(
            st.lists(
                weighted(good=8, scripted=1).flatmap(
                    lambda kind: replies() if kind == "scripted" else st.just(Reply([ANY_ANSWER], None))
                ),
                min_size=3,
                max_size=3,
            )
        ),
        calls=draw(st.lists(calls(), min_size=2, max_size=6)),
    )


READ_FAULTS = {"read_error": Fault.READ_ERROR, "stall": Fault.STALL, "unplug": Fault.UNPLUG}
DOCUMENTED = {TIMEOUT, READ_ERROR, WRITE_ERROR, BAD_ANSWER, BAD_CHUNK, LONG_CHUNK, CLOSE_FAILED, EXPOSURE_TOO_BIG}


class Session:
    """One scripted session: a plugged device, the model beside it, and the
    check of every call against the model."""

    def __init__(self, plan):
        self.plan = plan
        vd.reset()
        self.device = vd.plug(VENDOR_ID, PRODUCT_ID)
        self.device.set_transfer_limits(plan["limits"])
        fault, nth = plan["fault"], plan["nth"]
        self.host = Host(
            write_fault_nth=nth if fault == "write_error" else None, release_fault=fault == "release_error"
        )
        if fault == "write_error":
            self.device.inject(Fault.WRITE_ERROR, nth=nth)
        if fault == "release_error":
            self.device.inject(Fault.RELEASE_ERROR, nth=1)
        # The one read fault fires on the nth bulk-IN transfer from here on;
        # the counter says in which call that happened.
        self.read_fault_at = None
        if fault in READ_FAULTS:
            self.device.inject(READ_FAULTS[fault], nth=nth)
            self.read_fault_at = nth
        self.device.record_packets()  # what each transfer brought
        self.late_at = None  # when late bytes sent for the last call will all have come
        self.modelled = True  # the model follows the session

    def reply(self, reply):
        if reply.late is None:
            self.device.push_reply(bytes(reply))
            self.host.push_reply(bytes(reply))
            return
        prompt, late = reply.split()
        self.device.push_scheduled_reply([(0, prompt), (LATE_S, late)])
        self.host.push_reply(prompt, late)

    def burst(self, reply):
        data = bytes(reply)
        self.device.push_bytes(data)
        self.host.push_bytes(data)

    def check(self, call, model, describe):
        """Runs call and model side by side and asserts the same outcome;
        tells whether the read fault fired during the call."""
        if self.late_at is not None:
            time.sleep(max(self.late_at - time.monotonic(), 0))
            self.host.late_arrived()
            self.late_at = None
        if not self.modelled:
            return self.check_documented(call, describe)
        bulk_in_before = self.device.counters()["bulk_in_calls"]
        commands_before = len(self.device.commands())
        started = time.monotonic()
        try:
            actual = call()
        except Exception as error:  # every exception is compared below, none is let through unchecked
            actual = error
        ended = time.monotonic()
        elapsed = ended - started
        fault_at = self.read_fault_at
        fired = fault_at is not None and bulk_in_before < fault_at <= self.device.counters()["bulk_in_calls"]
        # close reads nothing: it cancels the transfers a failed call left in
        # flight, and what those meet is not the call's failure (an unplug is
        # still an unplug, which the close then meets).
        closing = model == self.host.close
        if fired:
            self.read_fault_at = None
            if closing:
                self.host.read_failed(self.brought_before(fault_at), unplugged=self.plan["fault"] == "unplug")
        faulted = fired and not closing
        # A fault met before any command of the call reached the device met the
        # settle (or the open's look at the link): the model decides the outcome.
        in_settle = faulted and len(self.device.commands()) == commands_before
        if in_settle:
            self.host.settle_fault = "unplug" if self.plan["fault"] == "unplug" else "read"
        try:
            result, failure = model(), None
        except Failure as raised:
            result, failure = None, raised.expected
        assert self.host.settle_fault is None, f"{describe}: the module settled where the model did not"
        if self.host.late_pending:
            # Every command of the call reached the device before the call
            # ended; the link then carries the late bytes in well under 10 ms.
            self.late_at = ended + LATE_S + 0.01
        as_without_fault = (
            (type(actual), str(actual)) == failure if failure is not None else not isinstance(actual, BaseException)
        )
        if faulted and not in_settle and as_without_fault:
            # The chip gave the faulted transfer its turn during the call (it
            # runs ahead of the host, as a host controller does), but the
            # module was through (or failed) on bytes it already had before it
            # looked at that transfer. Later calls meet it or not as their
            # reads go, which the model does not follow: they are held to
            # documented outcomes.
            self.modelled = False
            event("read fault left to a later call")
        elif faulted and not in_settle:
            failure = READ_ERROR
            self.host.read_failed(self.brought_before(fault_at), unplugged=self.plan["fault"] == "unplug")

        cause = f" ({self.plan['fault']})" if faulted else ""
        cause += " (late bytes on the way)" if self.late_at is not None else ""
        event(f"{describe.split()[-1]}: {failure[1] if failure else 'ok'}{cause}")
        if failure is not None:
            assert isinstance(actual, BaseException), f"{describe}: expected {failure}, got {actual!r}"
            assert (type(actual), str(actual)) == failure, describe
        elif result is None:
            assert actual is None, f"{describe}: expected None, got {actual!r}"
        else:
            check_frame(actual, *result)

        deadline = self.plan["timeout_ms"] / 1000
        stalled = faulted and self.plan["fault"] == "stall"
        assert elapsed < deadline + stalled * USB_TIMEOUT_S + MARGIN_S, f"{describe} took {elapsed:.3f} s"
        if failure == TIMEOUT:
            assert elapsed >= deadline, f"{describe} gave up after {elapsed:.3f} s"
        return faulted

    def brought_before(self, transfer):
        """The data bytes the bulk-IN transfers before `transfer` brought."""
        return sum(packet.size - 2 for packet in self.device.packets() if packet.transfer < transfer)

    def check_documented(self, call, describe):
        """A call the model no longer follows: a frame or a documented
        failure, within the deadline and one stalled USB transfer."""
        started = time.monotonic()
        try:
            actual = call()
        except Exception as error:  # compared below with every documented failure
            actual = error
        elapsed = time.monotonic() - started
        if isinstance(actual, BaseException):
            assert (type(actual), str(actual)) in DOCUMENTED, f"{describe}: {actual!r}"
        deadline = self.plan["timeout_ms"] / 1000
        assert elapsed < deadline + USB_TIMEOUT_S + MARGIN_S, f"{describe} took {elapsed:.3f} s"
        return False


def check_frame(frame, samples, clipped):
    assert type(frame) is usb_device.Frame
    rows = samples.shape[0]
    for array, dtype in ((frame.samples, np.int32), (frame.clipped, np.uint8)):
        assert array.dtype == dtype and array.shape == (rows, PIXELS)
    np.testing.assert_array_equal(frame.samples, samples)
    np.testing.assert_array_equal(frame.clipped, clipped)
    np.testing.assert_array_equal(frame.clipped == 1, frame.samples == 65535)


def open_sensor(session):
    """Constructs the UsbDevice as planned; None if construction must fail."""
    plan, device, host = session.plan, session.device, session.host
    opening = plan["opening"]
    if opening == "ok":
        for data in plan["startup"]:
            session.reply(data)
        opened = []
        faulted = session.check(
            lambda: opened.append(usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, plan["timeout_ms"])),
            host.construct,
            "constructor",
        )
        if faulted:
            # The model cannot tell which of the three start-up commands met
            # the fault (if any did: it may have met the look at the link
            # before them): the device's log says how far the host got.
            received = [tuple(command) for command in device.commands()]
            assert received == host.received[: len(received)]
            host.received = received
        if not opened:
            # A failed constructor destroys its link, whatever failed.
            host.link_open = host.opened = False
            return None
        return opened[0]

    product = PRODUCT_ID + 1 if opening == "no_such_device" else PRODUCT_ID
    if opening == "open_error":
        device.inject(Fault.OPEN_ERROR)
    elif opening == "claim_error":
        device.inject(Fault.CLAIM_ERROR)
    elif opening == "control_error":
        # libftdi's open makes two control requests; the third sets the bit mode.
        device.inject(Fault.CONTROL_ERROR, nth=plan["control_nth"])

    def refused():
        raise Failure(BITMODE_FAILED if opening == "control_error" and plan["control_nth"] == 3 else NOT_OPENED)

    session.check(lambda: usb_device.UsbDevice(VENDOR_ID, product, plan["timeout_ms"]), refused, "constructor")
    assert device.commands() == []
    return None


@given(sessions())
def test_every_call_gives_the_right_outcome_for_what_the_device_sent(plan):
    session = Session(plan)
    device, host = session.device, session.host
    sensor = open_sensor(session)
    if sensor is not None:
        for index, call in enumerate(plan["calls"]):
            describe = f"call {index} {call[0]}"
            if call[0] == "burst":
                session.burst(call[1])
            elif call[0] == "close":
                session.check(sensor.close, host.close, describe)
            elif call[0] == "timer":
                session.reply(call[2])
                session.check(
                    functools.partial(sensor.set_timer, call[1]), functools.partial(host.set_timer, call[1]), describe
                )
            else:
                session.reply(call[2])
                session.check(
                    functools.partial(sensor.read_frame, call[1]), functools.partial(host.read_frame, call[1]), describe
                )
            assert sensor.is_opened is host.opened or not session.modelled, describe
            assert sensor.get_pixel_count() == PIXELS

    if session.modelled:
        assert [tuple(command) for command in device.commands()] == host.received
    del sensor
    counters = device.counters()
    if counters["opens"] != counters["closes"]:
        # A reference cycle may still hold the device. Collecting only then keeps
        # long runs fast: a full collection's cost grows with hypothesis's heap.
        gc.collect()
        counters = device.counters()
    assert counters["opens"] == counters["closes"] and counters["claims"] == counters["releases"]


@settings(max_examples=max(settings.default.max_examples // 100, 10))
# Always at least two frames long enough for non-temporal stores, one
# of them with a count of words that is no multiple of any vector width.
@example(rows=2600, seed=1, sizes=[65535], limits=[])
@example(rows=2047, seed=2, sizes=[3, 4095], limits=[700, 0])
@given(
    rows=st.integers(0, 2600),
    seed=st.integers(0, 2**32 - 1),
    sizes=st.lists(st.integers(1, 65535), min_size=1, max_size=4),
    limits=st.lists(st.sampled_from([0, 700, 4001, 16384, 65000]), max_size=3),
)
def test_long_frames_hold_exactly_what_was_sent(rows, seed, sizes, limits):
    # Long frames take the module's other paths (pooled mappings, non-temporal
    # stores from a megabyte of array on): up to 2,600 rows, 21 MB of random
    # words, cut anywhere.
    vd.reset()
    device = vd.plug(VENDOR_ID, PRODUCT_ID)
    device.set_transfer_limits(limits)
    sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, 1000)
    data = device_bytes(seed, rows * ROW_BYTES)
    device.push_reply(ANY_ANSWER + chunks(data, sizes))
    check_frame(sensor.read_frame(rows), *frame_arrays(data, rows))
    assert device.pending() == 0


def test_model_reads_a_frame_split_over_chunks():
    # The model itself, on a case worked by hand: two rows in three chunks.
    host = Host()
    host.link_open = True
    words = np.arange(2 * PIXELS, dtype="<u2")
    words[5] = 0x7FFF
    data = words.tobytes()
    cuts = [0, 3, ROW_BYTES + 1, 2 * ROW_BYTES]
    body = b"".join(chunk(data[a:b]) for a, b in itertools.pairwise(cuts))
    host.push_reply(ANY_ANSWER + body + b"#ANS")
    samples, clipped = host.read_frame(2)
    assert samples[1, 0] == PIXELS ^ 0x8000 and samples[0, 5] == 65535
    assert np.flatnonzero(clipped).tolist() == [5]
    assert host.unread == b"#ANS"


def test_model_discards_what_a_failed_call_left_before_the_next_command():
    # A frame whose chunk header comes only in part: the failed read takes
    # that part and leaves the device out of step; the late bytes and stray
    # bytes sent after them are discarded before the next command, which gets
    # its own answer. A device in step reads stray bytes as its answer.
    host = Host()
    host.link_open = True
    host.push_reply(ANY_ANSWER + b"#DA", ANY_ANSWER)
    with pytest.raises(Failure) as failed:
        host.read_frame(1)
    assert failed.value.expected == TIMEOUT
    host.push_bytes(b"#AN")
    host.late_arrived()
    host.push_reply(ANY_ANSWER)
    host.set_timer(100)
    assert host.in_step and host.unread == b""
    host.push_bytes(b"#AN")
    host.push_reply(ANY_ANSWER)
    with pytest.raises(Failure) as failed:
        host.set_timer(100)
    assert failed.value.expected == BAD_ANSWER
