"""What the view's parts hand each other: the settings it started with, a
frame read, and the status shown on every page."""

import dataclasses
import pathlib

import numpy as np

from ..recording_layout import FrameTimes


@dataclasses.dataclass(frozen=True)
class Settings:
    vendor_id: int
    product_id: int
    timeout_ms: int
    rows: int
    exposure: int
    root: pathlib.Path  # where recordings go: the view's folder
    virtual: bool = False  # the sensor is the virtual device's


@dataclasses.dataclass(frozen=True)
class Frame:
    """One frame: samples (uint16) and clipped (uint8), each (rows, pixels)."""

    number: int
    samples: np.ndarray
    clipped: np.ndarray
    exposure: int
    times: FrameTimes


@dataclasses.dataclass(frozen=True)
class Status:
    state: str  # "opening", "running", "paused" or "failed"
    message: str  # what failed and what the view does about it; empty otherwise
    exposure: int | None  # as the device applies it; None until it has
    pixels: int | None
    rows: int  # rows of the last frame
    frames_per_s: float
    rows_per_s: float
    link_share: float  # pixel bytes per second over the link rate
    recording: str | None  # the file being recorded to
    recording_message: str  # how the last recording started or ended
