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


# A fresh frame size: its memory is faulted in before the command goes out,
# so the rows, once they come, land in pages that are there. The page-fault
# count is sampled in a signal handler that the read runs between transfers
# (the first runs once the answer is in); faults after that came while the
# sensor was sending. Counts, not times: a busy machine changes nothing.
FAULTS_DURING_A_FRAME = """
import resource, signal
import usb_device, virtual_device
virtual_device.set_timing(True)
device = virtual_device.plug(0x0403, 0x6014)
sensor = usb_device.UsbDevice(0x0403, 0x6014, 5000)
device.set_pattern()
faults = [None, None]  # at the first sample and the last

def sample(*_):
    count = resource.getrusage(resource.RUSAGE_THREAD).ru_minflt
    faults[0] = count if faults[0] is None else faults[0]
    faults[1] = count

signal.signal(signal.SIGALRM, sample)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
sensor.read_frame(5_000)
signal.setitimer(signal.ITIMER_REAL, 0)
print(faults[1] - faults[0])
"""


# AddressSanitizer's shadow of the frame is brought in as the rows are
# written, whatever the module puts in place beforehand.
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory faults as the rows come")
def test_a_fresh_frame_s_memory_is_in_place_before_its_rows_come():
    result = run_python(FAULTS_DURING_A_FRAME, timeout=120)
    assert result.returncode == 0, result.stderr
    # 5,000 rows take 41 MB: at least 20 huge pages or 10,000 small ones,
    # each a fault if the rows had to bring them in.
    assert int(result.stdout) < 10


# The pool keeps six freed mappings; a seventh and eighth length push out the
# two kept longest. The samples of frames of 8 to 15 rows are mappings of
# their own (each over 128 KiB, the frames' words under it), one length each.
OLDEST_GO_FIRST = """
import usb_device, virtual_device
virtual_device.set_timing(False)
device = virtual_device.plug(0x0403, 0x6014)
sensor = usb_device.UsbDevice(0x0403, 0x6014, 5000)
device.set_pattern()
addresses = []
for rows in range(8, 16):
    samples = sensor.read_frame(rows).samples
    addresses.append(samples.ctypes.data)
    del samples

def mapped(address):
    for line in open("/proc/self/maps"):
        low, high = (int(end, 16) for end in line.split()[0].split("-"))
        if low <= address < high:
            return True
    return False

# A mapping given back leaves a hole that a later frame's mapping may fill:
# an address inside a later frame's samples is not the pool's old mapping.
def refilled(index):
    return any(
        start <= addresses[index] < start + rows * sensor.get_pixel_count() * 4
        for rows, start in zip(range(8 + index + 1, 16), addresses[index + 1 :])
    )

print(" ".join(str(int(mapped(address) and not refilled(i))) for i, address in enumerate(addresses)))
"""


def test_a_new_frame_size_pushes_out_the_mappings_kept_longest():
    result = run_python(OLDEST_GO_FIRST)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0", "0"] + ["1"] * 6
