"""A small ctypes client of the real libftdi1, speaking the sensor's protocol.

It plays the host so the tests see the virtual device exactly as libftdi
reports it; raw_read() goes one level lower to inspect the bulk-IN packets.
"""

import ctypes
import struct
import time

import virtual_device

libftdi = ctypes.CDLL("libftdi1.so.2")
# The preloaded copy: the same libusb_* libftdi1 is bound to.
libusb = ctypes.CDLL(virtual_device.LIBRARY)

_p = ctypes.c_void_p
_u8 = ctypes.c_ubyte


class _Transfer(ctypes.Structure):
    """The leading fields of struct libusb_transfer (libusb.h)."""

    _fields_ = [
        ("dev_handle", _p),
        ("flags", ctypes.c_uint8),
        ("endpoint", ctypes.c_ubyte),
        ("type", ctypes.c_ubyte),
        ("timeout", ctypes.c_uint),
        ("status", ctypes.c_int),
        ("length", ctypes.c_int),
        ("actual_length", ctypes.c_int),
        ("callback", _p),
        ("user_data", _p),
        ("buffer", _p),
        ("num_iso_packets", ctypes.c_int),
    ]


def declare(library, signatures):
    for name, args, result in signatures:
        function = getattr(library, name)
        function.argtypes = args
        function.restype = result


declare(
    libftdi,
    [
        ("ftdi_new", [], _p),
        ("ftdi_free", [_p], None),
        ("ftdi_usb_open", [_p, ctypes.c_int, ctypes.c_int], ctypes.c_int),
        ("ftdi_usb_close", [_p], ctypes.c_int),
        ("ftdi_set_bitmode", [_p, _u8, _u8], ctypes.c_int),
        ("ftdi_set_latency_timer", [_p, _u8], ctypes.c_int),
        ("ftdi_read_data", [_p, _p, ctypes.c_int], ctypes.c_int),
        ("ftdi_write_data", [_p, _p, ctypes.c_int], ctypes.c_int),
        ("ftdi_read_data_submit", [_p, _p, ctypes.c_int], _p),
        ("ftdi_write_data_submit", [_p, _p, ctypes.c_int], _p),
        ("ftdi_transfer_data_done", [_p], ctypes.c_int),
        ("ftdi_get_error_string", [_p], ctypes.c_char_p),
    ],
)
declare(
    libusb,
    [
        (
            "libusb_bulk_transfer",
            [_p, _u8, _p, ctypes.c_int, ctypes.POINTER(ctypes.c_int), ctypes.c_uint],
            ctypes.c_int,
        ),
        ("libusb_alloc_transfer", [ctypes.c_int], ctypes.POINTER(_Transfer)),
        ("libusb_free_transfer", [ctypes.POINTER(_Transfer)], None),
        ("libusb_submit_transfer", [ctypes.POINTER(_Transfer)], ctypes.c_int),
        ("libusb_handle_events_timeout_completed", [_p, _p, _p], ctypes.c_int),
    ],
)


class _ContextHead(ctypes.Structure):
    """The leading fields of struct ftdi_context (ftdi.h)."""

    _fields_ = [
        ("usb_ctx", _p),
        ("usb_dev", _p),
        ("usb_read_timeout", ctypes.c_int),
        ("usb_write_timeout", ctypes.c_int),
        ("type", ctypes.c_int),
        ("baudrate", ctypes.c_int),
        ("bitbang_enabled", ctypes.c_ubyte),
        ("readbuffer", _p),
        ("readbuffer_offset", ctypes.c_uint),
        ("readbuffer_remaining", ctypes.c_uint),
        ("readbuffer_chunksize", ctypes.c_uint),
        ("writebuffer_chunksize", ctypes.c_uint),
        ("max_packet_size", ctypes.c_uint),
    ]


LIBUSB_TRANSFER_TYPE_BULK = 2
SYNC_FIFO = 0x40
USB_TIMEOUT_MS = 300

START, SET_TIMER_WORD, READ_ROWS, SET_PIXEL_COUNT = 1, 2, 5, 12
ANSWER_SIZE = 10
CHUNK_HEADER_SIZE = 6


def command(code, sequence, value, tag=b"#CMD", value_size=4):
    return tag + struct.pack("<BBHi", code, value_size, sequence, value)


def answer(code, sequence, tag=b"#ANS"):
    return tag + struct.pack("<BHBH", code, sequence, 0, 0)


def chunks(payload, sizes):
    """The #DAT stream the device sends for payload with cycled chunk sizes."""
    out, offset, index = bytearray(), 0, 0
    while offset < len(payload):
        size = min(sizes[index % len(sizes)], len(payload) - offset)
        out += b"#DAT" + struct.pack("<H", size) + payload[offset : offset + size]
        offset, index = offset + size, index + 1
    return bytes(out)


def parse_chunks(stream):
    """[(tag, declared_length, payload)] of a #DAT stream."""
    result, offset = [], 0
    while offset < len(stream):
        tag = stream[offset : offset + 4]
        (length,) = struct.unpack_from("<H", stream, offset + 4)
        start = offset + CHUNK_HEADER_SIZE
        result.append((tag, length, stream[start : start + length]))
        offset = start + length
    return result


def words(payload):
    return list(struct.unpack(f"<{len(payload) // 2}H", payload))


class FtdiError(AssertionError):
    pass


