"""LineSensor: a sensor served by `usb-device serve`, driven over PVAccess."""

from ophyd_async.core import PathProvider, StandardDetector

from .logic import AcquireLogic, CaptureLogic, TriggerLogic
from .signals import SensorSignals, served_signals


class LineSensor(StandardDetector):
    """The sensor served under prefix (with its trailing colon). Frames go to
    HDF5 files on the server's machine: in the folder and under the name the
    path provider gives, or else in the server's FilePath under a fresh name.
    Configuration: `exposure` (the timer value; reads what the device applied)
    and `rows` (per frame)."""

    def __init__(self, prefix: str, path_provider: PathProvider | None = None, name: str = "") -> None:
        attach(self, served_signals(prefix), path_provider)
        super().__init__(name=name)


def attach(detector: StandardDetector, signals: SensorSignals, path_provider: PathProvider | None) -> None:
    """Gives the detector the sensor's signals, as its children, and the logic that drives them."""
    for field, signal in vars(signals).items():
        setattr(detector, field, signal)
    detector.add_detector_logics(TriggerLogic(signals), AcquireLogic(signals), CaptureLogic(signals, path_provider))
