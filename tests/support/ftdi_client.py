"""A small ctypes client of the real libftdi1, speaking the sensor's protocol.

It plays the host so the tests see the virtual device exactly as libftdi
reports it; raw_read() goes one level lower to inspect the bulk-IN packets.
"""

import ctypes
import time

from documented import USB_TIMEOUT_S
from ftdi_ctypes import LIBUSB_TRANSFER_TYPE_BULK, TRANSFER_CALLBACK, FtdiContextHead, Timeval, libftdi, libusb
from wire import ANSWER_SIZE, READ_ROWS, answer, chunked_size, command, parse_chunks

SYNC_FIFO = 0x40


@TRANSFER_CALLBACK
def _mark_ended(transfer):
    ctypes.cast(transfer.contents.user_data, ctypes.POINTER(ctypes.c_int)).contents.value = 1


USB_TIMEOUT_MS = round(USB_TIMEOUT_S * 1000)
STATUS = b"\x32\x60"  # the modem-status bytes that start every bulk-IN packet


def data(count, start=0):
    """count bytes of a pattern that shows where each byte came from."""
    return bytes((start + i) % 251 for i in range(count))


def packets(raw, size):
    """Cuts a raw bulk-IN transfer into packets, checking each starts with the status bytes."""
    cut = [raw[i : i + size] for i in range(0, len(raw), size)]
    assert all(packet[:2] == STATUS for packet in cut), cut
    return cut


class FtdiError(AssertionError):
    pass


class RawRead:
    """An asynchronous bulk-IN transfer on a libftdi context's USB handle,
    submitted when made; ended tells whether its callback came."""

    def __init__(self, ftdi, length, timeout):
        self.buffer = ctypes.create_string_buffer(length)
        self.flag = ctypes.c_int(0)
        self.transfer = libusb().libusb_alloc_transfer(0)
        fields = self.transfer.contents
        fields.dev_handle, fields.endpoint, fields.type = ftdi._head.usb_dev, 0x81, LIBUSB_TRANSFER_TYPE_BULK
        fields.timeout, fields.length = timeout, length
        fields.buffer = ctypes.cast(self.buffer, ctypes.c_void_p)
        fields.callback = ctypes.cast(_mark_ended, ctypes.c_void_p)
        fields.user_data = ctypes.cast(ctypes.pointer(self.flag), ctypes.c_void_p)
        assert libusb().libusb_submit_transfer(self.transfer) == 0

    @property
    def ended(self):
        return bool(self.flag.value)

    @property
    def status(self):
        return self.transfer.contents.status

    @property
    def data(self):
        return self.buffer.raw[: self.transfer.contents.actual_length]

    @property
    def handle(self):
        return self.transfer.contents.dev_handle

    def cancel(self):
        return libusb().libusb_cancel_transfer(self.transfer)

    def free(self):
        libusb().libusb_free_transfer(self.transfer)


class Ftdi:
    """One libftdi context; close() and free() are safe to repeat."""

    def __init__(self):
        self.ctx = libftdi.ftdi_new()
        assert self.ctx, "ftdi_new failed"
        self.sequence = 0

    @property
    def _head(self):
        return FtdiContextHead.from_address(self.ctx)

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

    def restart_latency_timer(self, milliseconds):
        """Sets the bridge's timer and lets a packet go out, so the timer starts now."""
        assert self.set_latency(milliseconds) == 0
        assert self.raw_read(4096) == (0, STATUS)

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
    def usb_handle(self):
        """libftdi's libusb device handle."""
        return self._head.usb_dev

    @property
    def max_packet_size(self):
        """The packet size libftdi took from the descriptor."""
        return self._head.max_packet_size

    def raw_read(self, length, timeout=USB_TIMEOUT_MS):
        """One libusb bulk-IN transfer, status bytes included: (result, bytes)."""
        buffer = ctypes.create_string_buffer(length)
        actual = ctypes.c_int()
        result = libusb().libusb_bulk_transfer(self._head.usb_dev, 0x81, buffer, length, ctypes.byref(actual), timeout)
        return result, buffer.raw[: actual.value]

    def raw_read_async(self, length, timeout=USB_TIMEOUT_MS):
        """One asynchronous libusb bulk-IN transfer run to its end: (status, bytes)."""
        return self.raw_reads_in_flight([length], timeout)[0]

    def submit_raw_read(self, length, timeout=USB_TIMEOUT_MS):
        """One asynchronous libusb bulk-IN transfer, submitted: the host's own
        event calls (handle_events) give it back."""
        return RawRead(self, length, timeout)

    def handle_events(self, seconds):
        """libusb_handle_events_timeout_completed on libftdi's context: its result."""
        wait = Timeval(int(seconds), round(seconds % 1 * 1e6))
        return libusb().libusb_handle_events_timeout_completed(self._head.usb_ctx, wait, None)

    def raw_reads_in_flight(self, lengths, timeout=USB_TIMEOUT_MS, meanwhile=None):
        """Asynchronous libusb bulk-IN transfers, all submitted at once; then
        meanwhile(cancel), the host busy elsewhere (cancel(i) takes transfer i
        back and returns libusb's result); then the event loop until all have
        ended: [(status, bytes)]."""
        reads = []
        try:
            reads = [self.submit_raw_read(length, timeout) for length in lengths]
            if meanwhile:
                meanwhile(lambda index: reads[index].cancel())
            while not all(read.ended for read in reads):
                assert self.handle_events(0.01) == 0
            return [(read.status, read.data) for read in reads]
        finally:
            for read in reads:
                read.free()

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
        stream = self.read_exactly(chunked_size(payload_size, chunk_sizes))
        parsed = parse_chunks(stream)
        assert all(tag == b"#DAT" for tag, _, _ in parsed)
        return b"".join(payload for _, _, payload in parsed)
