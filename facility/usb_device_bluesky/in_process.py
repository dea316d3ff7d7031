"""InProcessLineSensor: the sensor on this machine, driven in this process
by the same controller that `usb-device serve` puts behind its process
variables, with no server between. Its signals read and write the
controller's names; the controller's thread owns the device."""

import asyncio
import pathlib
import threading
from typing import Any

from ophyd_async.core import (
    PathProvider,
    SignalR,
    SignalRW,
    SoftSignalBackend,
    StandardDetector,
    StaticPathProvider,
    UUIDFilenameProvider,
)

from usb_device_cli import PRODUCT_ID, VENDOR_ID, timer
from usb_device_cli.serve.controller import Controller, Settings
from usb_device_cli.serve.reader import Frame

from .detector import attach
from .signals import built_signals


class _Signals:
    """The controller's Publisher: each name's value into the signals that read it, on the event loop."""

    def __init__(self) -> None:
        self.backends: dict[str, list[SoftSignalBackend[Any]]] = {}
        self.loop: asyncio.AbstractEventLoop | None = None
        self._loop_thread: int | None = None

    def attach(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop, self._loop_thread = loop, threading.get_ident()

    def value(self, name: str, value: int | float | str) -> None:
        for backend in self.backends.get(name, ()):
            if self.loop is None or threading.get_ident() == self._loop_thread:
                backend.set_value(value)
            else:
                self.loop.call_soon_threadsafe(backend.set_value, value)

    def frame(self, number: int, frame: Frame) -> None:
        pass  # frames reach plans through the file


class InProcessLineSensor(StandardDetector):
    """Frames go to HDF5 files in folder (or below it, where path_provider
    says); the device is opened at connect and closed by close(). A process
    that ends without close() leaves the device to the system and a capture's
    file to the recorder's writer, which closes it."""

    def __init__(
        self,
        folder: str | pathlib.Path,
        path_provider: PathProvider | None = None,
        name: str = "",
        rows: int = 100,
        exposure: int = 300,
        vendor_id: int = VENDOR_ID,
        product_id: int = PRODUCT_ID,
        timeout_ms: int = 1000,
    ) -> None:
        folder = pathlib.Path(folder).resolve()
        if not 0 <= exposure <= timer.LARGEST_VALUE:
            raise ValueError(f"exposure must be 0 to {timer.LARGEST_VALUE}")
        self._published = _Signals()
        settings = Settings(vendor_id, product_id, timeout_ms, rows, exposure, folder, acquire=False)
        # A session that ends without close() is not held open by the device's thread.
        self._controller = Controller(settings, self._published, daemon=True)
        self._started = False
        path_provider = path_provider or StaticPathProvider(UUIDFilenameProvider(), folder)
        attach(self, built_signals(self._make_signal), path_provider)
        super().__init__(name=name)

    def _make_signal(self, field: str, kind: type, read: str, write: str | None) -> SignalR[Any]:
        setter = None if write is None else self._setter(write, read)
        backend: SoftSignalBackend[Any] = SoftSignalBackend(kind, setter=setter)
        self._published.backends.setdefault(read, []).append(backend)
        return SignalR(backend) if write is None else SignalRW(backend)

    def _setter(self, write: str, read: str) -> Any:
        async def put(value: Any) -> Any:
            loop = asyncio.get_running_loop()
            answer: asyncio.Future[str | None] = loop.create_future()

            def done(error: str | None) -> None:
                if not answer.done():  # not given up on (cancelled) meanwhile
                    answer.set_result(error)

            def done_on_loop(error: str | None) -> None:
                loop.call_soon_threadsafe(done, error)

            # Off the loop: opening a capture's file waits for the recorder's writer to start.
            await loop.run_in_executor(None, self._controller.put, write, value, done_on_loop)
            error = await answer
            if error is not None:
                raise ValueError(f"{write}: {error}")
            # What the signal reads once the controller has shown it: the applied exposure, or the value put.
            return timer.applied(value) if write != read else value

        return put

    async def connect(self, *args: Any, **kwargs: Any) -> None:
        if not self._started:
            self._published.attach(asyncio.get_running_loop())
            self._controller.start()
            self._started = True
        await super().connect(*args, **kwargs)

    def close(self) -> None:
        """Ends a capture and closes the device; returns when it is closed."""
        if self._started:
            self._controller.stop()
            self._started = False
