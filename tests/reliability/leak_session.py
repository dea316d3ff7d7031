"""A scripted session for leak checkers: open, timer, frames small and large,
every kind of failure, close, delete, unplug, repeated a few times.

Run it with the virtual device preloaded, under valgrind (normal build) or on
the ASan build, where it asks LeakSanitizer for a report once the session's
objects are gone, before the interpreter's own teardown: CPython leaves memory
behind at exit by design, which says nothing about this module.

    python leak_session.py [cycles]
"""

import ctypes
import gc
import os
import sys

import virtual_device as vd
from virtual_device import Fault

vd.ensure_loaded()  # before libftdi is loaded, so that it binds to the virtual device
import usb_device  # noqa: E402

VENDOR_ID, PRODUCT_ID = 0x0403, 0x6014


def expect_failure(call, *arguments):
    try:
        call(*arguments)
    except (RuntimeError, OverflowError, ValueError, MemoryError, TypeError):
        return
    raise AssertionError(f"{call.__name__}{arguments} did not fail")


def opened():
    """A fresh device and an opened UsbDevice on it."""
    vd.reset()
    device = vd.plug(VENDOR_ID, PRODUCT_ID)
    device.set_pattern(0x7F00)
    return device, usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, 20)


def session():
    vd.reset()
    device = vd.plug(VENDOR_ID, PRODUCT_ID)
    expect_failure(usb_device.UsbDevice, VENDOR_ID, PRODUCT_ID + 1, 20)
    device.inject(Fault.BAD_ANSWER_TAG, nth=2)
    expect_failure(usb_device.UsbDevice, VENDOR_ID, PRODUCT_ID, 20)

    device, sensor = opened()
    sensor.set_timer(500)
    for rows in (0, 1, 3, 300, 300):  # 300 rows take the large-buffer path
        frame = sensor.read_frame(rows)
        assert frame.samples.shape == frame.clipped.shape == (rows, 4102)
    expect_failure(sensor.read_frame, -1)
    expect_failure(sensor.read_frame, 2**31 - 1)
    expect_failure(sensor.set_timer, 10**6)
    expect_failure(sensor.set_timer, -1)
    sensor.close()
    expect_failure(sensor.set_timer, 100)
    del sensor, frame

    # Each failure on a device of its own, the object deleted while still open.
    for fault, arg in (
        (Fault.BAD_CHUNK_TAG, 1),
        (Fault.LONG_CHUNK, 0),
        (Fault.SHORT_DATA, 100),
        (Fault.NO_ANSWER, None),
        (Fault.READ_ERROR, None),
        (Fault.STALL, None),
        (Fault.WRITE_ERROR, None),
        (Fault.UNPLUG, None),
    ):
        device, sensor = opened()
        device.inject(fault, arg=arg)
        expect_failure(sensor.read_frame, 2)
        del sensor

    device, sensor = opened()
    device.inject(Fault.RELEASE_ERROR)
    expect_failure(sensor.close)
    del sensor
    gc.collect()


def leak_check():
    """LeakSanitizer's verdict now, where it runs (the ASan build): 0 if clean."""
    try:
        check = ctypes.CDLL(None).__lsan_do_recoverable_leak_check
    except AttributeError:
        return 0
    return check()


def main():
    for _ in range(int(sys.argv[1]) if len(sys.argv) > 1 else 3):
        session()
    vd.reset()
    gc.collect()
    leaked = leak_check()
    print("leak session done", "with leaks" if leaked else "")
    sys.stdout.flush()
    # Skip the interpreter's teardown: what it leaves behind is not ours, and
    # a checker looking at exit (valgrind) would report it all.
    os._exit(1 if leaked else 0)


if __name__ == "__main__":
    main()
