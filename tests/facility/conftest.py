"""PVAccess confined to loopback, on ports of this test process's own, so
that runs side by side never see each other's servers. p4p's clients and
ophyd-async's read these variables once, when their context starts."""

import os
import pathlib
import socket
import time

import pytest

pytest.importorskip("p4p", reason="the extra `facility` is not installed")


def _free_port(kind):
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


os.environ.update(
    EPICS_PVA_ADDR_LIST="127.0.0.1",
    EPICS_PVA_AUTO_ADDR_LIST="NO",
    EPICS_PVAS_INTF_ADDR_LIST="127.0.0.1",
    EPICS_PVA_SERVER_PORT=str(_free_port(socket.SOCK_STREAM)),
    EPICS_PVA_BROADCAST_PORT=str(_free_port(socket.SOCK_DGRAM)),
)

from p4p.client.thread import Context  # noqa: E402

from documented import PRODUCT_ID, VENDOR_ID  # noqa: E402
from usb_device_cli.serve.controller import Controller, Settings  # noqa: E402
from usb_device_cli.serve.pva import Served, serve  # noqa: E402

START_S = 30  # the server and the device behind it, on a busy machine


def client():
    """A client that hands out Values as they come: p4p's own unwrapping of
    arrays sets an array's shape, which NumPy deprecates."""
    return Context("pva", nt=False)


def image(value):
    """An NTNDArray Value's samples, shaped as the server had them (rows, pixels)."""
    return value.value.reshape([dimension.size for dimension in reversed(value.dimension)])


def attributes(value):
    return {attribute.name: attribute.value for attribute in value.attribute}


class Server:
    """usb-device serve's parts on threads of the test process, where the virtual device is."""

    def __init__(self, folder, prefix="TEST:", rows=20, exposure=100, access=None, acquire=True):
        self.prefix = prefix
        self.served = Served(prefix, access)
        self.server = serve(self.served, "127.0.0.1")
        settings = Settings(VENDOR_ID, PRODUCT_ID, 500, rows, exposure, pathlib.Path(folder).resolve(), acquire)
        self.controller = Controller(settings, self.served)
        self.served.controller = self.controller
        self.controller.start()
        self.client = client()

    def get(self, name):
        return self.client.get(self.prefix + name, timeout=START_S).value

    def put(self, name, value):
        self.client.put(self.prefix + name, value, timeout=START_S)

    def wait_for(self, name, check, seconds=START_S):
        deadline = time.monotonic() + seconds
        while True:
            value = self.get(name)
            if check(value):
                return value
            assert time.monotonic() < deadline, f"{name}: {value!r} after {seconds} s"
            time.sleep(0.02)

    def close(self):
        self.client.close()
        self.controller.stop()
        self.server.stop()
        self.served.close()


@pytest.fixture
def served(virtual_sensor, tmp_path):
    """A served virtual sensor, frames of 20 rows of pattern words, acquiring; captures go to tmp_path."""
    virtual_sensor.set_pattern(0x1000)
    server = Server(tmp_path)
    server.wait_for("State", lambda state: state == "running")
    yield server
    server.close()
