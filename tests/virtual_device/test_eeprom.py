"""The bridge's EEPROM as libftdi reads and decodes it: FIFO mode for channel A, a valid checksum."""

import ctypes

from ftdi_ctypes import libftdi

EEPROM_VENDOR_ID, EEPROM_PRODUCT_ID, EEPROM_CHANNEL_A_TYPE = 0, 1, 13  # libftdi's enum ftdi_eeprom_value
CHANNEL_IS_FIFO = 0x1


def test_libftdi_decodes_a_fifo_mode_eeprom(device):
    context = libftdi.ftdi_new()
    try:
        assert libftdi.ftdi_usb_open(context, 0x0403, 0x6014) == 0
        assert libftdi.ftdi_read_eeprom(context) == 0
        assert libftdi.ftdi_eeprom_decode(context, 0) == 0, "checksum"
        values = {}
        for name in (EEPROM_VENDOR_ID, EEPROM_PRODUCT_ID, EEPROM_CHANNEL_A_TYPE):
            value = ctypes.c_int()
            assert libftdi.ftdi_get_eeprom_value(context, name, ctypes.byref(value)) == 0
            values[name] = value.value
        assert values == {EEPROM_VENDOR_ID: 0x0403, EEPROM_PRODUCT_ID: 0x6014, EEPROM_CHANNEL_A_TYPE: CHANNEL_IS_FIFO}
        assert libftdi.ftdi_usb_close(context) == 0
    finally:
        libftdi.ftdi_free(context)
    assert all(request == 0x90 for _, request, _, _ in device.controls()[-128:])
