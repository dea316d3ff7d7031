"""Trace files of `virtual-device record`, read and written from their
description in virtual_device/TRACES.md, apart from the C++ that writes and
replays them: the tests change a trace's requests with it."""

import pathlib
import re
import struct
from dataclasses import dataclass

import zstandard

FORMAT_HEADER = pathlib.Path(__file__).parents[2] / "virtual_device/trace/trace_format.h"


def _constants():
    text = FORMAT_HEADER.read_text()
    magic = re.search(r"kMagic\[8\] = \{(.*?)\}", text).group(1)
    magic = "".join(re.findall(r"'(\\?.)'", magic)).encode().decode("unicode_escape").encode()
    kinds = text.split("enum class RecordKind")[1].split("};")[0]
    return magic, {name: int(value) for name, value in re.findall(r"k(\w+) = (\d+),", kinds)}


MAGIC, KINDS = _constants()
KIND_NAMES = {value: name for name, value in KINDS.items()}
HEADER = struct.Struct("<8sHH")
BLOCK = struct.Struct("<II")
RECORD = struct.Struct("<BI")


@dataclass
class Record:
    kind: str  # "Session", "Submit", ...: the names of RecordKind
    body: bytes


@dataclass
class Trace:
    version: tuple[int, int]
    blocks: list[list[Record]]

    def records(self):
        return [record for block in self.blocks for record in block]


def read(path):
    data = pathlib.Path(path).read_bytes()
    magic, major, minor = HEADER.unpack_from(data)
    assert magic == MAGIC
    blocks, offset = [], HEADER.size
    while offset < len(data):
        raw_size, packed_size = BLOCK.unpack_from(data, offset)
        offset += BLOCK.size
        raw = zstandard.ZstdDecompressor().decompress(data[offset : offset + packed_size], max_output_size=raw_size)
        offset += packed_size
        records, at = [], 0
        while at < len(raw):
            kind, size = RECORD.unpack_from(raw, at)
            at += RECORD.size
            records.append(Record(KIND_NAMES[kind], raw[at : at + size]))
            at += size
        blocks.append(records)
    return Trace((major, minor), blocks)


def write(path, trace):
    out = bytearray(HEADER.pack(MAGIC, *trace.version))
    for records in trace.blocks:
        raw = b"".join(RECORD.pack(KINDS[r.kind], len(r.body)) + r.body for r in records)
        packed = zstandard.ZstdCompressor(level=1, write_checksum=True).compress(raw)
        out += BLOCK.pack(len(raw), len(packed)) + packed
    pathlib.Path(path).write_bytes(out)


# A submit record's fields, up to its data.
SUBMIT = struct.Struct("<QIIIBBBiII")


def submits(trace):
    """(record, fields, data) of each transfer submitted: fields as SUBMIT unpacks them."""
    found = []
    for record in trace.records():
        if record.kind == "Submit":
            fields = SUBMIT.unpack_from(record.body)
            found.append((record, fields, record.body[SUBMIT.size : SUBMIT.size + fields[-1]]))
    return found


# A complete record's fields, up to its data: time, transfer, how, result, status, actual length.
COMPLETE = struct.Struct("<QIBiii")


def ends(trace):
    """Each ended transfer's COMPLETE fields, by transfer id."""
    return {
        fields[1]: fields for fields in (COMPLETE.unpack_from(r.body) for r in trace.records() if r.kind == "Complete")
    }


def replace_data(record, data):
    """Gives a submit record other data of the same length."""
    fields = SUBMIT.unpack_from(record.body)
    assert len(data) == fields[-1]
    record.body = record.body[: SUBMIT.size] + bytes(data) + record.body[SUBMIT.size + len(data) :]
