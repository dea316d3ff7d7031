"""The sensor's signals, named after the server's process variables: read
over PVAccess (pva://PREFIX:NAME), or built in process over the same names."""

import dataclasses
from collections.abc import Callable

from ophyd_async.core import SignalR, SignalRW
from ophyd_async.epics.core import epics_signal_r, epics_signal_rw


@dataclasses.dataclass(frozen=True)
class SensorSignals:
    exposure: SignalRW[int]  # sets Exposure, reads Exposure_RBV: the value the device applied
    rows: SignalRW[int]
    pixels: SignalR[int]  # ArraySizeX_RBV
    num_images: SignalRW[int]
    acquire: SignalRW[int]
    file_path: SignalRW[str]
    file_name: SignalRW[str]
    capture: SignalRW[int]
    num_captured: SignalR[int]  # NumCaptured_RBV: frames in the file
    full_file_name: SignalR[str]
    state: SignalR[str]
    message: SignalR[str]


# Each signal's process variables: what it reads, and what it writes if it does.
NAMES: dict[str, tuple[str, str | None]] = {
    "exposure": ("Exposure_RBV", "Exposure"),
    "rows": ("Rows", "Rows"),
    "pixels": ("ArraySizeX_RBV", None),
    "num_images": ("NumImages", "NumImages"),
    "acquire": ("Acquire", "Acquire"),
    "file_path": ("FilePath", "FilePath"),
    "file_name": ("FileName", "FileName"),
    "capture": ("Capture", "Capture"),
    "num_captured": ("NumCaptured_RBV", None),
    "full_file_name": ("FullFileName_RBV", None),
    "state": ("State", None),
    "message": ("Message", None),
}
TYPES = {field.name: field.type.__args__[0] for field in dataclasses.fields(SensorSignals)}  # type: ignore[attr-defined]


def served_signals(prefix: str) -> SensorSignals:
    def make(field: str) -> SignalR:
        read, write = NAMES[field]
        if write is None:
            return epics_signal_r(TYPES[field], f"pva://{prefix}{read}")
        return epics_signal_rw(TYPES[field], f"pva://{prefix}{read}", f"pva://{prefix}{write}")

    return SensorSignals(**{field: make(field) for field in NAMES})  # type: ignore[arg-type]


def built_signals(make: Callable[[str, type, str, str | None], SignalR]) -> SensorSignals:
    """Signals from make(field, type, read name, write name)."""
    return SensorSignals(**{field: make(field, TYPES[field], *NAMES[field]) for field in NAMES})  # type: ignore[arg-type]
