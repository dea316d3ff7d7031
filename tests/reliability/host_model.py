"""What the host should make of the bytes a device sends: a plain-Python model
of the module's side of the protocol, over the same byte stream the virtual
device serves, used to decide which outcome is right for scripted bytes."""

import collections

from documented import (
    BAD_ANSWER,
    BAD_CHUNK,
    CLOSE_FAILED,
    EXPOSURE_TOO_BIG,
    LONG_CHUNK,
    PIXELS,
    READ_ERROR,
    TIMEOUT,
    WRITE_ERROR,
)
from wire import ANSWER_SIZE, CHUNK_HEADER_SIZE, READ_ROWS, SET_PIXEL_COUNT, SET_TIMER, START, frame_arrays

ROW_BYTES = 2 * PIXELS


class Failure(Exception):
    """The outcome the model expects instead of a result: (type, text)."""

    def __init__(self, expected):
        super().__init__(expected)
        self.expected = expected


def encode_timer(value):
    if value > 102399:
        raise Failure(EXPOSURE_TOO_BIG)
    mantissa, decade = value * 10, 0
    while mantissa > 1023:
        mantissa, decade = mantissa // 10, decade + 1
    return mantissa | decade << 16


class Host:
    """The host and its link as the module should leave them after each call.

    sent holds every byte the device has sent, in the order the link carries
    them; arrived how many of them have reached the host; position how many
    the host has consumed (the rest wait in the device or in the host's
    transfers); replies the scripted replies the firmware has yet to hand out,
    one per command it receives, each as its prompt bytes and its late ones.

    Deadlines: each fixed-size read (an answer, a chunk header, a chunk's
    payload) has its own, and no USB transfer starts after it. A read that
    has every byte it asked for succeeds; one that needs a byte still on the
    way fails with "Device read timeout". Bytes that arrived before the
    deadline belong to the failed read; late bytes (here long after the
    deadline plus one USB timeout) and all the device sends after them wait
    in the link for the next call.

    Back in step: a call that fails once its command may have reached the
    device leaves it out of step (in_step False). Before the next command to
    a device out of step, the module discards what the link delivers until the
    device has been quiet for a deadline: here every byte sent so far (a
    session waits for late bytes before its next call). At open, the same
    happens only if bytes are waiting. A closed link or an unplugged device
    skips it and the write reports. settle_fault, when set, is a read fault
    the session saw meet the settle itself (no command reached the device):
    "read" (a failed or stalled transfer: the settle waits for a stalled one
    to end) fails the call with "Device read error" before anything is sent,
    "unplug" leaves the write to find the device gone.
    """

    def __init__(self, write_fault_nth=None, release_fault=False):
        self.sent = bytearray()
        self.arrived = 0
        self.position = 0
        self.replies = collections.deque()
        self.plugged = True
        self.link_open = False  # libftdi holds a USB handle
        self.opened = False  # what is_opened reports
        self.sequence = 1
        self.received = []  # (code, sequence, value) as the firmware logged them
        self.writes_to_fault = write_fault_nth
        self.release_fault = release_fault
        self.in_step = True
        self.settle_fault = None

    # What the device does besides answering.
    def push_reply(self, prompt, late=b""):
        self.replies.append((bytes(prompt), bytes(late)))

    def push_bytes(self, data):
        self._send(data)

    def late_arrived(self):
        """The late bytes have come: the next call meets them as its own."""
        self.arrived = len(self.sent)

    @property
    def late_pending(self):
        return len(self.sent) > self.arrived

    @property
    def unread(self):
        return bytes(self.sent[self.position :])

    def read_failed(self, consumed, unplugged):
        """A libusb read failed: the host waits on a transfer only once it has
        taken every byte the ones before it brought, so it has consumed the
        `consumed` bytes those brought. What the transfers after it brought
        (the chip fills them without waiting for the host) and what the
        device still holds come next, in order."""
        self.position = consumed
        self.in_step = False
        if unplugged:
            self.plugged = False

    # The module's calls.
    def construct(self):
        self.link_open = True
        self.in_step = self.arrived == self.position and self.settle_fault is None
        try:
            self._settle()
            self._command(START, 0)
            self._command(SET_TIMER, 1000)
            self._command(SET_PIXEL_COUNT, PIXELS)
        except Failure:
            self.link_open = False
            raise
        self.opened = True

    def set_timer(self, value):
        self._command(SET_TIMER, encode_timer(value))

    def read_frame(self, rows):
        self._command(READ_ROWS, rows, data_follows=rows > 0)
        total = rows * ROW_BYTES
        data = bytearray()
        while len(data) < total:
            header = self._take(CHUNK_HEADER_SIZE)
            if header[:4] != b"#DAT":
                raise Failure(BAD_CHUNK)
            length = int.from_bytes(header[4:], "little")
            if length > total - len(data):
                raise Failure(LONG_CHUNK)
            data += self._take(length)
        self.in_step = True
        return frame_arrays(bytes(data), rows)

    def close(self):
        if self.link_open:
            # libftdi lets the handle go even when releasing the interface fails.
            self.link_open = False
            if not self.plugged:
                raise Failure(CLOSE_FAILED)
            if self.release_fault:
                self.release_fault = False
                raise Failure(CLOSE_FAILED)
        self.opened = False

    def _settle(self):
        if self.in_step or not (self.link_open and self.plugged):
            return
        fault, self.settle_fault = self.settle_fault, None
        if fault == "read":
            raise Failure(READ_ERROR)
        if fault == "unplug":
            self.plugged = False
            return
        assert not self.late_pending, "a session waits for late bytes before its next call"
        self.position = len(self.sent)
        self.in_step = True

    def _command(self, code, value, data_follows=False):
        self._settle()
        sequence = self.sequence
        self.sequence = (sequence + 1) & 0xFFFF
        self.in_step = False
        if not (self.link_open and self.plugged):
            raise Failure(WRITE_ERROR)
        if self.writes_to_fault is not None:
            self.writes_to_fault -= 1
            if self.writes_to_fault == 0:
                self.writes_to_fault = None
                raise Failure(WRITE_ERROR)
        self.received.append((code, sequence, value))
        assert self.replies, "every command the device receives has a scripted reply"
        self._send(*self.replies.popleft())
        if self._take(ANSWER_SIZE)[:4] != b"#ANS":
            raise Failure(BAD_ANSWER)
        self.in_step = not data_follows

    def _send(self, prompt, late=b""):
        # The link keeps the order: bytes behind late ones come no sooner.
        if not self.late_pending:
            self.arrived += len(prompt)
        self.sent += prompt + late

    def _take(self, count):
        if self.arrived - self.position < count:
            # A short read keeps what came before its deadline; the rest comes too late.
            self.position = self.arrived
            raise Failure(TIMEOUT)
        self.position += count
        return bytes(self.sent[self.position - count : self.position])
