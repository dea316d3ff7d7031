"""Frames: pixel words to samples and clip flags, chunking, row order, sizes."""

import collections

import numpy as np
import pytest

import usb_device
import virtual_device
from documented import PIXELS, PRODUCT_ID, VENDOR_ID
from probes import next_sequence
from wire import ANY_ANSWER, chunks, pattern_frame


@pytest.mark.parametrize("rows", [17, 100, 1000])
def test_every_word_converts_to_its_sample_and_flag(sensor, device, rows):
    # A counting pattern passes through all 65536 word values from 17 rows on;
    # arrays of 1 MiB and more (samples from 64 rows, flags from 256 rows)
    # are written with non-temporal stores, by a path of their own.
    device.set_pattern(start=0)
    frame = sensor.read_frame(rows)
    samples, clipped = pattern_frame(rows)
    np.testing.assert_array_equal(frame.samples, samples)
    np.testing.assert_array_equal(frame.clipped, clipped)


@pytest.mark.parametrize(
    "word, sample, flag",
    [
        (0x8000, 0, 0),
        (0xFFFF, 32767, 0),
        (0x0000, 32768, 0),
        (0x0001, 32769, 0),
        (0x7FFE, 65534, 0),
        (0x7FFF, 65535, 1),
    ],
)
def test_word_table(sensor, device, word, sample, flag):
    device.set_pattern(start=word)
    frame = sensor.read_frame(1)
    assert (frame.samples[0, 0], frame.clipped[0, 0]) == (sample, flag)


@pytest.mark.parametrize("chunk_sizes", [[1], [3, 4095, 7], [8203, 1], [65535], [0, 5]])
def test_chunk_boundaries_anywhere_give_the_same_frame(sensor, device, chunk_sizes):
    device.set_pattern(start=0x7F00)
    device.set_chunk_sizes(chunk_sizes)
    frame = sensor.read_frame(3)
    np.testing.assert_array_equal(frame.samples, pattern_frame(3, 0x7F00)[0])


@pytest.mark.parametrize(
    "rows, chunk_sizes, limits",
    [
        (1, [4096], []),
        (3, [1], []),
        (3, [3, 4095, 7], [0, 700]),
        (17, [8203, 1], [100, 0]),
        (3, [65535], []),
        (3, [0, 5], []),
    ],
)
def test_frames_come_whole_from_a_full_speed_bridge(device, rows, chunk_sizes, limits):
    # 64-byte packets, 19 of them a millisecond: the chip's time rules at full speed.
    virtual_device.set_timing(realistic=True)
    device.set_max_packet_size(64)
    sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, 1000)
    device.set_pattern(start=0x7F00)
    device.set_chunk_sizes(chunk_sizes)
    device.set_transfer_limits(limits)
    device.record_packets()
    frame = sensor.read_frame(rows)
    np.testing.assert_array_equal(frame.samples, pattern_frame(rows, 0x7F00)[0])
    assert max(collections.Counter(packet.sent_ns // 1_000_000 for packet in device.packets()).values()) == 19


def test_rows_come_in_the_order_received(sensor, device):
    device.set_pattern(start=100)
    samples = sensor.read_frame(2).samples
    assert samples[1, 0] == (100 + PIXELS) ^ 0x8000
    assert samples[0, PIXELS - 1] == (100 + PIXELS - 1) ^ 0x8000


def test_zero_rows_still_asks_the_device(sensor, device):
    frame = sensor.read_frame(0)
    assert tuple(device.commands()[-1]) == (5, 4, 0)
    assert frame.samples.shape == frame.clipped.shape == (0, PIXELS)


@pytest.mark.parametrize(
    "rows, error, text",
    [
        (-1, ValueError, "cannot create std::vector larger than max_size()"),
        (-(2**31), ValueError, "cannot create std::vector larger than max_size()"),
        (2**31 - 1, MemoryError, None),
    ],
)
def test_impossible_row_counts_fail_before_any_traffic(sensor, device, rows, error, text):
    with pytest.raises(error) as raised:
        sensor.read_frame(rows)
    if text is not None:
        assert str(raised.value) == text
    assert len(device.commands()) == 3
    assert next_sequence(sensor, device) == 4


def test_image_frames_are_plausible(sensor, device):
    sensor.set_timer(100)
    dim = sensor.read_frame(20).samples
    sensor.set_timer(100000)
    bright = sensor.read_frame(20)
    assert 0 < dim.min() and dim.max() < 65535
    assert bright.samples.mean() > dim.mean()
    assert np.array_equal(bright.clipped == 1, bright.samples == 65535)
    assert bright.clipped.any()


@pytest.mark.parametrize(
    "link_rate, latency_fails",
    [
        # Full packets just before a 16 ms timer: a transfer of 32 packets
        # outlives the 300 ms USB timeout, and what it brought is the frame's.
        (34_000, True),
        # The 1 ms timer, transfers ending each millisecond: many in a row.
        (300_000, False),
        # Full packets at the link rate, several transfers queued at once.
        (40_000_000, False),
    ],
    ids=["default-latency-slow-stream", "trickle", "link-rate"],
)
def test_a_steady_stream_on_the_chip_s_time_rules_gives_whole_frames(device, link_rate, latency_fails):
    virtual_device.set_timing(realistic=True)
    if latency_fails:
        device.inject(virtual_device.Fault.CONTROL_ERROR, nth=4)
    sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, 1000)
    assert device.latency_ms == (16 if latency_fails else 1)
    device.set_pattern(start=0)
    device.set_link_rate(link_rate)
    frame = sensor.read_frame(3)
    samples, _ = pattern_frame(3)
    np.testing.assert_array_equal(frame.samples, samples)
    assert sensor.read_frame(1).samples.shape == (1, PIXELS)


@pytest.mark.parametrize("period_ms", [9.0, 9.2, 9.3, 9.375, 9.5, 10.0])
def test_full_packets_just_inside_the_usb_timeout_are_no_read_error(device, period_ms):
    # The bridge kept its 16 ms timer; a packet every period. Around 9.375 ms
    # the first transfer of 32 packets fills just before its 300 ms USB
    # timeout and the next one, submitted with it, gets its turn with less
    # than a latency period left: it runs out empty without showing anything.
    virtual_device.set_timing(realistic=True)
    device.inject(virtual_device.Fault.CONTROL_ERROR, nth=4)
    sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, 1000)
    assert device.latency_ms == 16
    samples, _ = pattern_frame(2, 7)
    reply = ANY_ANSWER + chunks((samples ^ 0x8000).astype("<u2").tobytes())
    packets = range(0, len(reply), 510)
    device.push_scheduled_reply([(i * period_ms / 1000, reply[start : start + 510]) for i, start in enumerate(packets)])
    np.testing.assert_array_equal(sensor.read_frame(2).samples, samples)
