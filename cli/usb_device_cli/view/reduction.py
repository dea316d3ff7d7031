"""Frames reduced to what a page draws, and the binary message that carries them.

A page asks for as many bins as its plot is wide in screen pixels (at most
the sensor's pixels); bin b of n covers the sensor pixels from b * pixels // n up to (b + 1) * pixels // n.
The profile keeps each bin's lowest and highest value, so a narrow peak
survives the binning; a waterfall line is the mean of a few rows, each bin
its highest value. A bin is clipped when any of its pixels clipped.

The message, little-endian throughout:

    u32 frame number, u32 pixels clipped in any row of that frame, u16 bins, u16 lines,
    u16 rows of that frame, u16 profile row (0xFFFF: the mean row),
    u16 profile low [bins], u16 profile high [bins], u16 lines [lines][bins],
    u8 profile clipped [bins], u8 lines clipped [lines][bins]

The profile is the latest frame's; the lines are all rows since the last
message, oldest first.
"""

import dataclasses
import struct

import numpy as np

HEADER = struct.Struct("<IIHHHH")
MEAN_ROW = 0xFFFF
LARGEST_ROW = MEAN_ROW - 1


@dataclasses.dataclass(frozen=True)
class Layout:
    bins: int
    rows_per_line: int
    profile_row: int | None  # None: the mean of the frame's rows


@dataclasses.dataclass
class Reduced:
    """One frame, or several merged: the latest profile and every line."""

    number: int
    clipped_pixels: int
    rows: int
    profile_row: int
    low: np.ndarray
    high: np.ndarray
    profile_clipped: np.ndarray
    lines: np.ndarray
    lines_clipped: np.ndarray

    def merge(self, newer: "Reduced") -> "Reduced":
        lines = np.concatenate((self.lines, newer.lines))
        lines_clipped = np.concatenate((self.lines_clipped, newer.lines_clipped))
        return dataclasses.replace(newer, lines=lines, lines_clipped=lines_clipped)

    def newest_lines(self, count: int) -> "Reduced":
        """The same with its newest count lines only."""
        return dataclasses.replace(self, lines=self.lines[-count:], lines_clipped=self.lines_clipped[-count:])

    def encode(self) -> bytes:
        lines, bins = self.lines.shape
        header = HEADER.pack(self.number, self.clipped_pixels, bins, lines, self.rows, self.profile_row)
        words = (self.low, self.high, self.lines)
        flags = (self.profile_clipped, self.lines_clipped)
        return b"".join(
            (header, *(part.astype("<u2", copy=False).tobytes() for part in words), *(f.tobytes() for f in flags))
        )


def _starts(count: int, parts: int) -> np.ndarray:
    return (np.arange(parts, dtype=np.int64) * count) // parts


def reduce(number: int, samples: np.ndarray, clipped: np.ndarray, layout: Layout) -> Reduced:
    rows, pixels = samples.shape
    starts = _starts(pixels, min(layout.bins, pixels))
    if layout.profile_row is None:
        profile = np.rint(samples.mean(axis=0)).astype(np.uint16)
        profile_clips = clipped.any(axis=0)
        profile_row = MEAN_ROW
    else:
        profile_row = min(layout.profile_row, rows - 1)
        profile = samples[profile_row].astype(np.uint16)
        profile_clips = clipped[profile_row].astype(bool)

    line_starts = np.arange(0, rows, layout.rows_per_line)
    sums = np.add.reduceat(samples, line_starts, axis=0, dtype=np.int64)
    counts = np.diff(np.append(line_starts, rows))[:, None]
    means = np.rint(sums / counts).astype(np.uint16)
    line_clips = np.logical_or.reduceat(clipped.astype(bool), line_starts, axis=0)
    return Reduced(
        number=number,
        clipped_pixels=int(np.count_nonzero(clipped.any(axis=0))),
        rows=rows,
        profile_row=profile_row,
        low=np.minimum.reduceat(profile, starts),
        high=np.maximum.reduceat(profile, starts),
        profile_clipped=np.logical_or.reduceat(profile_clips, starts).astype(np.uint8),
        lines=np.maximum.reduceat(means, starts, axis=1),
        lines_clipped=np.logical_or.reduceat(line_clips, starts, axis=1).astype(np.uint8),
    )
