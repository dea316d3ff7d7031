"""The line sensor as an ophyd-async detector for Bluesky plans.

    LineSensor("LAB:SENSOR1:", name="sensor")       # a sensor served by `usb-device serve`
    InProcessLineSensor("/data", name="sensor")     # the sensor on this machine, no server

Both write frames through the project's recorder (HDF5) and describe them
with StreamResource and StreamDatum documents; see docs/facility.md.
"""

try:
    import ophyd_async  # noqa: F401
except ImportError as missing:
    raise ImportError("usb_device_bluesky needs the extra `facility`: pip install 'usb_device[facility]'") from missing

from .detector import LineSensor  # noqa: E402
from .in_process import InProcessLineSensor  # noqa: E402

__all__ = ["InProcessLineSensor", "LineSensor"]
