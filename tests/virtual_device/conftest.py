import pytest

import virtual_device as vd
from ftdi_client import Ftdi


@pytest.fixture
def ftdi():
    """A libftdi context, closed and freed after the test."""
    client = Ftdi()
    yield client
    client.close()
    client.free()


@pytest.fixture
def host(device, ftdi):
    """libftdi opened on the default device as the acquisition host does."""
    return ftdi.open_sync_fifo()


@pytest.fixture
def chip():
    """A device on the library's default timing, which is the chip's."""
    assert vd.is_realistic()
    return vd.plug()


@pytest.fixture
def link(chip, ftdi):
    return ftdi.open_sync_fifo()
