"""What the detector does with the sensor's signals, in ophyd-async's logic
classes: a run of NumImages frames per trigger or kickoff, each captured
into the recorder's HDF5 file, whose confirmed count (NumCaptured_RBV) says
how far the data goes."""

import pathlib
import uuid
from collections.abc import Sequence
from typing import Any

from ophyd_async.core import (
    DEFAULT_TIMEOUT,
    DetectorAcquireLogic,
    DetectorDataLogic,
    DetectorTriggerLogic,
    PathProvider,
    SignalR,
    StreamableDataProvider,
    StreamResourceDataProvider,
    StreamResourceInfo,
    TriggerInfo,
    wait_for_value,
)

from usb_device_cli.recording_layout import SAMPLES

from .signals import SensorSignals

SAMPLE_DTYPE = "<u2"


class TriggerLogic(DetectorTriggerLogic):
    def __init__(self, signals: SensorSignals) -> None:
        self._signals = signals

    def config_sigs(self) -> set[SignalR[Any]]:
        return {self._signals.exposure, self._signals.rows}

    async def prepare_internal(self, num: int, livetime: float, deadtime: float) -> None:
        if livetime or deadtime:
            raise ValueError(
                "the sensor's exposure is its timer value: set it with the signal `exposure`, "
                "and leave livetime and deadtime at 0"
            )
        await self._signals.num_images.set(num)

    async def default_trigger_info(self) -> TriggerInfo:
        return TriggerInfo()


class AcquireLogic(DetectorAcquireLogic):
    def __init__(self, signals: SensorSignals) -> None:
        self._signals = signals

    async def start_acquiring(self) -> None:
        await self._signals.acquire.set(1)

    async def wait_for_idle(self) -> None:
        # The run's last frame is in the file (NumCaptured_RBV) before Acquire falls back to 0.
        await wait_for_value(self._signals.acquire, 0, timeout=DEFAULT_TIMEOUT)

    async def ensure_stopped(self) -> None:
        await self._signals.acquire.set(0)


class CaptureLogic(DetectorDataLogic):
    """A capture per prepare: the path provider's folder and name, or else the
    server's FilePath and a fresh name. The file is the server's: its path is
    on the machine that serves."""

    def __init__(self, signals: SensorSignals, path_provider: PathProvider | None) -> None:
        self._signals, self._path_provider = signals, path_provider

    async def prepare_unbounded(self, datakey_name: str) -> StreamableDataProvider:
        signals = self._signals
        if self._path_provider is not None:
            info = self._path_provider(datakey_name)
            folder, name = str(info.directory_path), info.filename
        else:
            folder, name = await signals.file_path.get_value(), str(uuid.uuid4())
        await signals.file_path.set(folder)
        await signals.file_name.set(f"{name}.h5")
        await signals.capture.set(1)
        path = pathlib.Path(await signals.full_file_name.get_value())
        rows, pixels = await signals.rows.get_value(), await signals.pixels.get_value()
        samples = StreamResourceInfo(
            data_key=datakey_name,
            shape=(rows, pixels),
            chunk_shape=(1, rows, pixels),
            dtype_numpy=SAMPLE_DTYPE,
            parameters={"dataset": f"/{SAMPLES}"},
        )
        return StreamResourceDataProvider(
            uri=path.as_uri(),
            resources=[samples],
            mimetype="application/x-hdf5",
            collections_written_signal=signals.num_captured,
        )

    async def stop(self) -> None:
        # Done once the file is closed, with every frame it confirmed.
        await self._signals.capture.set(0)

    def get_hinted_fields(self, datakey_name: str) -> Sequence[str]:
        return [datakey_name]
