"""After any failure the device comes back in step: no later call returns the
rows or the answer of the failed command, and the device works again without
being power-cycled. All on the chip's time rules."""

import signal
import time

import numpy as np
import pytest

import usb_device
import virtual_device as vd
from documented import BAD_CHUNK, PRODUCT_ID, READ_ERROR, TIMEOUT, VENDOR_ID, WRITE_ERROR
from virtual_device import Fault
from wire import ANY_ANSWER, chunks, pattern_frame

TIMEOUT_MS = 100
ROWS = 3
# Late parts come well after the failed read's deadline, so that they never
# complete it on a loaded machine; the test waits for them before going on.
LATE_S = 0.25
SETTLED_S = 0.35
FAILED_PATTERN = 0x4000  # the failed command's rows; each later call asks for rows of its own


def interrupt_after(seconds):
    """Ctrl-C (as SIGALRM raising KeyboardInterrupt) once, seconds from now."""

    def interrupt(signum, frame):
        signal.signal(signal.SIGALRM, previous)
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    signal.setitimer(signal.ITIMER_REAL, seconds)


def failed_frame_bytes():
    samples, _ = pattern_frame(ROWS, FAILED_PATTERN)
    return (samples ^ 0x8000).astype("<u2").tobytes()


def late_answer(device, sensor):
    device.push_scheduled_reply([(LATE_S, ANY_ANSWER + chunks(failed_frame_bytes()))])
    return TIMEOUT


def pause_inside_the_data(device, sensor):
    reply = ANY_ANSWER + chunks(failed_frame_bytes())
    device.push_scheduled_reply([(0, reply[:9000]), (LATE_S, reply[9000:])])
    return TIMEOUT


def in_the_second_transfer(fault, expected):
    """The answer and the first 4,000 bytes come in one transfer; the fault
    meets the next while the rows go on coming."""

    def make(device, sensor):
        device.set_transfer_limits([4000])
        device.inject(fault, nth=2)
        return expected

    return make


def corrupted_chunk_tag(device, sensor):
    device.inject(Fault.BAD_CHUNK_TAG, arg=1)
    return (RuntimeError, "Received bad #DAT magic from device")


def chunk_too_long(device, sensor):
    device.inject(Fault.LONG_CHUNK, arg=1)
    return (OverflowError, "Trying to read more data than expected")


def interrupted_late_answer(device, sensor):
    device.push_scheduled_reply([(LATE_S, ANY_ANSWER + chunks(failed_frame_bytes()))])
    interrupt_after(0.03)
    return (KeyboardInterrupt, "")


def interrupted_inside_the_data(device, sensor):
    reply = ANY_ANSWER + chunks(failed_frame_bytes())
    device.push_scheduled_reply([(0, reply[:9000]), (LATE_S, reply[9000:])])
    interrupt_after(0.03)
    return (KeyboardInterrupt, "")


def slow_rows(device, sensor):
    # Rows of 10 ms each: the sensor goes on sending for 30 ms after the bad tag.
    sensor.set_timer(10_000)
    device.inject(Fault.BAD_CHUNK_TAG, arg=0)
    return (RuntimeError, "Received bad #DAT magic from device")


# failure: (what makes it, whether the object is replaced: by a new object
# on the same device, or on a device plugged anew that is still sending).
FAILURES = {
    "late answer": (late_answer, None),
    "pause inside the data": (pause_inside_the_data, None),
    "USB stall inside the data": (in_the_second_transfer(Fault.STALL, READ_ERROR), None),
    "corrupted chunk tag": (corrupted_chunk_tag, None),
    "chunk too long": (chunk_too_long, None),
    "read error inside the data": (in_the_second_transfer(Fault.READ_ERROR, READ_ERROR), None),
    "Ctrl-C during a late answer": (interrupted_late_answer, None),
    "Ctrl-C inside the data": (interrupted_inside_the_data, None),
    "closed and reopened while rows still come": (slow_rows, "reopen"),
    "unplugged, replugged while the sensor still sends": (in_the_second_transfer(Fault.UNPLUG, READ_ERROR), "replug"),
}


def own_frame(sensor, device, start):
    device.set_pattern(start)
    frame = sensor.read_frame(ROWS)
    samples, clipped = pattern_frame(ROWS, start)
    np.testing.assert_array_equal(frame.samples, samples)
    np.testing.assert_array_equal(frame.clipped, clipped)


def set_timer_applied(sensor, device):
    sensor.set_timer(250)
    assert device.timer_word == 65786  # 250 as (decade 1, mantissa 250)
    own_frame(sensor, device, 0x0100)


