import pytest

import virtual_device


@pytest.fixture(autouse=True)
def fresh_virtual_device(virtual_device_library):
    # Through the installed pytest plugin: the run is re-executed with the
    # virtual device preloaded, and the library is reset around every test.
    return virtual_device_library


@pytest.fixture
def device():
    """The default 0x0403/0x6014 device, plugged, in FAST timing."""
    virtual_device.set_timing(False)
    return virtual_device.plug(0x0403, 0x6014)
