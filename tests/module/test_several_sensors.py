"""Several sensors with the same ids: UsbDevice opens the first one, in libusb's
order, that no handle holds; with one device an open is what it always was."""

import pytest

import usb_device
import virtual_device
from documented import NOT_OPENED, PRODUCT_ID, VENDOR_ID
from probes import TIMEOUT_MS


def _open():
    return usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, TIMEOUT_MS)


def _claims(devices):
    return [d.counters()["claims"] for d in devices]


@pytest.fixture
def two():
    virtual_device.set_timing(False)
    return virtual_device.plug(), virtual_device.plug()


def test_sensors_open_in_turn_and_a_closed_one_is_free_again(two):
    first, second = two
    a, b = _open(), _open()
    assert _claims(two) == [1, 1]
    with pytest.raises(NOT_OPENED[0], match=f"^{NOT_OPENED[1]}$"):
        _open()
    # Each object reads from its own sensor: the firmware sees the timer it was sent.
    a.set_timer(20)
    b.set_timer(30)
    assert (first.timer_word, second.timer_word) == (200, 300)
    a.close()
    c = _open()
    assert _claims(two) == [2, 1]
    for device in (b, c):
        assert device.read_frame(2).samples.shape == (2, device.get_pixel_count())
        device.close()


def test_a_sensor_held_by_another_process_is_passed_over(two):
    first, second = two
    first.set_held_elsewhere()
    device = _open()
    assert _claims(two) == [1, 1]  # the first: the other program's claim
    assert [c.request for c in first.controls()] == [], "nothing was sent to the held sensor"
    device.close()
    first.set_held_elsewhere(False)
    _open().close()
    assert _claims(two) == [2, 1], "let go, the first is the first again"


def test_with_one_device_held_the_open_fails_as_before(device):
    device.set_held_elsewhere()
    with pytest.raises(NOT_OPENED[0], match=f"^{NOT_OPENED[1]}$"):
        _open()
    assert device.controls() == [] and device.commands() == []
