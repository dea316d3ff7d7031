"""Read deadlines: complete reads succeed however late; short ones fail in time."""

import os
import pathlib
import subprocess
import sys
import time

import pytest

import usb_device
import virtual_device
from documented import PRODUCT_ID, VENDOR_ID
from virtual_device import Fault


def test_a_read_complete_in_one_call_succeeds_past_a_negative_deadline(device):
    sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, -1)
    device.set_pattern()
    assert sensor.read_frame(2).samples.shape == (2, 4102)


def test_a_read_left_short_fails_after_one_read_call_past_a_negative_deadline(device):
    device.push_reply(b"#ANS")
    with pytest.raises(RuntimeError, match="^Device read timeout$"):
        usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, -1)
    # One USB transfer with the four bytes; past the deadline no other starts.
    assert device.counters()["bulk_in_calls"] == 1


def test_late_but_complete_answers_succeed(device):
    virtual_device.set_timing(realistic=True)
    # Every answer trickles out over 100 ms, a byte each 10 ms: each USB
    # transfer brings some of it, until well past the 20 ms deadline.
    device.set_link_rate(100)
    started = time.monotonic()
    sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, 20)
    assert time.monotonic() - started >= 0.3
    sensor.set_timer(10)


@pytest.mark.parametrize("timeout_ms", [0, 50, 300])
def test_silence_fails_after_the_deadline(device, timeout_ms):
    device.inject(Fault.NO_ANSWER, nth=3)
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="^Device read timeout$"):
        usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, timeout_ms)
    waited = time.monotonic() - started
    # Lower bound only as a behaviour check; the upper bound is loose on shared machines.
    assert timeout_ms / 1000 <= waited < timeout_ms / 1000 + 2


FAKETIME = pathlib.Path("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1")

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


@pytest.mark.skipif(not FAKETIME.exists(), reason="libfaketime is not installed")
@pytest.mark.parametrize("speed", ["x50", "x0.02"])
def test_wall_clock_speed_does_not_move_deadlines(speed):
    env = virtual_device.preload_env()
    env["LD_PRELOAD"] = f"{env['LD_PRELOAD']} {FAKETIME}"
    env.update(FAKETIME=f"+0 {speed}", FAKETIME_DONT_FAKE_MONOTONIC="1", FAKETIME_NO_CACHE="1")
    result = subprocess.run(
        [sys.executable, "-c", WALL_CLOCK_SESSION], env=env, capture_output=True, text=True, timeout=60
    )
    text, waited = result.stdout.rsplit(" ", 1)
    assert text == "Device read timeout", result.stderr
    assert 0.3 <= float(waited) < 2.3
