"""REALISTIC timing paces the device; FAST never waits. Bounds are loose on
purpose: the machines running these tests are shared and noisy."""

import threading
import time

import pytest

import virtual_device as vd
from ftdi_client import START, answer

STATUS = b"\x32\x60"


def elapsed(action):
    began = time.monotonic()
    result = action()
    return time.monotonic() - began, result


@pytest.fixture
def realistic(device):
    vd.set_timing(True)
    return device


def test_fast_timing_never_waits(device, host):
    seconds, _ = elapsed(lambda: [host.raw_read(4096) for _ in range(50)])
    assert seconds < 50 * 0.016 / 2


@pytest.mark.parametrize("latency_ms", [16, 40])
def test_status_only_reply_waits_the_latency_timer(realistic, host, latency_ms):
    if latency_ms != 16:
        assert host.set_latency(latency_ms) == 0
    seconds, reply = elapsed(lambda: host.raw_read(4096))
    assert reply == (0, STATUS)
    assert latency_ms / 1000 * 0.95 <= seconds < 1.0


def test_a_read_waits_for_a_late_answer_past_the_latency_timer(realistic, host):
    realistic.set_answer_delay_us(60_000)
    host.send(START, 0)
    seconds, (result, raw) = elapsed(lambda: host.raw_read(4096))
    assert (result, raw[2:]) == (0, answer(START, 0))
    assert 0.055 <= seconds < 1.0


def test_a_read_gives_up_on_a_late_answer_at_its_timeout(realistic, host):
    realistic.set_answer_delay_us(250_000)
    host.send(START, 0)
    seconds, reply = elapsed(lambda: host.raw_read(4096, timeout=50))
    assert reply == (0, STATUS)
    assert 0.045 <= seconds < 0.24
    assert host.read_exactly(10) == answer(START, 0)


def test_data_is_paced_at_the_link_rate(realistic, host):
    realistic.set_pattern(0)
    realistic.set_link_rate(4_000_000)
    rows = 100  # 820,400 bytes: about 0.2 s at 4 MB/s
    seconds, payload = elapsed(lambda: host.read_rows(rows))
    assert len(payload) == rows * 8204
    assert 0.19 <= seconds < 3.0


def test_a_waiting_read_takes_data_that_arrives_meanwhile(realistic, host):
    assert host.set_latency(250) == 0
    later = threading.Timer(0.02, realistic.push_bytes, args=(b"hi",))
    later.start()
    seconds, reply = elapsed(lambda: host.raw_read(4096))
    later.join()
    assert reply == (0, STATUS + b"hi")
    assert 0.015 <= seconds < 0.2
