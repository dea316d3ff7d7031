"""Ctrl-C ends a call that waits for the device, although the call holds the
interpreter lock, and leaves the device as any failed read does."""

import signal
import subprocess
import sys
import time

import pytest

import virtual_device

WAITING_SESSION = """
import sys, time, usb_device, virtual_device
virtual_device.set_timing(True)
device = virtual_device.plug(0x0403, 0x6014)
call = sys.argv[1]
if call == "constructor":
    device.inject(virtual_device.Fault.NO_ANSWER, nth=3)
else:
    sensor = usb_device.UsbDevice(0x0403, 0x6014, 5000)
    device.set_pattern()
    if call == "set_timer":
        device.inject(virtual_device.Fault.NO_ANSWER)
    elif call == "read_frame":
        device.inject(virtual_device.Fault.SHORT_DATA, arg=5000)
    else:
        sensor.set_timer(2000)  # rows flow, 2 ms each: 5 s for the frame
print("waiting", flush=True)
started = time.monotonic()
try:
    if call == "constructor":
        usb_device.UsbDevice(0x0403, 0x6014, 5000)
    elif call == "set_timer":
        sensor.set_timer(100)
    elif call == "read_frame":
        sensor.read_frame(1)
    else:
        sensor.read_frame(2500)
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - started, flush=True)
if call != "constructor":
    print("opened", sensor.is_opened)
"""


def interrupt(session, *args, after):
    """Runs a session that prints "waiting" before its call, and sends it
    Ctrl-C `after` seconds later: (time.monotonic_ns() of the signal, out, err)."""
    process = subprocess.Popen(
        [sys.executable, "-c", session, *args],
        env=virtual_device.preload_env(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert process.stdout.readline() == "waiting\n", process.stderr.read()
        time.sleep(after)
        signalled = time.monotonic_ns()
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=30)
    finally:
        process.kill()
    return signalled, out, err


@pytest.mark.parametrize("call", ["constructor", "set_timer", "read_frame", "read_frame_while_rows_flow"])
def test_ctrl_c_ends_a_call_that_waits_on_the_device(call):
    _, out, err = interrupt(WAITING_SESSION, call, after=0.3)
    lines = dict(line.split(" ", 1) for line in out.splitlines())
    assert "interrupted" in lines, err
    # Signalled 0.3 s into a 5 s deadline; honoured within the next 300 ms.
    assert float(lines["interrupted"]) < 0.3 + 0.3 + 0.4, "the loose part covers a loaded machine"
    if call != "constructor":
        assert lines["opened"] == "True"


# A device gone silent: every bulk IN stalls (not even the bridge's status
# packets come), so no transfer ends before the USB timeout. Prints when the
# KeyboardInterrupt was raised, on the clock shared by every process.
SILENT_SESSION = """
import time, usb_device, virtual_device
virtual_device.set_timing(True)
device = virtual_device.plug(0x0403, 0x6014)
sensor = usb_device.UsbDevice(0x0403, 0x6014, 5000)
for nth in range(1, 100):
    device.inject(virtual_device.Fault.STALL, nth=nth)
print("waiting", flush=True)
try:
    sensor.read_frame(1)
except KeyboardInterrupt:
    print(time.monotonic_ns(), flush=True)
"""


def test_ctrl_c_ends_a_wait_on_a_silent_device_within_one_wake_up():
    signalled, out, err = interrupt(SILENT_SESSION, after=0.1)
    assert out.strip(), err
    # One wake-up is 10 ms; the rest covers a loaded machine, and stays far
    # below the 300 ms a stalled transfer lasts.
    assert (int(out) - signalled) / 1e9 < 0.05
