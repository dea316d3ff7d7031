"""usb-device view as a command: it starts, says what stands in its way, and
stops cleanly on Ctrl-C."""

import importlib.util
import json
import signal
import socket
import subprocess

import pytest
from websockets.sync.client import connect

import usb_device_cli
from shell import BIN, plain_env

START_S = 60


def test_ctrl_c_stops_the_view_and_closes_the_device():
    process = subprocess.Popen(
        [str(BIN / "usb-device"), "view", "--virtual", "--port", "0"],
        env=plain_env(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        line = process.stdout.readline()
        assert line.startswith("usb-device view: open http://127.0.0.1:"), line
        address = line.split("http://", 1)[1].split("/", 1)[0]
        with connect(f"ws://{address}/ws", origin=f"http://{address}", open_timeout=START_S) as websocket:
            websocket.send(json.dumps({"type": "layout", "bins": 64, "rows_per_line": 50, "profile_row": None}))
            while not isinstance(websocket.recv(timeout=START_S), bytes):
                pass
        process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=START_S)
    finally:
        process.kill()
    assert process.returncode == 0, stderr
    assert "stopped, the device is closed" in stderr


@pytest.fixture
def busy_port():
    with socket.create_server(("127.0.0.1", 0)) as sock:
        yield sock.getsockname()[1]


@pytest.mark.parametrize(
    "arguments, status, message",
    [
        (["--rows", "0"], 2, "--rows must be 1 to 10000"),
        (["--exposure", "102400"], 2, "--exposure must be 0 to 102399"),
        (["--port", "65536"], 2, "--port must be 0 to 65535"),
        (["--port", "{busy}"], 1, "cannot listen on 127.0.0.1 port {busy}"),
    ],
)
def test_the_view_says_what_stands_in_its_way(capsys, busy_port, arguments, status, message):
    arguments = [a.format(busy=busy_port) for a in arguments]
    assert usb_device_cli.main(["view", *arguments]) == status
    assert message.format(busy=busy_port) in capsys.readouterr().err


def test_without_the_extra_the_view_names_it(capsys, monkeypatch):
    present = importlib.util.find_spec
    monkeypatch.setattr(importlib.util, "find_spec", lambda name: None if name == "uvicorn" else present(name))
    assert usb_device_cli.main(["view"]) == 2
    assert "needs uvicorn: pip install 'usb_device[view]'" in capsys.readouterr().err
