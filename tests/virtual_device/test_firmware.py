"""The sensor firmware through libftdi: commands and answers, frames, the
signal, and the scripting hooks."""

import statistics
import struct

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import virtual_device as vd
from ftdi_client import Ftdi
from wire import (
    ANSWER_SIZE,
    COMMAND_SIZE,
    READ_ROWS,
    SET_PIXEL_COUNT,
    SET_TIMER,
    START,
    answer,
    chunks,
    command,
    parse_chunks,
    words,
)


class TestCommands:
    @pytest.mark.parametrize(
        "code, value", [(START, 0), (SET_TIMER, 0x2_03E8), (SET_PIXEL_COUNT, 4102), (READ_ROWS, 0), (77, -5)]
    )
    def test_every_command_gets_one_answer(self, device, host, code, value):
        host.sequence = 0xBEEF
        assert host.transact(code, value) == answer(code, 0xBEEF)
        assert host.read_available() == b""
        (logged,) = device.commands()
        assert logged == (code, 0xBEEF, value)
        assert logged.valid and logged.known == (code != 77)

    def test_settings_change_firmware_state(self, device, host):
        assert (device.timer_word, device.pixel_count) == (1000, 4102)
        host.transact(SET_TIMER, (1 << 16) | 500)
        host.transact(SET_PIXEL_COUNT, 64)
        assert (device.timer_word, device.pixel_count) == ((1 << 16) | 500, 64)
        host.transact(SET_PIXEL_COUNT, 0)  # out of range: answered, ignored
        assert device.pixel_count == 64

    def test_command_split_across_writes(self, device, host):
        packets = command(SET_TIMER, 1, 200) + command(START, 2, 0)
        for byte in packets:
            assert host.write(bytes([byte])) == 1
        assert host.read_exactly(2 * ANSWER_SIZE) == answer(SET_TIMER, 1) + answer(START, 2)
        assert device.commands() == [(SET_TIMER, 1, 200), (START, 2, 0)]
        assert device.counters()["bulk_out_bytes"] == 2 * COMMAND_SIZE

    @pytest.mark.parametrize(
        "packet, tag_ok, size_ok",
        [
            (command(SET_TIMER, 3, 9, tag=b"#CMX"), False, True),
            (command(SET_TIMER, 3, 9, value_size=2), True, False),
        ],
    )
    def test_malformed_packets_are_logged_not_obeyed(self, device, host, packet, tag_ok, size_ok):
        host.write(packet)
        assert host.read_available() == b""
        (logged,) = device.commands()
        assert (logged.tag_ok, logged.value_size_ok, logged.valid) == (tag_ok, size_ok, False)
        assert device.timer_word == 1000


