"""--virtual: the virtual device in this process, with a sensor plugged."""

import ctypes
import sys

import virtual_device

from .usb_devices import scan


def prepare(vendor_id: int, product_id: int) -> None:
    """Load the virtual device (re-running the command once if need be) and plug
    a sensor with these ids, unless the process has one plugged already: a
    program that calls the tool with sensors of its own keeps them, and its
    settings, as they are."""
    try:
        virtual_device.ensure_loaded()
    except (virtual_device.ReexecRefused, virtual_device.VirtualDeviceError) as error:
        sys.exit(f"usb-device: {error}")
    ids = (vendor_id, product_id)
    # Asked of the virtual device itself: a trace's layer above it would record the question.
    ours = ctypes.CDLL(virtual_device.LIBRARY)
    if not any((info.vendor, info.product) == ids for info in scan(ids, open_each=False, usb=ours).found):
        virtual_device.plug(vendor_id, product_id)
