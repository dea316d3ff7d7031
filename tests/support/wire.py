"""The sensor's wire format as the tests and the host model write and read it:
command codes, packet sizes, and builders and parsers for the packets. Written
from the protocol, not from the C++, so the tests check the module against it.

A command is "#CMD", its code, the value's size (4), a 16-bit sequence number
and a 32-bit value; each command gets a 10-byte answer, "#ANS" first; a
read-rows command's rows follow its answer in chunks, each "#DAT", a 16-bit
payload length and the payload. All integers are little-endian."""

import struct

import numpy as np

import virtual_device
from documented import PIXELS
from usb_device_cli.timer import value_of

START, SET_TIMER, READ_ROWS, SET_PIXEL_COUNT = 1, 2, 5, 12
COMMAND_SIZE, ANSWER_SIZE, CHUNK_HEADER_SIZE = 12, 10, 6
# The module reads an answer's tag only: this one does for any command.
ANY_ANSWER = b"#ANS" + bytes(ANSWER_SIZE - 4)


# The value a timer word carries, as the tools read it.
timer_value = value_of


def command(code, sequence, value, tag=b"#CMD", value_size=4):
    return tag + struct.pack("<BBHi", code, value_size, sequence, value)


def answer(code, sequence, tag=b"#ANS"):
    """The firmware's answer: the code, the sequence, a status byte and two spare bytes."""
    return tag + struct.pack("<BHBH", code, sequence, 0, 0)


def chunk_header(length, tag=b"#DAT"):
    return tag + struct.pack("<H", length)


def chunk(payload, tag=b"#DAT"):
    return chunk_header(len(payload), tag) + payload


def chunks(payload, sizes=(4096,)):
    """The chunks that carry payload, their payload lengths cycling through sizes."""
    out, offset, index = bytearray(), 0, 0
    while offset < len(payload):
        size = min(sizes[index % len(sizes)], len(payload) - offset)
        out += chunk(payload[offset : offset + size])
        offset, index = offset + size, index + 1
    return bytes(out)


def chunked_size(payload_size, sizes=(4096,)):
    """The length of chunks() for a payload of payload_size bytes."""
    total, offset, index = 0, 0, 0
    while offset < payload_size:
        size = min(sizes[index % len(sizes)], payload_size - offset)
        total += CHUNK_HEADER_SIZE + size
        offset, index = offset + size, index + 1
    return total


def parse_chunks(stream):
    """[(tag, declared_length, payload)] of a stream of chunks."""
    result, offset = [], 0
    while offset < len(stream):
        tag = stream[offset : offset + 4]
        (length,) = struct.unpack_from("<H", stream, offset + 4)
        start = offset + CHUNK_HEADER_SIZE
        result.append((tag, length, stream[start : start + length]))
        offset = start + length
    return result


def words(payload):
    """The 16-bit words of a payload."""
    return list(struct.unpack(f"<{len(payload) // 2}H", payload))


def frame_arrays(data, rows):
    """samples and clipped for the raw little-endian words of a frame."""
    samples = (np.frombuffer(data, dtype="<u2") ^ 0x8000).astype(np.int32).reshape(rows, PIXELS)
    return samples, (samples == 65535).astype(np.uint8)


def pattern_frame(rows, start=0):
    """samples and clipped of a pattern-mode frame of the virtual device."""
    return frame_arrays(virtual_device.pattern_words(rows * PIXELS, start).tobytes(), rows)
