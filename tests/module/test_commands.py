"""What the host sends: start-up, timer words, frame requests, sequence numbers."""

import pytest

import usb_device
from documented import PIXELS, PRODUCT_ID, VENDOR_ID
from probes import TIMEOUT_MS, next_sequence

# The control requests of an opening, after libftdi's own reset and baud rate:
# synchronous FIFO, then a 1 ms latency timer so short answers are not held
# back for the bridge's default 16 ms.
SYNCFF_BITMODE = (0x40, 0x0B, (0x40 << 8) | 0x40, 1)
LATENCY_1_MS = (0x40, 0x09, 1, 1)


def test_startup_opens_sync_fifo_and_sends_three_commands(device):
    sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, TIMEOUT_MS)
    assert [tuple(c) for c in device.commands()] == [(1, 1, 0), (2, 2, 1000), (12, 3, PIXELS)]
    assert [tuple(c) for c in device.controls()][-2:] == [SYNCFF_BITMODE, LATENCY_1_MS]
    assert device.latency_ms == 1
    assert sensor.is_opened
    assert sensor.get_pixel_count() == PIXELS
    assert device.pixel_count == PIXELS


@pytest.mark.parametrize(
    "value, word",
    [
        (0, 0),
        (1, 10),
        (100, 1000),
        (102, 1020),
        (103, 65639),
        (1000, 66536),
        (1023, 66559),
        (1024, 131174),
        (10239, 132095),
        (10240, 196710),
        (102300, 197631),
        (102399, 197631),
    ],
)
def test_set_timer_sends_mantissa_and_decade(sensor, device, value, word):
    sensor.set_timer(value)
    assert tuple(device.commands()[-1]) == (2, 4, word)
    assert device.timer_word == word


@pytest.mark.parametrize("value", [102400, 10**9, 2**64 - 1])
def test_set_timer_refuses_beyond_last_decade_and_sends_nothing(sensor, device, value):
    with pytest.raises(OverflowError, match=r"^Exposure is to big$"):
        sensor.set_timer(value)
    assert len(device.commands()) == 3
    assert next_sequence(sensor, device) == 4


@pytest.mark.parametrize("rows", [0, 1, 3])
def test_read_frame_sends_command_5_with_the_row_count(sensor, device, rows):
    sensor.read_frame(rows)
    assert tuple(device.commands()[-1]) == (5, 4, rows)
    assert device.pending() == 0


def test_sequence_wraps_from_65535_to_0(sensor, device):
    for _ in range(65535 - 3):
        sensor.set_timer(1)
    assert [c.sequence for c in device.commands()[-2:]] == [65534, 65535]
    sensor.read_frame(0)
    assert tuple(device.commands()[-1]) == (5, 0, 0)
    sensor.set_timer(2)
    assert device.commands()[-1].sequence == 1


def test_queries_cause_no_traffic(sensor, device):
    device.clear_logs()
    assert sensor.get_pixel_count() == PIXELS
    assert sensor.is_opened is True
    assert device.commands() == [] and device.controls() == []
    assert device.counters()["bulk_out_bytes"] == 0
