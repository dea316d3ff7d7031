"""Each armed fault, as libftdi reports it to the host."""

import time

import pytest

import virtual_device as vd
from ftdi_ctypes import LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_TIMEOUT
from wire import ANSWER_SIZE, READ_ROWS, SET_PIXEL_COUNT, START, answer, chunks, parse_chunks

PIXELS = 50  # 100-byte rows keep frames small enough to inspect whole


@pytest.fixture
def small(device, host):
    """A host on a device with 50-pixel rows, pattern data and 40-byte chunks."""
    host.transact(SET_PIXEL_COUNT, PIXELS)
    device.set_pattern(0)
    device.set_chunk_sizes([40])
    device.clear_logs()
    host.sequence = 0
    return host


def frame_stream(host, rows):
    sequence = host.send(READ_ROWS, rows)
    stream = host.read_available()
    return sequence, stream


class TestFirmwareFaults:
    def test_bad_answer_tag_on_nth_command(self, device, small):
        device.inject(vd.Fault.BAD_ANSWER_TAG, nth=2)
        assert small.transact(START, 0) == answer(START, 0)
        assert small.transact(START, 0) == answer(START, 1, tag=b"#ANZ")
        assert small.transact(START, 0) == answer(START, 2)

    def test_no_answer_swallows_answer_and_data(self, device, small):
        device.inject(vd.Fault.NO_ANSWER)
        assert frame_stream(small, 2)[1] == b""
        assert device.commands() == [(READ_ROWS, 0, 2)]
        sequence, stream = frame_stream(small, 1)
        assert stream[:ANSWER_SIZE] == answer(READ_ROWS, sequence)

    def test_bad_chunk_tag(self, device, small):
        device.inject(vd.Fault.BAD_CHUNK_TAG, arg=2)
        _, stream = frame_stream(small, 2)
        parsed = parse_chunks(stream[ANSWER_SIZE:])
        assert [tag for tag, _, _ in parsed] == [b"#DAT", b"#DAT", b"#DAZ", b"#DAT", b"#DAT"]
        assert b"".join(p for _, _, p in parsed) == bytes(vd.pattern_words(100, 0))

    def test_long_chunk_claims_one_byte_past_the_frame(self, device, small):
        device.inject(vd.Fault.LONG_CHUNK, arg=1)
        _, stream = frame_stream(small, 2)
        parsed = parse_chunks(stream[ANSWER_SIZE:])
        assert [(length, len(payload)) for _, length, payload in parsed] == [(40, 40), (161, 161)]

    @pytest.mark.parametrize("sent", [0, 39, 40, 133])
    def test_short_data_stops_mid_frame(self, device, small, sent):
        device.inject(vd.Fault.SHORT_DATA, arg=sent)
        _, stream = frame_stream(small, 2)
        full = chunks(bytes(vd.pattern_words(100, 0)), [40])
        payload_and_headers = stream[ANSWER_SIZE:]
        assert full.startswith(payload_and_headers)
        assert sum(len(p) for _, _, p in parse_chunks(payload_and_headers)) == sent
        assert device.pending() == 0

    def test_faults_count_commands_from_arming_and_fire_once(self, device, small):
        small.transact(START, 0)
        device.inject(vd.Fault.NO_ANSWER, nth=2)
        device.inject(vd.Fault.BAD_ANSWER_TAG, nth=3)
        replies = []
        for _ in range(4):
            small.send(START, 0)
            replies.append(small.read_available()[:4])
        assert replies == [b"#ANS", b"", b"#ANZ", b"#ANS"]


class TestUsbFaults:
    @pytest.mark.parametrize("arg, reported", [(None, -1), (LIBUSB_ERROR_NO_DEVICE, -4), (LIBUSB_ERROR_TIMEOUT, -7)])
    def test_read_error(self, device, host, arg, reported):
        device.inject(vd.Fault.READ_ERROR, nth=2, arg=arg)
        device.push_bytes(b"ab")
        assert host.read(2) == (2, b"ab")
        assert host.read(2)[0] == reported
        assert host.read(2) == (0, b"")

    def test_several_read_errors_armed_at_once(self, device, host):
        device.inject(vd.Fault.READ_ERROR, nth=1)
        device.inject(vd.Fault.READ_ERROR, nth=3)
        assert [host.read(1)[0] for _ in range(5)] == [-1, 0, -1, 0, 0]

    def test_stall_waits_for_the_timeout_and_loses_nothing(self, device, host):
        host.set_timeouts(150)
        device.push_bytes(b"kept")
        device.inject(vd.Fault.STALL)
        began = time.monotonic()
        assert host.read(4)[0] == LIBUSB_ERROR_TIMEOUT
        assert time.monotonic() - began >= 0.14
        assert host.read(4) == (4, b"kept")

    def test_write_error_never_reaches_the_firmware(self, device, host):
        device.inject(vd.Fault.WRITE_ERROR)
        assert host.write(b"#CMD" + bytes(8)) == -1
        assert device.commands() == []
        assert device.counters()["bulk_out_bytes"] == 0

    def test_unplug_on_nth_read(self, device, host, ftdi):
        device.inject(vd.Fault.UNPLUG, nth=2)
        device.push_bytes(b"x" * 10)
        assert host.read(5) == (5, b"xxxxx")  # served from libftdi's own buffer after one transfer
        assert host.read(10)[0] == LIBUSB_ERROR_NO_DEVICE
        assert not device.plugged
        assert host.read(1)[0] == LIBUSB_ERROR_NO_DEVICE
        assert host.write(b"#CMD" + bytes(8)) == -1
        other = type(ftdi)()
        assert other.open() == -3
        other.free()
