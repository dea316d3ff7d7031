"""The sensor's signals, named after the server's process variables: read
over PVAccess (pva://PREFIX:NAME), or built in process over the same names."""

import dataclasses
from collections.abc import Callable
from typing import Any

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


# Each signal's type and process variables: what it reads, and what it writes if it does.
NAMES: dict[str, tuple[type, str, str | None]] = {
    "exposure": (int, "Exposure_RBV", "Exposure"),
    "rows": (int, "Rows", "Rows"),
    "pixels": (int, "ArraySizeX_RBV", None),
    "num_images": (int, "NumImages", "NumImages"),
    "acquire": (int, "Acquire", "Acquire"),
    "file_path": (str, "FilePath", "FilePath"),
    "file_name": (str, "FileName", "FileName"),
    "capture": (int, "Capture", "Capture"),
    "num_captured": (int, "NumCaptured_RBV", None),
    "full_file_name": (str, "FullFileName_RBV", None),
    "state": (str, "State", None),
    "message": (str, "Message", None),
}


def served_signals(prefix: str) -> SensorSignals:
    def make(field: str) -> SignalR[Any]:
        kind, read, write = NAMES[field]
        if write is None:
            return epics_signal_r(kind, f"pva://{prefix}{read}")
        return epics_signal_rw(kind, f"pva://{prefix}{read}", f"pva://{prefix}{write}")

    return SensorSignals(**{field: make(field) for field in NAMES})  # type: ignore[arg-type]  # each as NAMES says


def built_signals(make: Callable[[str, type, str, str | None], SignalR[Any]]) -> SensorSignals:
    """Signals from make(field, type, read name, write name)."""
    return SensorSignals(**{field: make(field, *NAMES[field]) for field in NAMES})  # type: ignore[arg-type]
