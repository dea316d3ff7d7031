"""The line sensor driven from pure Python: libftdi1 through ctypes, NumPy for the pixels.

The benchmark's reference contender: the protocol usb_device speaks, written
plainly, the way a user without the module would write it.
"""

import ctypes
import struct
import time

import numpy as np

from ftdi_ctypes import FtdiContextHead, libftdi
from link_figures import PIXELS, ROW_BYTES

SYNC_FIFO = 0x40
USB_TIMEOUT_MS = 300
START, SET_TIMER_WORD, READ_ROWS, SET_PIXEL_COUNT = 1, 2, 5, 12
STARTUP_TIMER_WORD = 1000
ANSWER_SIZE = 10
CHUNK_HEADER = struct.Struct("<4sH")


class DriverError(RuntimeError):
    pass


class Frame:
    def __init__(self, samples, clipped):
        self.samples = samples
        self.clipped = clipped


class PythonDriver:
    """One opened sensor; read_exact waits for each fixed-size read up to timeout_ms."""

    def __init__(self, vendor, product, timeout_ms):
        self._ctx = libftdi.ftdi_new()
        if not self._ctx:
            raise DriverError("ftdi_new failed")
        self._opened = False
        self._timeout = timeout_ms / 1000
        self._sequence = 1
        self._answer = ctypes.create_string_buffer(ANSWER_SIZE)
        self._header = ctypes.create_string_buffer(CHUNK_HEADER.size)
        try:
            self._check(libftdi.ftdi_usb_open(self._ctx, vendor, product), "ftdi_usb_open")
            self._opened = True
            self._check(libftdi.ftdi_set_bitmode(self._ctx, SYNC_FIFO, SYNC_FIFO), "ftdi_set_bitmode")
            head = FtdiContextHead.from_address(self._ctx)
            head.usb_read_timeout = head.usb_write_timeout = USB_TIMEOUT_MS
            self.command(START, 0)
            self.command(SET_TIMER_WORD, STARTUP_TIMER_WORD)
            self.command(SET_PIXEL_COUNT, PIXELS)
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self._ctx:
            if self._opened:
                libftdi.ftdi_usb_close(self._ctx)
            libftdi.ftdi_free(self._ctx)
            self._ctx = None

    def command(self, code, value):
        packet = b"#CMD" + struct.pack("<BBHi", code, 4, self._sequence, value)
        self._sequence = (self._sequence + 1) & 0xFFFF
        if self._check(libftdi.ftdi_write_data(self._ctx, packet, len(packet)), "ftdi_write_data") != len(packet):
            raise DriverError("short write of a command")
        self._read_exact(ctypes.addressof(self._answer), ANSWER_SIZE)
        if self._answer.raw[:4] != b"#ANS":
            raise DriverError("bad #ANS tag")

    def read_frame(self, rows):
        if rows < 0:
            raise ValueError("rows must not be negative")
        self.command(READ_ROWS, rows)
        size = rows * ROW_BYTES
        raw = bytearray(size)
        address = ctypes.addressof((ctypes.c_char * size).from_buffer(raw))
        received = 0
        while received < size:
            self._read_exact(ctypes.addressof(self._header), CHUNK_HEADER.size)
            tag, length = CHUNK_HEADER.unpack(self._header.raw)
            if tag != b"#DAT":
                raise DriverError("bad #DAT tag")
            if length > size - received:
                raise DriverError("a chunk runs past the frame")
            self._read_exact(address + received, length)
            received += length
        words = np.frombuffer(raw, dtype="<u2").reshape(rows, PIXELS)
        samples = (words ^ 0x8000).astype(np.int32)
        clipped = (samples == 65535).astype(np.uint8)
        return Frame(samples, clipped)

    def _read_exact(self, address, count):
        # ftdi_read_data returns 0 while nothing is pending, so wait up to a deadline.
        deadline = time.monotonic() + self._timeout
        received = 0
        while received < count:
            received += self._check(
                libftdi.ftdi_read_data(self._ctx, address + received, count - received), "ftdi_read_data"
            )
            if received < count and time.monotonic() > deadline:
                raise TimeoutError(f"read {received} of {count} bytes before the deadline")

    def _check(self, result, what):
        if result < 0:
            raise DriverError(f"{what} failed ({result}): {libftdi.ftdi_get_error_string(self._ctx).decode()}")
        return result
