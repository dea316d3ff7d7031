"""usb-device view's server on a thread of the test's own process, where the
virtual device is, so a test can look at the sensor behind the page, unplug
it and plug it again."""

import contextlib
import pathlib
import subprocess
import threading
import time

from documented import PRODUCT_ID, VENDOR_ID
from shell import BIN, plain_env
from usb_device_cli.view.access import Access
from usb_device_cli.view.model import Settings, Status
from usb_device_cli.view.server import LiveView, listen, make_server

START_S = 20  # the server, and the device opened behind it, on a busy machine


class ServedView:
    """On 127.0.0.1 and a free port. Its access is as for the address given:
    on "0.0.0.0" any Host header goes."""

    def __init__(self, rows=50, exposure=100, token=None, timeout_ms=1000, root=None, address="127.0.0.1"):
        sock = listen("127.0.0.1", 0)
        self.port = sock.getsockname()[1]
        self.host = f"127.0.0.1:{self.port}"
        self.origin = f"http://{self.host}"
        self.access = Access.for_address(address, self.port, token=token)
        settings = Settings(VENDOR_ID, PRODUCT_ID, timeout_ms, rows, exposure, root or pathlib.Path.cwd())
        self.view = LiveView(settings, self.access)
        self._server = make_server(self.view)
        self._thread = threading.Thread(target=self._server.run, kwargs={"sockets": [sock]}, name="served view")

    @property
    def url(self):
        """As the view prints it."""
        return f"{self.origin}/#token={self.access.token}"

    @property
    def ws_uri(self):
        """The WebSocket as a script opens it (with self.origin as its Origin)."""
        return f"ws://{self.host}/ws?token={self.access.token}"

    @property
    def status(self) -> Status | None:
        hub = self.view.hub
        return None if hub is None else hub.status

    def wait_for(self, check, seconds=START_S, what="the view"):
        """Waits until check(status) holds; returns that status."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            status = self.status
            if status is not None and check(status):
                return status
            time.sleep(0.02)
        raise AssertionError(f"{what}: not within {seconds} s; last status {self.status}")

    def __enter__(self):
        self._thread.start()
        self.wait_for(lambda status: status.state == "running", what="running")
        return self

    def __exit__(self, *exc):
        self._server.should_exit = True
        self._thread.join(START_S)
        assert not self._thread.is_alive(), "the server did not stop"


@contextlib.contextmanager
def view_process(*arguments, env=None, cwd=None):
    """`usb-device view --virtual --port 0` as a user starts it, with more
    arguments: the process and the URL it printed. Killed on leaving the
    block if still running."""
    process = subprocess.Popen(
        [str(BIN / "usb-device"), "view", "--virtual", "--port", "0", *arguments],
        env=env or plain_env(),
        cwd=cwd,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        line = process.stdout.readline()
        assert line.startswith("usb-device view: open http://"), line + process.stderr.read()
        yield process, line.split("open ", 1)[1].split()[0]
    finally:
        process.kill()
        process.wait()
        process.stdout.close()
        process.stderr.close()


def address_and_token(url):
    """The host:port and the token of the URL the view printed."""
    return url.split("//", 1)[1].split("/", 1)[0], url.split("#token=", 1)[1]
