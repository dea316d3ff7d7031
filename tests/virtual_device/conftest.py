import pytest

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