FOLLOWING = {
    "three frames": lambda sensor, device: [own_frame(sensor, device, start) for start in (0x1000, 0x2000, 0x3000)],
    "a timer, then a frame": set_timer_applied,
}


@pytest.mark.parametrize("following", FOLLOWING)
@pytest.mark.parametrize("failure", FAILURES)
def test_the_calls_after_a_failure_get_their_own_replies(failure, following):
    vd.reset()
    device = vd.plug(VENDOR_ID, PRODUCT_ID)
    sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, TIMEOUT_MS)
    device.set_pattern(FAILED_PATTERN)
    make, replaced = FAILURES[failure]
    expected = make(device, sensor)
    with pytest.raises(expected[0]) as raised:
        sensor.read_frame(ROWS)
    assert str(raised.value) == expected[1]
    device.set_transfer_limits([])
    # What the device still sends for the failed command has come by now.
    time.sleep(SETTLED_S)

    if replaced == "reopen":
        sensor.close()
        sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, TIMEOUT_MS)
    elif replaced == "replug":
        # The sensor kept its power and goes on with the old frame.
        with pytest.raises(RuntimeError, match="^Device write error$"):
            sensor.set_timer(100)
        device = vd.plug(VENDOR_ID, PRODUCT_ID)
        device.push_bytes(failed_frame_bytes())
        sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, TIMEOUT_MS)
    FOLLOWING[following](sensor, device)


def test_a_device_in_step_pays_nothing():
    # A settle would wait the five-second deadline at the least.
    vd.reset()
    device = vd.plug(VENDOR_ID, PRODUCT_ID)
    started = time.monotonic()
    sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, 5000)
    before = device.counters()["bulk_out_calls"]
    own_frame(sensor, device, 0)
    sensor.set_timer(100)
    assert time.monotonic() - started < 2
    assert device.counters()["bulk_out_calls"] - before == 2


def timer_set_once_drained(sensor):
    """The next calls drain what a device out of step still sends (a device
    held off while the host does not read has not sent it yet), each up to
    the settle's limit, until one goes through."""
    for _ in range(20):
        try:
            sensor.set_timer(100)
            return
        except RuntimeError as error:
            assert str(error) == TIMEOUT[1]
    raise AssertionError("the device never fell silent")


def out_of_step(device, sensor):
    device.inject(Fault.BAD_ANSWER_TAG)
    with pytest.raises(RuntimeError, match="^Received bad #ANS magic from device$"):
        sensor.set_timer(100)


def empty_chunks_for(seconds):
    # Empty chunks at 1 MB/s: never quiet while they last.
    return b"#DAT\x00\x00" * int(seconds * 1_000_000 / 6)


def keeps_sending(device):
    device.set_link_rate(1_000_000)
    device.push_bytes(empty_chunks_for(0.5))


def settle_read_error(device):
    device.push_bytes(b"#ANS-stray")
    device.inject(Fault.READ_ERROR)


def settle_stall(device):
    # The endpoint stalls: the settle waits for the transfer to end at its
    # USB timeout rather than give up as if the device kept sending.
    device.inject(Fault.STALL)


def settle_interrupted(device):
    keeps_sending(device)
    interrupt_after(0.05)


# What the settle itself can raise: no command is written, the sequence
# number stays, and the device stays out of step until a later call settles.
SETTLE_FAILURES = {
    "the device keeps sending": (keeps_sending, TIMEOUT),
    "a USB read fails": (settle_read_error, READ_ERROR),
    "a USB read stalls": (settle_stall, READ_ERROR),
    "Ctrl-C": (settle_interrupted, (KeyboardInterrupt, "")),
}


@pytest.mark.parametrize("case", SETTLE_FAILURES)
def test_what_the_settle_raises_leaves_the_command_unsent(case):
    vd.reset()
    device = vd.plug(VENDOR_ID, PRODUCT_ID)
    sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, TIMEOUT_MS)
    out_of_step(device, sensor)
    commands = device.commands()
    make, expected = SETTLE_FAILURES[case]
    make(device)
    started = time.monotonic()
    with pytest.raises(expected[0]) as raised:
        sensor.set_timer(100)
    waited = time.monotonic() - started
    assert str(raised.value) == expected[1]
    assert device.commands() == commands
    if expected == TIMEOUT:
        # The settle period, then the least time left for a backlog.
        assert waited >= 2 * TIMEOUT_MS / 1000
    # The device stays out of step, until a call goes through with the
    # sequence number the unsent commands would have carried.
    timer_set_once_drained(sensor)
    assert device.commands()[-1].sequence == commands[-1].sequence + 1


