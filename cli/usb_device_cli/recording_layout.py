"""The recording file's names and per-frame times, shared by the recorder, its
writing process and the reader; the layout itself is described in
recording_file. Nothing here needs h5py."""

from collections.abc import Mapping
from typing import NamedTuple

LAYOUT_VERSION = 1
ENTRY = "recording"
SAMPLES = f"{ENTRY}/data/samples"
TIMES = ("start_utc_ns", "end_utc_ns", "start_monotonic_ns", "end_monotonic_ns")
GAPS = "gaps"
GAP_COLUMNS = ("start_utc_ns", "duration_ns", "frames", "reason")
# Why frames were read and not kept, or not read while the sensor could have
# given them (a gap of no frame: its duration is the time lost); a gap's
# reason is an index into these.
GAP_REASONS = (
    "the writer was behind and the recording's buffer was full",
    "the writer was behind and reading waited for a free slot",
)
CLIPPED_VALUE = 65535  # a sample the sensor clipped; nothing else reads 65535

Metadata = Mapping[str, str | int | float | bool]


class FrameTimes(NamedTuple):
    """When the host began and ended one read_frame, in ns: UTC and monotonic."""

    start_utc_ns: int
    end_utc_ns: int
    start_monotonic_ns: int
    end_monotonic_ns: int


COMPRESSIONS = ("gzip", "blosc2-lz4", "none")
DEFAULT_COMPRESSION = "gzip"
DEFAULT_BUFFER_MB = 256.0  # about 6 s of the link's 40 MB/s while the disk is stalled
