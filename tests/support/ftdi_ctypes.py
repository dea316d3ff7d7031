"""One ctypes binding of libftdi1, and of the libusb-1.0 calls made below it,
for the tests and the benchmark's pure-Python driver. Each struct declares
only its leading fields, the ones callers touch; the layouts are those of
ftdi.h and libusb.h; the device descriptor is the usb-device tool's."""

import ctypes
import functools
import pathlib
import re

from usb_device_cli.usb_devices import DeviceDescriptor as LibusbDeviceDescriptor

_p = ctypes.c_void_p
_u8 = ctypes.c_ubyte
_int = ctypes.c_int

LIBUSB_HEADER = "/usr/include/libusb-1.0/libusb.h"


def enumerators(path):
    """Every enumerator of the C header's enums whose value is an integer
    literal (or follows one): {name: value}."""
    text = re.sub(r"/\*.*?\*/|//[^\n]*", "", pathlib.Path(path).read_text(), flags=re.S)
    values = {}
    for body in re.findall(r"\benum\s+\w*\s*\{(.*?)\}", text, flags=re.S):
        value = -1  # the first one is 0 unless it says otherwise
        for entry in filter(None, (part.strip() for part in body.split(","))):
            name, _, literal = (piece.strip() for piece in entry.partition("="))
            try:
                value = int(literal.rstrip("uU"), 0) if literal else None if value is None else value + 1
            except ValueError:
                value = None
            if value is not None:
                values[name] = value
    return values


_libusb_h = enumerators(LIBUSB_HEADER)
LIBUSB_TRANSFER_TYPE_BULK = _libusb_h["LIBUSB_TRANSFER_TYPE_BULK"]
LIBUSB_ERROR_IO, LIBUSB_ERROR_INVALID_PARAM = _libusb_h["LIBUSB_ERROR_IO"], _libusb_h["LIBUSB_ERROR_INVALID_PARAM"]
LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_NOT_FOUND = (
    _libusb_h["LIBUSB_ERROR_NO_DEVICE"],
    _libusb_h["LIBUSB_ERROR_NOT_FOUND"],
)
LIBUSB_ERROR_BUSY, LIBUSB_ERROR_TIMEOUT = _libusb_h["LIBUSB_ERROR_BUSY"], _libusb_h["LIBUSB_ERROR_TIMEOUT"]
LIBUSB_ERROR_OVERFLOW, LIBUSB_ERROR_INTERRUPTED = (
    _libusb_h["LIBUSB_ERROR_OVERFLOW"],
    _libusb_h["LIBUSB_ERROR_INTERRUPTED"],
)
LIBUSB_SPEED_FULL, LIBUSB_SPEED_HIGH = _libusb_h["LIBUSB_SPEED_FULL"], _libusb_h["LIBUSB_SPEED_HIGH"]
TRANSFER_COMPLETED, TRANSFER_ERROR = _libusb_h["LIBUSB_TRANSFER_COMPLETED"], _libusb_h["LIBUSB_TRANSFER_ERROR"]
TRANSFER_TIMED_OUT, TRANSFER_CANCELLED = _libusb_h["LIBUSB_TRANSFER_TIMED_OUT"], _libusb_h["LIBUSB_TRANSFER_CANCELLED"]
TRANSFER_NO_DEVICE, TRANSFER_OVERFLOW = _libusb_h["LIBUSB_TRANSFER_NO_DEVICE"], _libusb_h["LIBUSB_TRANSFER_OVERFLOW"]


class FtdiContextHead(ctypes.Structure):
    """struct ftdi_context: libftdi1 has no setter for the USB timeouts, and
    keeps its read buffer and packet size there."""

    _fields_ = [
        ("usb_ctx", _p),
        ("usb_dev", _p),
        ("usb_read_timeout", _int),
        ("usb_write_timeout", _int),
        ("type", _int),
        ("baudrate", _int),
        ("bitbang_enabled", _u8),
        ("readbuffer", _p),
        ("readbuffer_offset", ctypes.c_uint),
        ("readbuffer_remaining", ctypes.c_uint),
        ("readbuffer_chunksize", ctypes.c_uint),
        ("writebuffer_chunksize", ctypes.c_uint),
        ("max_packet_size", ctypes.c_uint),
    ]


