"""The read path on the chip's time rules: transfers kept in flight while the
host is busy, close() after a failed read, and cancels that come back late
or never."""

import gc
import json
import time

import pytest

import usb_device
import virtual_device
from documented import BAD_CHUNK, PRODUCT_ID, VENDOR_ID
from shell import run_python
from virtual_device import Fault
from wire import ANY_ANSWER

SLACK = 0.15  # seconds a shared machine may add to any wait
# close() gives up on cancelled transfers once none has come back for 0.5 s;
# one that waited for a lost cancel would never return. Ten times that is a
# bound no load on the machine reaches and only that fault passes.
UNBOUNDED_CLOSE_S = 5.0

# The host's thread is busy 2 ms in every 5 (a signal handler run inside the
# read, while it holds the interpreter lock) while a frame of 60 rows crosses
# the link. Prints the device's counters, or what was wrong.
BUSY_HOST_SESSION = """
import json, signal, time, numpy, usb_device, virtual_device
virtual_device.set_timing(True)
device = virtual_device.plug(0x0403, 0x6014)
sensor = usb_device.UsbDevice(0x0403, 0x6014, 1000)
device.set_pattern()

def busy(number, frame):
    end = time.monotonic() + 0.002
    while time.monotonic() < end:
        pass

signal.signal(signal.SIGALRM, busy)
device.clear_logs()
signal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)
frame = sensor.read_frame(60)
signal.setitimer(signal.ITIMER_REAL, 0)
words = numpy.array(virtual_device.pattern_words(60 * 4102)).reshape(60, 4102)
assert numpy.array_equal(frame.samples, words ^ 0x8000)
print(json.dumps(device.counters()))
"""


def test_a_frame_keeps_every_transfer_waiting_in_the_host_controller_while_the_host_is_busy():
    """The chip has a transfer to fill while the host is away only if several
    wait in the host controller: eight of 32 packets carry the link for the
    3 ms a host may come back late. They all go out as the frame starts,
    which no load on the machine can change; what they save in time held off
    is a figure of scripts/benchmark."""
    result = run_python(BUSY_HOST_SESSION)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)["most_in_flight"] >= 8


@pytest.fixture
def chip(device):
    virtual_device.set_timing(True)
    return device


def test_close_after_a_failed_read_ends_at_once_and_takes_nothing_more(chip):
    sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, 1000)
    chip.set_link_rate(1_000_000)  # full packets every 0.5 ms: transfers in flight end only when full
    chip.inject(Fault.BAD_CHUNK_TAG, arg=1)
    chip.record_packets()
    with pytest.raises(BAD_CHUNK[0], match=BAD_CHUNK[1]):
        sensor.read_frame(20)  # fails after its first chunk, with the rest of the frame on its way
    began = time.monotonic_ns()
    sensor.close()
    closing = (time.monotonic_ns() - began) / 1e9
    taken = sum(packet.size - 2 for packet in chip.packets() if packet.sent_ns >= began)
    assert closing < SLACK
    assert taken <= 16_000  # what the link brings in 16 ms: the machine's delay, never a transfer run to its end


@pytest.mark.parametrize("ending", ["close", "del"])
@pytest.mark.parametrize(
    "fault, arg",
    [(Fault.LOST_CANCEL, None), (Fault.SLOW_CANCEL, 100)],
    ids=["lost", "slow"],
)
def test_cancels_that_come_back_late_or_never_leave_closing_bounded(chip, fault, arg, ending):
    sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, 1000)
    # A bad chunk header, then silence: the transfer in flight for the rest
    # of the frame stalls, and its cancel comes back late or never. The reply
    # is in the chip before the first transfer starts, so that one brings it.
    chip.set_answer_delay_us(0)
    chip.push_reply(ANY_ANSWER + b"#DAZ\x00\x10")
    chip.inject(Fault.STALL, nth=2)
    chip.inject(fault, arg=arg)
    with pytest.raises(BAD_CHUNK[0], match=BAD_CHUNK[1]):
        sensor.read_frame(3)
    began = time.monotonic()
    if ending == "close":
        sensor.close()
        assert not sensor.is_opened
    else:
        del sensor
        gc.collect()
    assert time.monotonic() - began < UNBOUNDED_CLOSE_S
    assert chip.counters()["cancels"] == 1  # the cancel met the fault
    chip.set_pattern()
    assert usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, 1000).read_frame(2).samples.shape == (2, 4102)
