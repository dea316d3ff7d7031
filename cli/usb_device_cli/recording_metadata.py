"""The recording's metadata, built one way for `usb-device record` and the
view's record button."""

import importlib.metadata
import shlex
import sys

from . import timer
from .recording_layout import Metadata


def recording_metadata(
    exposure: int, vendor_id: int, product_id: int, serial: str | None, timeout_ms: int, virtual: bool
) -> Metadata:
    """The attributes of a recording's entry: how the device was set up, and by what."""
    return {
        "exposure_requested": exposure,
        "exposure_applied": timer.applied(exposure),
        "timer_word": timer.word(exposure),
        "vendor_id": vendor_id,
        "product_id": product_id,
        "serial": serial or "",
        "timeout_ms": timeout_ms,
        "usb_device_version": importlib.metadata.version("usb_device"),
        "command_line": shlex.join(sys.argv),
        "virtual": virtual,
    }
