"""Read deadlines: complete reads succeed however late; short ones fail in time."""

import time

import pytest

import usb_device
import virtual_device
from documented import PIXELS, PRODUCT_ID, USB_TIMEOUT_S, VENDOR_ID
from shell import run_python
from virtual_device import Fault
from wire import ANY_ANSWER, chunks


def test_a_read_complete_in_one_call_succeeds_past_a_negative_deadline(device):
    sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, -1)
    device.set_pattern()
    assert sensor.read_frame(2).samples.shape == (2, 4102)


def test_a_read_left_short_fails_after_one_read_call_past_a_negative_deadline(device):
    device.push_reply(b"#ANS")
    with pytest.raises(RuntimeError, match="^Device read timeout$"):
        usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, -1)
    # The open's look at the link, then one USB transfer with the four bytes;
    # past the deadline no other starts.
    assert device.counters()["bulk_in_calls"] == 2


MARGIN_S = 0.5  # scheduling on a shared machine, sanitizer builds


def frame_reply(rows=1):
    return chunks(bytes(2 * PIXELS * rows))


def trickled(data, piece, every_s):
    """[(seconds, bytes)]: piece bytes of data every every_s seconds."""
    return [(i // piece * every_s, data[i : i + piece]) for i in range(0, len(data), piece)]


# On the chip's time rules, with the 1 ms latency timer the module sets:
# (deadline in ms, how the device answers, the call, the outcome). Three rows
# (24,612 bytes) take more than one USB transfer of 16 KiB.
TIMED_CASES = {
    "an answer 120 ms late": (20, lambda device: device.set_answer_delay_us(120_000), "set_timer", "timeout"),
    "a frame trickling 8 bytes every ms, never pausing": (
        100,
        lambda device: device.push_scheduled_reply([(0, ANY_ANSWER)] + trickled(frame_reply(), 8, 0.001)),
        "read_frame",
        "timeout",
    ),
    "a frame of several transfers trickling 8 bytes every ms": (
        100,
        lambda device: device.push_scheduled_reply([(0, ANY_ANSWER)] + trickled(frame_reply(3), 8, 0.001)),
        "read_frame 3",
        "timeout",
    ),
    "a frame trickling a byte every 30 ms": (
        100,
        lambda device: device.push_scheduled_reply([(0, ANY_ANSWER)] + trickled(frame_reply(), 1, 0.03)),
        "read_frame",
        "timeout",
    ),
    # Full packets every 0.7 ms keep one USB transfer going, answer and frame
    # in it, until the data ends at about 12 ms: it started within the 5 ms
    # deadline and brings every byte, so the read succeeds, late.
    "a frame in one transfer that ends past the deadline": (
        5,
        lambda device: device.set_link_rate(700_000),
        "read_frame",
        "frame",
    ),
    # One chunk of three rows: its payload read needs two transfers, both
    # handed over before the 5 ms deadline and ending at about 25 ms.
    "a frame in transfers in flight at the deadline": (
        5,
        lambda device: (device.set_chunk_sizes([65535]), device.set_link_rate(1_000_000)),
        "read_frame 3",
        "frame",
    ),
    # Every transfer stalls until the USB timeout: a read error within it of the deadline.
    "a device that stalls": (
        100,
        lambda device: [device.inject(Fault.STALL, nth=nth) for nth in range(1, 20)],
        "read_frame",
        "read error",
    ),
}


@pytest.mark.parametrize("case", TIMED_CASES)
def test_a_read_keeps_its_deadline_however_the_bytes_arrive(device, case):
    timeout_ms, script, call, outcome = TIMED_CASES[case]
    virtual_device.set_timing(realistic=True)
    sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, timeout_ms)
    script(device)
    rows = int(call.split()[1]) if call.startswith("read_frame ") else 1
    started = time.monotonic()
    try:
        result = sensor.set_timer(100) if call == "set_timer" else sensor.read_frame(rows)
    except RuntimeError as error:
        result = error
    waited = time.monotonic() - started
    deadline = timeout_ms / 1000
    if outcome == "frame":
        assert result.samples.shape == (rows, 4102)
        assert waited > deadline
        return
    assert str(result) == {"timeout": "Device read timeout", "read error": "Device read error"}[outcome]
    assert waited < deadline + USB_TIMEOUT_S + MARGIN_S
    if outcome == "timeout":
        assert waited >= deadline


def test_a_reply_later_than_the_settle_period_is_read_one_behind(device):
    # The honest limit of getting back in step: bytes that come after the
    # device has been quiet for a whole deadline cannot be told from an answer.
    virtual_device.set_timing(realistic=True)
    sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, 100)
    device.set_answer_delay_us(150_000)
    with pytest.raises(RuntimeError, match="^Device read timeout$"):
        sensor.set_timer(100)
    device.set_answer_delay_us(100)
    # The late answer comes while the next command's settle runs: discarded.
    sensor.set_timer(100)
    # An old answer after a long silence is taken for the next command's own;
    # the frame after it meets that command's real answer as its chunk header,
    # and the call after that failure is back in step.
    device.push_bytes(ANY_ANSWER)
    sensor.set_timer(100)
    with pytest.raises(RuntimeError, match="^Received bad #DAT magic from device$"):
        sensor.read_frame(1)
    device.set_pattern()
    assert sensor.read_frame(1).samples.shape == (1, PIXELS)


@pytest.mark.parametrize("timeout_ms", [0, 50, 300])
def test_silence_fails_after_the_deadline(device, timeout_ms):
    device.inject(Fault.NO_ANSWER, nth=3)
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="^Device read timeout$"):
        usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, timeout_ms)
    waited = time.monotonic() - started
    # Lower bound only as a behaviour check; the upper bound is loose on shared machines.
    assert timeout_ms / 1000 <= waited < timeout_ms / 1000 + 2


WALL_CLOCK_SESSION = """
import time, usb_device, virtual_device
device = virtual_device.plug(0x0403, 0x6014)
device.inject(virtual_device.Fault.NO_ANSWER, nth=3)
started = time.monotonic()
try:
    usb_device.UsbDevice(0x0403, 0x6014, 300)
except RuntimeError as error:
    print(error, round(time.monotonic() - started, 3))
"""


@pytest.mark.parametrize("speed", ["x50", "x0.02"])
def test_wall_clock_speed_does_not_move_deadlines(faketime_env, speed):
    env = faketime_env(FAKETIME=f"+0 {speed}")
    result = run_python(WALL_CLOCK_SESSION, env=env)
    text, waited = result.stdout.rsplit(" ", 1)
    assert text == "Device read timeout", result.stderr
    assert 0.3 <= float(waited) < 2.3
