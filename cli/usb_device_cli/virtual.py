"""--virtual: the virtual device in this process, with one sensor plugged."""

import sys

import virtual_device


def prepare(vendor_id: int, product_id: int) -> None:
    try:
        virtual_device.ensure_loaded()
    except virtual_device.ReexecRefused as error:
        sys.exit(f"usb-device: {error}")
    virtual_device.reset()
    # Bytes and time as the real chip would deliver them.
    virtual_device.set_timing(realistic=True)
    virtual_device.plug(vendor_id, product_id)
