"""The controller's names as PVAccess process variables, through p4p's
server: each name under the prefix as an NTScalar, and the frames as an
NTNDArray (PREFIX:Frame) whose uniqueId is the frame's number since the
server started and whose timeStamp is when its read began."""

import time

import numpy as np
from p4p.nt import NTNDArray, NTScalar
from p4p.server import Server, StaticProvider
from p4p.server.thread import SharedPV

from .access import AccessSecurity
from .controller import READ_ONLY, WRITABLE, Controller
from .reader import Frame

NT_CODES = {int: "i", float: "d", str: "s"}
FRAME = "Frame"


class _Put:
    """A writable variable's put handler: access check, then the controller decides."""

    def __init__(self, served: "Served", name: str) -> None:
        self._served, self._name = served, name

    def put(self, pv: SharedPV, op: object) -> None:
        served = self._served
        access, controller = served.access, served.controller
        if access is not None and not access.allows_put(op.account(), op.peer()):  # type: ignore[attr-defined]
            op.done(error="the access-security file allows no put from this host and account")  # type: ignore[attr-defined]
            return
        if controller is None:
            op.done(error="the server is starting")  # type: ignore[attr-defined]
            return
        try:
            # The plain value: str() of p4p's wrapped text would carry its time stamp.
            value = op.value().raw.value  # type: ignore[attr-defined]
        except (ValueError, TypeError, AttributeError) as error:
            op.done(error=str(error))  # type: ignore[attr-defined]
            return

        def done(error: str | None) -> None:
            op.done(error=error) if error is not None else op.done()  # type: ignore[attr-defined]

        controller.put(self._name, value, done)


class Served:
    """The process variables of one prefix, and a Publisher for the controller."""

    def __init__(self, prefix: str, access: AccessSecurity | None) -> None:
        self.prefix, self.access = prefix, access
        self.controller: Controller | None = None
        self._scalars: dict[str, SharedPV] = {}
        for name, kind in {**WRITABLE, **READ_ONLY}.items():
            handler = _Put(self, name) if name in WRITABLE else None
            self._scalars[name] = SharedPV(nt=NTScalar(NT_CODES[kind]), initial=kind(), handler=handler)
        self._images = NTNDArray()
        # Posted as whole Values, so that uniqueId and dataTimeStamp are the frame's.
        self._frame = SharedPV(initial=self._images.wrap(np.zeros((0, 0), np.uint16)))
        self.provider = StaticProvider("usb-device serve")
        for name, pv in {**self._scalars, FRAME: self._frame}.items():
            self.provider.add(prefix + name, pv)

    def names(self) -> list[str]:
        return [self.prefix + name for name in (FRAME, *self._scalars)]

    def value(self, name: str, value: int | float | str) -> None:
        self._scalars[name].post(value, timestamp=time.time())

    def frame(self, number: int, frame: Frame) -> None:
        start = divmod(frame.times.start_utc_ns, 1_000_000_000)
        value = self._images.wrap(
            frame.samples, attrib={"Exposure": frame.exposure, "Clipped": frame.clipped}, timestamp=start
        )
        value["uniqueId"] = number
        value["dataTimeStamp"] = {"secondsPastEpoch": start[0], "nanoseconds": start[1]}
        self._frame.post(value)

    def close(self) -> None:
        for pv in (*self._scalars.values(), self._frame):
            pv.close()


def serve(served: Served, interface: str) -> Server:
    """Starts serving on one interface; the rest of the configuration comes from the EPICS_PVA* environment."""
    return Server(providers=[served.provider], conf={"EPICS_PVAS_INTF_ADDR_LIST": interface}, useenv=True)