BAD_FIRST_CHUNK = ANY_ANSWER + b"#DAZ\x00\x10"
JUNK_PACKET = b"\x55" * 510  # a full packet of the bridge's, in no command's reply


def rest_of_the_row_in_three_parts(device):
    # The last byte comes 120 ms into the settle: after its period (100 ms),
    # inside its limit (200 ms).
    sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, TIMEOUT_MS)
    row = failed_frame_bytes()[: 4102 * 2]
    device.push_scheduled_reply([(0, BAD_FIRST_CHUNK), (0.06, row[:4000]), (0.12, row[4000:])])
    return sensor, 1, BAD_CHUNK


def full_packets_every_9_ms(device):
    # The bridge keeps its 16 ms timer. The device pauses for 50 ms (the
    # bridge shows itself idle), then a transfer of 32 packets fills for
    # 288 ms while the ones queued behind it end empty at their USB timeout
    # without having had their turn. The packets stop at 860 ms, well inside
    # the limit a 4,000-row frame gives (1,126 ms).
    device.inject(Fault.CONTROL_ERROR, nth=4)
    sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, TIMEOUT_MS)
    assert device.latency_ms == 16
    device.push_reply(BAD_FIRST_CHUNK)
    return sensor, 4000, BAD_CHUNK


def then_packets_every_9_ms(device):
    device.schedule_bytes([(0.05 + i * 0.009, JUNK_PACKET) for i in range(90)])


def a_frame_at_full_speed(device):
    # 200 rows take 1.4 s at full speed, inside the limit they give (1.8 s).
    device.set_max_packet_size(64)
    sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, TIMEOUT_MS)
    device.inject(Fault.BAD_CHUNK_TAG, arg=1)
    return sensor, 200, BAD_CHUNK


def empty_chunks_after_a_long_frame(device):
    # 2,000 rows at high speed give the settle 513 ms beyond its period; the
    # device sends for 2 s.
    sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, TIMEOUT_MS)
    device.push_reply(BAD_FIRST_CHUNK)
    return sensor, 2000, BAD_CHUNK


def then_empty_chunks(device):
    device.set_link_rate(1_000_000)
    device.push_bytes(empty_chunks_for(DEVICE_SENDS_S))


DEVICE_SENDS_S = 2.0

# The device goes on at its own pace after a failed read, while the next call
# settles: (what makes the failure, what the device sends after it, what the
# next call gets: None when it works). The call gives up only on data that
# comes later than the settle period plus the link time of the largest reply.
PACES = {
    "the rest of the row in three parts 60 ms apart": (rest_of_the_row_in_three_parts, None, None),
    "full packets every 9 ms under the bridge's 16 ms timer": (full_packets_every_9_ms, then_packets_every_9_ms, None),
    "a 200-row frame at full speed": (a_frame_at_full_speed, None, None),
    "empty chunks for 2 s after a 2,000-row frame": (empty_chunks_after_a_long_frame, then_empty_chunks, TIMEOUT),
}


@pytest.mark.parametrize("case", PACES)
def test_the_call_after_a_failure_drains_at_the_device_s_pace_within_the_limit(case):
    vd.reset()
    device = vd.plug(VENDOR_ID, PRODUCT_ID)
    make, then, expected = PACES[case]
    sensor, rows, failure = make(device)
    with pytest.raises(failure[0], match=f"^{failure[1]}$"):
        sensor.read_frame(rows)
    if then is not None:
        then(device)
    started = time.monotonic()
    if expected is None:
        set_timer_applied(sensor, device)
        return
    with pytest.raises(expected[0], match=f"^{expected[1]}$"):
        sensor.set_timer(100)
    # It gave up at the link's pace, not once the device fell silent.
    assert time.monotonic() - started < DEVICE_SENDS_S
    timer_set_once_drained(sensor)
    set_timer_applied(sensor, device)


@pytest.mark.parametrize("ending", ["closed", "unplugged"])
def test_a_device_out_of_step_and_gone_still_reports_the_write(ending):
    vd.reset()
    device = vd.plug(VENDOR_ID, PRODUCT_ID)
    sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, TIMEOUT_MS)
    out_of_step(device, sensor)
    if ending == "closed":
        sensor.close()
    else:
        device.unplug()
    for call in (lambda: sensor.set_timer(100), lambda: sensor.read_frame(1)):
        with pytest.raises(WRITE_ERROR[0], match=f"^{WRITE_ERROR[1]}$"):
            call()