class Ftdi:
    """One libftdi context; close() and free() are safe to repeat."""

    def __init__(self):
        self.ctx = libftdi.ftdi_new()
        assert self.ctx, "ftdi_new failed"
        self.sequence = 0

    @property
    def _head(self):
        return _ContextHead.from_address(self.ctx)

    def open(self, vendor=0x0403, product=0x6014):
        return libftdi.ftdi_usb_open(self.ctx, vendor, product)

    def open_sync_fifo(self, vendor=0x0403, product=0x6014):
        """Open as the acquisition host does: sync FIFO, 300 ms USB timeouts."""
        self.check(self.open(vendor, product), "ftdi_usb_open")
        self.check(libftdi.ftdi_set_bitmode(self.ctx, SYNC_FIFO, SYNC_FIFO), "ftdi_set_bitmode")
        self.set_timeouts(USB_TIMEOUT_MS)
        return self

    def set_timeouts(self, milliseconds):
        self._head.usb_read_timeout = milliseconds
        self._head.usb_write_timeout = milliseconds

    def set_bitmode(self, mask, mode):
        return libftdi.ftdi_set_bitmode(self.ctx, mask, mode)

    def set_latency(self, milliseconds):
        return libftdi.ftdi_set_latency_timer(self.ctx, milliseconds)

    def close(self):
        return libftdi.ftdi_usb_close(self.ctx) if self._head.usb_dev else 0

    def free(self):
        if self.ctx:
            libftdi.ftdi_free(self.ctx)
            self.ctx = None

    def error(self):
        return libftdi.ftdi_get_error_string(self.ctx).decode()

    def check(self, result, what):
        if result < 0:
            raise FtdiError(f"{what} returned {result}: {self.error()}")
        return result

    def write(self, data):
        data = bytes(data)
        return libftdi.ftdi_write_data(self.ctx, data, len(data))

    def read(self, size):
        """(result of ftdi_read_data, the bytes it delivered)."""
        buffer = ctypes.create_string_buffer(max(size, 1))
        result = libftdi.ftdi_read_data(self.ctx, buffer, size)
        return result, buffer.raw[: max(result, 0)]

    def read_exactly(self, size, timeout=5.0):
        """Reads until size bytes came, failing on a libftdi error or the deadline."""
        out = bytearray()
        deadline = time.monotonic() + timeout
        while len(out) < size:
            result, data = self.read(size - len(out))
            self.check(result, "ftdi_read_data")
            out += data
            if time.monotonic() > deadline:
                raise FtdiError(f"read {len(out)} of {size} bytes before the deadline")
        return bytes(out)

    def read_available(self, chunk=1 << 16):
        """Everything the device sends until a read returns nothing."""
        out = bytearray()
        while True:
            result, data = self.read(chunk)
            self.check(result, "ftdi_read_data")
            if not data:
                return bytes(out)
            out += data

    @property
    def max_packet_size(self):
        """The packet size libftdi took from the descriptor."""
        return self._head.max_packet_size

    def raw_read(self, length, timeout=USB_TIMEOUT_MS):
        """One libusb bulk-IN transfer, status bytes included: (result, bytes)."""
        buffer = ctypes.create_string_buffer(length)
        actual = ctypes.c_int()
        result = libusb.libusb_bulk_transfer(self._head.usb_dev, 0x81, buffer, length, ctypes.byref(actual), timeout)
        return result, buffer.raw[: actual.value]

    def raw_read_async(self, length, timeout=USB_TIMEOUT_MS):
        """One asynchronous libusb bulk-IN transfer run to its end: (status, bytes)."""
        buffer = ctypes.create_string_buffer(length)
        transfer = libusb.libusb_alloc_transfer(0)
        try:
            fields = transfer.contents
            fields.dev_handle, fields.endpoint, fields.type = self._head.usb_dev, 0x81, LIBUSB_TRANSFER_TYPE_BULK
            fields.timeout, fields.length = timeout, length
            fields.buffer = ctypes.cast(buffer, _p)
            assert libusb.libusb_submit_transfer(transfer) == 0
            assert libusb.libusb_handle_events_timeout_completed(self._head.usb_ctx, None, None) == 0
            return fields.status, buffer.raw[: fields.actual_length]
        finally:
            libusb.libusb_free_transfer(transfer)

    def send(self, code, value):
        """Sends one command; returns its sequence number."""
        sequence = self.sequence
        self.sequence = (self.sequence + 1) & 0xFFFF
        self.check(self.write(command(code, sequence, value)), "ftdi_write_data")
        return sequence

    def transact(self, code, value):
        """Sends a command and returns its raw 10-byte answer."""
        self.send(code, value)
        return self.read_exactly(ANSWER_SIZE)

    def read_rows(self, rows, pixel_count=4102, chunk_sizes=(4096,)):
        """Payload of a read-rows command, checking the answer and the chunk tags on the way."""
        sequence = self.send(READ_ROWS, rows)
        assert self.read_exactly(ANSWER_SIZE) == answer(READ_ROWS, sequence)
        payload_size = rows * pixel_count * 2
        stream = self.read_exactly(_chunked_size(payload_size, chunk_sizes))
        parsed = parse_chunks(stream)
        assert all(tag == b"#DAT" for tag, _, _ in parsed)
        return b"".join(payload for _, _, payload in parsed)


def _chunked_size(payload_size, chunk_sizes):
    total, offset, index = 0, 0, 0
    while offset < payload_size:
        size = min(chunk_sizes[index % len(chunk_sizes)], payload_size - offset)
        total += CHUNK_HEADER_SIZE + size
        offset, index = offset + size, index + 1
    return total
