import pytest

import virtual_device


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    # Re-execute with the virtual device preloaded before any test module can
    # load libftdi1. Not done at import: pytest imports this file while it
    # redirects fds 1 and 2, and a re-executed process would inherit that.
    virtual_device.ensure_loaded()


@pytest.fixture(autouse=True)
def fresh_virtual_device():
    virtual_device.reset()
    yield
    virtual_device.reset()


@pytest.fixture
def device():
    """The default 0x0403/0x6014 device, plugged, in FAST timing."""
    virtual_device.set_timing(False)
    return virtual_device.plug(0x0403, 0x6014)