class LibusbTransfer(ctypes.Structure):
    """struct libusb_transfer."""

    _fields_ = [
        ("dev_handle", _p),
        ("flags", ctypes.c_uint8),
        ("endpoint", _u8),
        ("type", _u8),
        ("timeout", ctypes.c_uint),
        ("status", _int),
        ("length", _int),
        ("actual_length", _int),
        ("callback", _p),
        ("user_data", _p),
        ("buffer", _p),
        ("num_iso_packets", _int),
    ]


class Timeval(ctypes.Structure):
    """struct timeval, the timeout of libusb's event calls."""

    _fields_ = [("tv_sec", ctypes.c_long), ("tv_usec", ctypes.c_long)]


TRANSFER_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.POINTER(LibusbTransfer))


def _declare(library, signatures):
    for name, args, result in signatures:
        function = getattr(library, name)
        function.argtypes = args
        function.restype = result
    return library


libftdi = _declare(
    ctypes.CDLL("libftdi1.so.2"),
    [
        ("ftdi_new", [], _p),
        ("ftdi_free", [_p], None),
        ("ftdi_usb_open", [_p, _int, _int], _int),
        ("ftdi_usb_close", [_p], _int),
        ("ftdi_set_bitmode", [_p, _u8, _u8], _int),
        ("ftdi_set_latency_timer", [_p, _u8], _int),
        ("ftdi_read_data", [_p, _p, _int], _int),
        ("ftdi_write_data", [_p, _p, _int], _int),
        ("ftdi_read_data_submit", [_p, _p, _int], _p),
        ("ftdi_write_data_submit", [_p, _p, _int], _p),
        ("ftdi_transfer_data_done", [_p], _int),
        ("ftdi_get_error_string", [_p], ctypes.c_char_p),
        ("ftdi_read_eeprom", [_p], _int),
        ("ftdi_eeprom_decode", [_p, _int], _int),
        ("ftdi_get_eeprom_value", [_p, _int, ctypes.POINTER(_int)], _int),
    ],
)


@functools.cache
def libusb():
    """The virtual device's libusb-1.0: preloaded, it is the one libftdi1 is
    bound to. Bound on first use, so the benchmark's driver needs none."""
    import virtual_device

    return _declare(
        ctypes.CDLL(virtual_device.LIBRARY),
        [
            ("libusb_init", [ctypes.POINTER(_p)], _int),
            ("libusb_exit", [_p], None),
            ("libusb_get_device_list", [_p, ctypes.POINTER(ctypes.POINTER(_p))], ctypes.c_ssize_t),
            ("libusb_free_device_list", [ctypes.POINTER(_p), _int], None),
            ("libusb_get_device_descriptor", [_p, ctypes.POINTER(LibusbDeviceDescriptor)], _int),
            ("libusb_ref_device", [_p], _p),
            ("libusb_unref_device", [_p], None),
            ("libusb_open", [_p, ctypes.POINTER(_p)], _int),
            ("libusb_close", [_p], None),
            ("libusb_get_device", [_p], _p),
            ("libusb_claim_interface", [_p, _int], _int),
            ("libusb_bulk_transfer", [_p, _u8, _p, _int, ctypes.POINTER(_int), ctypes.c_uint], _int),
            ("libusb_alloc_transfer", [_int], ctypes.POINTER(LibusbTransfer)),
            ("libusb_free_transfer", [ctypes.POINTER(LibusbTransfer)], None),
            ("libusb_submit_transfer", [ctypes.POINTER(LibusbTransfer)], _int),
            ("libusb_cancel_transfer", [ctypes.POINTER(LibusbTransfer)], _int),
            ("libusb_handle_events_timeout_completed", [_p, ctypes.POINTER(Timeval), _p], _int),
        ],
    )
