"""What the host sends: start-up, timer words, frame requests, sequence numbers."""

import pytest

import usb_device
from documented import PIXELS, PRODUCT_ID, VENDOR_ID
from probes import TIMEOUT_MS, next_sequence
from usb_device_cli import timer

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


# Each decade's first and last values and the digits cut beyond the third.
@pytest.mark.parametrize(
    "value, word, applied",
    [
        (0, 0, 0),
        (1, 10, 1),
        (102, 1020, 102),
        (103, 65639, 103),
        (1023, 66559, 1023),
        (1024, 131174, 1020),
        (1025, 131174, 1020),
        (10239, 132095, 10230),
        (10240, 196710, 10200),
        (10249, 196710, 10200),
        (102399, 197631, 102300),
    ],
)
def test_every_implementation_of_the_timer_word_agrees(sensor, device, value, word, applied):
    sensor.set_timer(value)  # the module's encoding
    assert tuple(device.commands()[-1]) == (2, 4, word)
    assert device.timer_word == word
    assert timer.word(value) == word  # the tools' encoding, for recordings and the view
    assert timer.value_of(word) == timer.applied(value) == applied  # the tools' reading
    assert round(device.line_period * 1e9) == applied * 1000  # the virtual firmware's: the value in microseconds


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
