"""--virtual: the virtual device in this process, with one sensor plugged."""

import sys

import virtual_device


def prepare(vendor_id: int, product_id: int) -> None:
    try:
        virtual_device.ensure_loaded()
    except virtual_device.ReexecRefused as error:
        sys.exit(f"usb-device: {error}")
    # Nothing plugged yet, and bytes and time as the real chip delivers them.
    virtual_device.reset()
    virtual_device.plug(vendor_id, product_id)
