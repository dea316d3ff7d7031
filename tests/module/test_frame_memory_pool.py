"""The memory that freed frames and arrays leave behind: a stream of equal
frames reuses it, and the process does not keep it for ever."""

import ctypes

import pytest

from shell import run_python

SANITIZED = hasattr(ctypes.CDLL(None), "__asan_poison_memory_region")

# Reads frames of several large sizes with both arrays, drops everything,
# then asks NumPy for 2 GiB under a 3 GiB address-space limit.
LARGE_FRAMES_DROPPED = """
import resource, sys
import numpy as np
import usb_device, virtual_device
virtual_device.set_timing(False)
device = virtual_device.plug(0x0403, 0x6014)
sensor = usb_device.UsbDevice(0x0403, 0x6014, 5000)
device.set_pattern()
limit = 3 << 30
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
for rows in (40_000, 20_000, 13_333):
    frame = sensor.read_frame(rows)
    samples, clipped = frame.samples, frame.clipped
    del frame, samples, clipped
block = np.ones(2 << 30, dtype=np.uint8)
print(int(block[-1]))
"""


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves far more address space than the limit")
def test_dropped_large_frames_leave_room_for_the_host_s_own_memory():
    result = run_python(LARGE_FRAMES_DROPPED, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "1"


# The pool gives back what waited unused: after the idle time, the next
# allocation of another size finds the old mappings gone.
IDLE_MAPPINGS = """
import sys, time
import usb_device, virtual_device
virtual_device.set_timing(False)
device = virtual_device.plug(0x0403, 0x6014)
sensor = usb_device.UsbDevice(0x0403, 0x6014, 5000)
device.set_pattern()

def mapped_kib():
    return sum(int(line.split()[1]) for line in open("/proc/self/smaps") if line.startswith("Size:"))

sensor.read_frame(5_000)
kept = mapped_kib()
time.sleep(float(sys.argv[1]))
sensor.read_frame(100)
print(kept - mapped_kib())
"""


@pytest.mark.parametrize("idle_s, released", [(0, False), (11, True)])
def test_mappings_kept_unused_are_given_back(faketime_env, idle_s, released):
    # The monotonic clock runs twenty times fast: eleven seconds pass in half of one.
    env = faketime_env(FAKETIME="+0 x20")
    del env["FAKETIME_DONT_FAKE_MONOTONIC"]
    result = run_python(IDLE_MAPPINGS, str(idle_s), env=env)
    assert result.returncode == 0, result.stderr
    # A 5,000-row frame's words take 40 MiB; the 100-row frame maps under 1 MiB.
    assert (int(result.stdout) >= 39 << 10) is released
