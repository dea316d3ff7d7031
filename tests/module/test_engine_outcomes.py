"""What the streaming engine's readers get, on the chip's time rules: a consumer
that keeps up, stalls or holds every slot; each device failure of the
back-in-step table; Ctrl-C and SIGTERM; an unplug, with and without reopening.
In every case the frames come in order, in step, with their times; failures,
gaps and the end come as events; and the device is closed at the end."""

import os
import signal
import threading
import time

import numpy as np
import pytest

import usb_device_engine as ue
import virtual_device as vd
from documented import PRODUCT_ID, READ_ERROR, VENDOR_ID
from test_back_in_step import FAILURES
from virtual_device import Fault
from wire import pattern_frame

ROWS = 3  # the rows the back-in-step table's failures are made for
# Its late parts come 250 ms after the command: within the failed frame's
# deadline plus the next one's settle, so they are drained, not read as the
# next frame's reply (the limit the module documents).
TIMEOUT_MS = 150
STALL_S = 0.3  # a consumer's pause, many frames long
# Bounds that only a fault reaches: a wait that was never interrupted, or a
# close that waited for the frame in hand (2 s at the slow link rate).
NEVER_S = 1.0
SLOW_LINK, SLOW_ROWS = 200_000, 50  # bytes a second: a frame takes about 2 s
EXPECTED_SAMPLES = pattern_frame(ROWS)[0].astype(np.uint16)


def take(reader, frames, stall_after=None):
    """Items until `frames` frames have come (or the stream ends), each frame
    checked and released; with stall_after, the consumer pauses STALL_S
    holding that frame. Returns the items as (kind, fields) and the stall's
    (start, end) on the monotonic clock."""
    items, stall, count = [], None, 0
    while count < frames:
        item = reader.next(10)
        if item is None:
            break
        if isinstance(item, ue.StreamEvent):
            items.append(("event", item.kind, item.message, item.frame, item.duration_ns))
            continue
        count += 1
        times = (item.start_monotonic_ns, item.command_monotonic_ns, item.first_byte_monotonic_ns)
        items.append(("frame", item.number, times + (item.end_monotonic_ns,), item.start_utc_ns <= item.end_utc_ns))
        np.testing.assert_array_equal(item.samples, EXPECTED_SAMPLES)
        if count == stall_after:
            began = time.monotonic_ns()
            time.sleep(STALL_S)
            stall = (began, time.monotonic_ns())
        item.release()
    return items, stall


def frames_of(items):
    return [item for item in items if item[0] == "frame"]


def events_of(items, kind):
    return [item for item in items if item[0] == "event" and item[1] == kind]


def check_in_order(items):
    frames = frames_of(items)
    numbers = [frame[1] for frame in frames]
    assert numbers == sorted(set(numbers))
    for _, _, (start, command, first_byte, end), utc_in_order in frames:
        assert start <= command <= first_byte <= end and utc_in_order
    for before, after in zip(frames, frames[1:], strict=False):
        assert before[2][3] <= after[2][0]


def check_closed(device):
    # Claiming the interface from another process is refused while a handle
    # of this one holds it.
    device.set_held_elsewhere(True)
    device.set_held_elsewhere(False)


def kinds_left(reader):
    """The kinds of the items the reader has yet to take, its frames released."""
    kinds = []
    for item in reader:
        if isinstance(item, ue.StreamFrame):
            item.release()
        kinds.append(type(item).__name__ if isinstance(item, ue.StreamFrame) else item.kind)
    return kinds


@pytest.fixture
def chip():
    vd.reset()  # the chip's time rules
    device = vd.plug(VENDOR_ID, PRODUCT_ID)
    device.set_pattern(0)
    return device


def run(device, engine, frames, **taking):
    reader = engine.reader()
    engine.start()
    items, stall = take(reader, frames, **taking)
    statistics = engine.statistics()
    engine.close()
    kinds = [item[1] for item in items if item[0] == "event"] + kinds_left(reader)
    assert reader.finished and kinds[-1] == "stopped"
    check_in_order(items)
    if device.plugged:
        check_closed(device)
    return items, stall, statistics


def test_a_consumer_that_keeps_up_gets_every_frame(chip):
    items, _, statistics = run(chip, ue.Engine(VENDOR_ID, PRODUCT_ID, TIMEOUT_MS, rows=ROWS), 20)
    assert [item[1] for item in items] == list(range(1, 21))
    assert statistics["overruns"] == statistics["failures"] == 0


