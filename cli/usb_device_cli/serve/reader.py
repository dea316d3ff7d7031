"""The one place serving touches the device: open it, set its exposure and
read whole frames. Everything above works on `Frame`s, so reading through a
streaming engine instead changes this file alone.

read_frame holds the interpreter lock for the whole read, so the server
answers only between frames: a frame of rows x exposure longer than a few
tens of milliseconds makes every client wait that long."""

import dataclasses
import time

import numpy as np

import usb_device

from .. import timer
from ..link import READ_FAILURES
from ..recording_layout import FrameTimes

__all__ = ["READ_FAILURES", "Frame", "Reader"]


@dataclasses.dataclass(frozen=True)
class Frame:
    samples: np.ndarray  # (rows, pixels) uint16
    clipped: int  # samples the sensor clipped
    exposure: int  # as the device applied it
    times: FrameTimes


class Reader:
    """An open device. Raises READ_FAILURES (RuntimeError for an absent or
    failing device); after one, close() and open a new Reader."""

    def __init__(self, vendor_id: int, product_id: int, timeout_ms: int) -> None:
        self._device = usb_device.UsbDevice(vendor_id, product_id, timeout_ms)
        self.pixels: int = self._device.get_pixel_count()
        self._exposure: int | None = None  # a device opened anew runs its start-up exposure

    def set_exposure(self, value: int) -> None:
        if value != self._exposure:
            self._device.set_timer(value)
            self._exposure = value

    def read(self, rows: int) -> Frame:
        assert self._exposure is not None, "set_exposure first: the start-up exposure is unknown"
        start_utc, start_monotonic = time.time_ns(), time.monotonic_ns()
        frame = self._device.read_frame(rows)
        times = FrameTimes(start_utc, time.time_ns(), start_monotonic, time.monotonic_ns())
        # Samples are 0..65535 held as int32: the array PVs carry them as they come, in uint16.
        samples = frame.samples.astype(np.uint16)
        return Frame(samples, int(np.count_nonzero(frame.clipped)), timer.applied(self._exposure), times)

    def close(self) -> None:
        """Lets go of the device; never raises."""
        try:
            self._device.close()
        except RuntimeError:
            # A failed close still lets go of the USB handle; the second one completes it.
            try:
                self._device.close()
            except RuntimeError:
                pass
