"""A libusb client nobody here wrote: pyftdi on pyusb's libusb1 backend,
pointed at the virtual device's library with find_library, drives the
virtual FT232H as it would drive the chip."""

import time

import pytest
import usb.backend.libusb1
import usb.core
from pyftdi.ftdi import Ftdi

import virtual_device as vd
from documented import PIXELS, PRODUCT_ID, VENDOR_ID
from wire import ANSWER_SIZE, READ_ROWS, START, answer, chunked_size, command, parse_chunks, pattern_frame, words


@pytest.fixture
def backend():
    found = usb.backend.libusb1.get_backend(find_library=lambda name: vd.LIBRARY)
    assert found is not None, "pyusb found a libusb function missing"
    return found


def read_exactly(ftdi, size, timeout=5.0):
    received = bytearray()
    deadline = time.monotonic() + timeout
    while len(received) < size and time.monotonic() < deadline:
        received += ftdi.read_data_bytes(size - len(received), attempt=1)
    return bytes(received)


def test_pyftdi_reads_an_answer_and_a_frame(chip, backend):
    chip.set_pattern(0)
    device = usb.core.find(idVendor=VENDOR_ID, idProduct=PRODUCT_ID, backend=backend)
    assert (device.product, device.speed) == ("Virtual FT232H", usb.util.SPEED_HIGH)
    ftdi = Ftdi()
    ftdi.open_from_device(device)
    try:
        ftdi.set_latency_timer(1)
        ftdi.set_bitmode(0x40, Ftdi.BitMode.SYNCFF)
        assert (chip.latency_ms, chip.bitmode) == (1, (0x40, 0x40))
        ftdi.write_data(command(START, 7, 0))
        assert read_exactly(ftdi, ANSWER_SIZE) == answer(START, 7)
        ftdi.write_data(command(READ_ROWS, 8, 2))
        reply = read_exactly(ftdi, ANSWER_SIZE + chunked_size(2 * 2 * PIXELS))
        assert reply[:ANSWER_SIZE] == answer(READ_ROWS, 8)
        payload = b"".join(data for _, _, data in parse_chunks(reply[ANSWER_SIZE:]))
        assert words(payload) == list(pattern_frame(2)[0].ravel() ^ 0x8000)
    finally:
        ftdi.close()
    assert chip.commands() == [(START, 7, 0), (READ_ROWS, 8, 2)]