def test_a_stalled_consumer_with_slots_free_never_stops_the_reading(chip):
    items, (began, ended), statistics = run(
        chip, ue.Engine(VENDOR_ID, PRODUCT_ID, TIMEOUT_MS, rows=ROWS), 40, stall_after=3
    )
    assert [item[1] for item in items] == list(range(1, 41))
    # Frames were read while the consumer slept.
    assert any(began < frame[2][3] < ended for frame in frames_of(items))
    assert statistics["overruns"] == 0


def test_a_consumer_holding_every_slot_makes_the_reading_wait_and_says_so(chip):
    engine = ue.Engine(VENDOR_ID, PRODUCT_ID, TIMEOUT_MS, rows=ROWS, buffer_bytes=0)
    assert engine.slots == 2
    items, _, statistics = run(chip, engine, 12, stall_after=1)
    gaps = events_of(items, "gap")
    # No frame lost: the numbers run on; each wait is an overrun, its length told.
    assert [frame[1] for frame in frames_of(items)] == list(range(1, 13))
    assert gaps and len(gaps) <= statistics["overruns"]
    assert all(gap[4] > 0 for gap in gaps)


DEVICE_FAILURES = [
    "late answer",
    "pause inside the data",
    "USB stall inside the data",
    "corrupted chunk tag",
    "chunk too long",
    "read error inside the data",
]


@pytest.mark.parametrize("failure", DEVICE_FAILURES)
def test_a_device_failure_is_reported_with_its_frame_and_reading_goes_on_in_step(chip, failure):
    engine = ue.Engine(VENDOR_ID, PRODUCT_ID, TIMEOUT_MS, rows=ROWS)
    make, _ = FAILURES[failure]
    expected = make(chip, None)  # the fault meets the next command: frame 1
    items, _, statistics = run(chip, engine, 5)
    failures = events_of(items, "failure")
    assert failures[0][2:4] == (expected[1], 1)
    # A stalled transfer may fail the next frame's settle too; then frames
    # come in step again, each failed frame's number used up.
    assert statistics["failures"] == len(failures) <= 2
    assert {failure[3] for failure in failures}.isdisjoint(frame[1] for frame in frames_of(items))


@pytest.mark.parametrize("reopen", [True, False], ids=["reopened", "stopped"])
def test_an_unplug_is_reported_and_a_replug_is_opened_again(chip, reopen):
    engine = ue.Engine(VENDOR_ID, PRODUCT_ID, TIMEOUT_MS, rows=ROWS, reopen=reopen)
    chip.set_transfer_limits([4000])
    chip.inject(Fault.UNPLUG, nth=2)
    replugged = []

    def replug():
        replugged.append(vd.plug(VENDOR_ID, PRODUCT_ID))
        replugged[0].set_pattern(0)

    plugging = threading.Timer(0.3, replug)
    plugging.start()
    items, _, statistics = run(chip, engine, 3 if reopen else 1)
    plugging.join()
    check_closed(replugged[0])
    assert events_of(items, "failure")[0][2:4] == (READ_ERROR[1], 1)
    if reopen:
        assert [event[1] for event in items if event[0] == "event"][-1] == "opened"
        assert statistics["reopens"] == 1 and len(frames_of(items)) == 3
    else:
        assert events_of(items, "stopped")[0][2] == "Stopped: the device is gone"
        assert frames_of(items) == []


def raise_system_exit(signum, frame):
    raise SystemExit(128 + signum)


@pytest.mark.parametrize(
    "sent, raised", [(signal.SIGINT, KeyboardInterrupt), (signal.SIGTERM, SystemExit)], ids=["Ctrl-C", "SIGTERM"]
)
def test_a_signal_ends_a_wait_and_close_abandons_the_frame_in_hand(chip, sent, raised):
    # A tool that stops on SIGTERM installs a handler that raises.
    previous = signal.signal(signal.SIGTERM, raise_system_exit)
    try:
        engine = ue.Engine(VENDOR_ID, PRODUCT_ID, TIMEOUT_MS, rows=SLOW_ROWS)
        reader = engine.reader()
        threading.Timer(0.1, os.kill, (os.getpid(), sent)).start()
        began = time.monotonic()
        with pytest.raises(raised):
            reader.next()  # nothing comes: the engine was never started
        assert time.monotonic() - began < NEVER_S
    finally:
        signal.signal(signal.SIGTERM, previous)
    chip.set_link_rate(SLOW_LINK)
    engine.start()
    time.sleep(0.2)  # the first frame is on its way
    began = time.monotonic()
    engine.close()
    assert time.monotonic() - began < NEVER_S
    assert kinds_left(reader) == ["stopped"]
    check_closed(chip)
