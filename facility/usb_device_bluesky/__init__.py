"""The line sensor as an ophyd-async detector for Bluesky plans.

    LineSensor("LAB:SENSOR1:", name="sensor")       # a sensor served by `usb-device serve`
    InProcessLineSensor("/data", name="sensor")     # the sensor on this machine, no server

Both write frames through the project's recorder (HDF5) and describe them
with StreamResource and StreamDatum documents; see docs/facility.md.
"""

from .detector import LineSensor
from .in_process import InProcessLineSensor

__all__ = ["InProcessLineSensor", "LineSensor"]
