import pytest

import usb_device
from support import PRODUCT_ID, TIMEOUT_MS, VENDOR_ID


@pytest.fixture
def sensor(device):
    """An opened UsbDevice on the plugged virtual device, its start-up done."""
    return usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, TIMEOUT_MS)
