import pytest

import usb_device
from documented import PRODUCT_ID, VENDOR_ID
from probes import TIMEOUT_MS


@pytest.fixture
def sensor(device):
    """An opened UsbDevice on the plugged virtual device, its start-up done."""
    return usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, TIMEOUT_MS)