class TestFrames:
    @pytest.mark.parametrize(
        "rows, pixels, start, sizes",
        [
            (1, 4102, 0, [4096]),
            (5, 4102, 0xFFF0, [4096]),  # words wrap at 0x10000
            (3, 100, 7, [4095, 7, 1]),  # odd sizes split words across chunks
            (40, 4102, 0x1234, [65535]),
            (2, 3, 0, [1]),
            (2, 30, 0, [0, 5]),  # empty chunks in between
        ],
    )
    def test_pattern_frame_every_word(self, device, host, rows, pixels, start, sizes):
        device.set_pattern(start)
        device.set_chunk_sizes(sizes)
        host.transact(SET_PIXEL_COUNT, pixels)
        payload = host.read_rows(rows, pixel_count=pixels, chunk_sizes=sizes)
        assert words(payload) == list(vd.pattern_words(rows * pixels, start))
        assert host.read_available() == b""
        assert device.pending() == 0

    @settings(max_examples=60, deadline=None)
    @given(
        packet_size=st.sampled_from([64, 512]),
        rows=st.integers(1, 4),
        pixels=st.integers(1, 700),
        start=st.integers(0, 0xFFFF),
        sizes=st.lists(st.integers(1, 3000), min_size=1, max_size=4),
        limits=st.lists(st.integers(0, 1100), max_size=4),
    )
    def test_any_cut_of_the_stream_delivers_the_same_words(self, packet_size, rows, pixels, start, sizes, limits):
        vd.reset()
        device = vd.plug()
        device.set_max_packet_size(packet_size)
        device.set_pattern(start)
        device.set_chunk_sizes(sizes)
        device.set_transfer_limits(limits)
        host = Ftdi()
        try:
            host.open_sync_fifo()
            host.transact(SET_PIXEL_COUNT, pixels)
            payload = host.read_rows(rows, pixel_count=pixels, chunk_sizes=sizes)
            assert words(payload) == list(vd.pattern_words(rows * pixels, start))
        finally:
            host.close()
            host.free()

    def test_chunk_headers_follow_the_cycle(self, device, host):
        device.set_pattern(0)
        device.set_chunk_sizes([5, 3])
        host.transact(SET_PIXEL_COUNT, 10)
        sequence = host.send(READ_ROWS, 1)
        stream = host.read_available()
        payload = struct.pack("<10H", *range(10))
        assert stream == answer(READ_ROWS, sequence) + chunks(payload, [5, 3])
        assert [length for _, length, _ in parse_chunks(stream[ANSWER_SIZE:])] == [5, 3, 5, 3, 4]

    def test_each_frame_restarts_the_pattern(self, device, host):
        device.set_pattern(100)
        first = host.read_rows(2)
        assert host.read_rows(2) == first

    def test_pending_counts_the_unread_reply(self, device, host):
        host.send(READ_ROWS, 3)
        assert device.pending() == ANSWER_SIZE + len(chunks(bytes(3 * 8204), [4096]))
        host.read_available()
        assert device.pending() == 0

    def test_record_data_keeps_the_last_payload(self, device, host):
        device.set_pattern(0)
        host.read_rows(1)
        assert device.sent_data() == b""
        device.record_data(True)
        host.read_rows(2)
        last = host.read_rows(1)
        assert device.sent_data() == last


def samples(payload):
    return [w ^ 0x8000 for w in words(payload)]


@pytest.fixture
def image(device, host):
    """Reads one row of the image at a timer word."""

    def read(timer_word, rows=1):
        host.transact(SET_TIMER, timer_word)
        return samples(host.read_rows(rows))

    return read


class TestImage:
    def test_dark_level_without_exposure(self, image):
        row = image(0)
        assert 1000 <= statistics.median(row) <= 2000
        assert statistics.pstdev(row) > 3  # noise, not a constant

    def test_startup_exposure_is_moderate(self, image):
        row = image(1000)
        assert 1000 < min(row) and max(row) < 50_000
        assert max(row) > 5_000

    def test_ten_times_the_exposure_is_brighter_and_clips(self, image):
        moderate = image(1000)
        bright = image((1 << 16) | 1000)  # 1000 x 10
        assert statistics.mean(bright) > 3 * statistics.mean(moderate)
        assert bright.count(65535) > 10
        # Saturation stops at 65535: nothing wraps around to near zero.
        assert min(bright) > 1000

    def test_deterministic_under_seed(self, device, image):
        device.set_image(seed=7)
        first = image(1000, rows=3)
        device.set_image(seed=7)
        assert image(1000, rows=3) == first
        device.set_image(seed=8)
        other = image(1000, rows=3)
        assert other != first
        rows = [first[i * 4102 : (i + 1) * 4102] for i in range(3)]
        assert rows[0] != rows[1] != rows[2]


class TestScripting:
    def test_push_reply_replaces_replies_in_order(self, device, host):
        device.push_reply(b"#ANSfirst!")
        device.push_reply(b"")
        device.set_pattern(0)
        host.send(SET_TIMER, 5)
        host.send(READ_ROWS, 2)
        sequence = host.send(START, 0)
        assert host.read_available() == b"#ANSfirst!" + answer(START, sequence)
        assert device.timer_word == 5  # the command itself still ran

    def test_push_bytes_go_out_before_later_answers(self, device, host):
        device.push_bytes(b"stale")
        sequence = host.send(START, 0)
        assert host.read_available() == b"stale" + answer(START, sequence)
