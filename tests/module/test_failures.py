"""Every failure reaches Python with its type and text, and leaves a known state."""

import gc

import pytest

import usb_device
from documented import (
    BAD_ANSWER,
    BAD_CHUNK,
    BITMODE_FAILED,
    CLOSE_FAILED,
    LONG_CHUNK,
    NOT_OPENED,
    PRODUCT_ID,
    READ_ERROR,
    TIMEOUT,
    VENDOR_ID,
    WRITE_ERROR,
)
from probes import TIMEOUT_MS, next_sequence
from virtual_device import Fault
from wire import ANY_ANSWER, chunk


def raises(expected):
    error, text = expected
    return pytest.raises(error, match=f"^{text}$")


@pytest.mark.parametrize(
    "fault, nth, expected, commands_sent",
    [
        (Fault.OPEN_ERROR, 1, NOT_OPENED, 0),
        (Fault.CLAIM_ERROR, 1, NOT_OPENED, 0),
        (Fault.CONTROL_ERROR, 1, NOT_OPENED, 0),
        (Fault.CONTROL_ERROR, 3, BITMODE_FAILED, 0),
        (Fault.WRITE_ERROR, 1, WRITE_ERROR, 0),
        (Fault.WRITE_ERROR, 3, WRITE_ERROR, 2),
        # The first bulk-IN transfer looks whether the sensor is still sending.
        (Fault.READ_ERROR, 1, READ_ERROR, 0),
        (Fault.READ_ERROR, 2, READ_ERROR, 1),
        (Fault.BAD_ANSWER_TAG, 2, BAD_ANSWER, 2),
        (Fault.NO_ANSWER, 3, TIMEOUT, 3),
    ],
)
def test_constructor_failures_leave_nothing_open(device, fault, nth, expected, commands_sent):
    device.inject(fault, nth=nth)
    with raises(expected):
        usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, TIMEOUT_MS)
    assert len(device.commands()) == commands_sent
    counters = device.counters()
    assert counters["opens"] == counters["closes"]
    assert counters["claims"] == counters["releases"]
    # Nothing stays claimed: the device opens again.
    usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, TIMEOUT_MS)


@pytest.mark.parametrize(
    "packet_size, opens",
    [(0, False), (1, False), (2, False), (8, False), (63, False), (64, True), (256, False), (512, True), (1023, False)],
)
def test_only_the_bridge_packet_sizes_are_served(device, packet_size, opens):
    # libftdi unpacks bulk-IN packets at the size the descriptor claims; an
    # FT232H claims 512 at high speed and 64 at full speed.
    device.set_max_packet_size(packet_size)
    if opens:
        usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, TIMEOUT_MS).set_timer(100)
        return
    with raises(NOT_OPENED):
        usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, TIMEOUT_MS)
    assert device.commands() == []
    counters = device.counters()
    assert counters["claims"] == counters["releases"] == 1
    assert counters["opens"] == counters["closes"]


def test_no_such_device(device):
    with raises(NOT_OPENED):
        usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID + 1, TIMEOUT_MS)
    assert device.counters()["claims"] == 0


@pytest.mark.parametrize(
    "fault, expected",
    [
        (Fault.WRITE_ERROR, WRITE_ERROR),
        (Fault.READ_ERROR, READ_ERROR),
        (Fault.STALL, READ_ERROR),
        (Fault.BAD_ANSWER_TAG, BAD_ANSWER),
        (Fault.NO_ANSWER, TIMEOUT),
    ],
)
def test_set_timer_failures_advance_the_sequence(sensor, device, fault, expected):
    device.inject(fault, nth=1)
    with raises(expected):
        sensor.set_timer(500)
    assert sensor.is_opened
    assert next_sequence(sensor, device) == 5


def test_unplugged_device_fails_every_call_but_stays_deletable(device):
    sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, TIMEOUT_MS)
    device.inject(Fault.UNPLUG, nth=1)
    with raises(READ_ERROR):
        sensor.set_timer(500)
    assert sensor.is_opened
    with raises(WRITE_ERROR):
        sensor.read_frame(1)
    with raises(CLOSE_FAILED):
        sensor.close()
    del sensor
    gc.collect()
    assert device.counters()["opens"] == device.counters()["closes"]


@pytest.mark.parametrize(
    "fault, arg, expected",
    [
        (Fault.WRITE_ERROR, None, WRITE_ERROR),
        (Fault.READ_ERROR, None, READ_ERROR),
        (Fault.BAD_ANSWER_TAG, None, BAD_ANSWER),
        (Fault.NO_ANSWER, None, TIMEOUT),
        (Fault.BAD_CHUNK_TAG, 0, BAD_CHUNK),
        (Fault.BAD_CHUNK_TAG, 2, BAD_CHUNK),
        (Fault.LONG_CHUNK, 0, LONG_CHUNK),
        (Fault.LONG_CHUNK, 1, LONG_CHUNK),
        (Fault.SHORT_DATA, 0, TIMEOUT),
        (Fault.SHORT_DATA, 12305, TIMEOUT),
    ],
)
def test_read_frame_failures_advance_the_sequence_and_keep_the_device(device, fault, arg, expected):
    sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, TIMEOUT_MS)
    device.set_chunk_sizes([4096])
    device.inject(fault, nth=1, arg=arg)
    with raises(expected):
        sensor.read_frame(3)
    assert sensor.is_opened
    assert next_sequence(sensor, device) == 5
    before = len(device.commands())
    del sensor
    gc.collect()
    assert len(device.commands()) == before
    assert device.counters()["opens"] == device.counters()["closes"]


def test_close_then_calls_reach_the_closed_link(sensor, device):
    sensor.close()
    assert sensor.is_opened is False
    assert device.counters()["releases"] == 1
    with raises(WRITE_ERROR):
        sensor.set_timer(10)
    with raises(WRITE_ERROR):
        sensor.read_frame(1)
    assert sensor.get_pixel_count() == 4102
    sensor.close()
    assert sensor.is_opened is False


def test_failed_close_keeps_the_device_open(sensor, device):
    device.inject(Fault.RELEASE_ERROR, nth=1)
    with raises(CLOSE_FAILED):
        sensor.close()
    assert sensor.is_opened is True


@pytest.mark.parametrize("close_first", [False, True])
def test_deleting_a_device_sends_nothing(device, close_first):
    sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, TIMEOUT_MS)
    if close_first:
        sensor.close()
    before = (device.commands(), device.counters()["bulk_out_bytes"])
    del sensor
    gc.collect()
    assert (device.commands(), device.counters()["bulk_out_bytes"]) == before
    assert device.counters()["opens"] == device.counters()["closes"]


def test_endless_empty_chunks_cannot_hold_a_read(device):
    sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, 5)
    empty_chunks = chunk(b"") * 1_000_000
    device.push_reply(ANY_ANSWER + empty_chunks)
    with raises(TIMEOUT):
        sensor.read_frame(1)
    # Given up long before the device ran out of empty chunks.
    assert device.pending() > len(empty_chunks) // 2
