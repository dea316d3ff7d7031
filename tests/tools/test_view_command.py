"""usb-device view as a command: it starts, says what stands in its way, and
stops cleanly on Ctrl-C."""

import importlib.util
import json
import os
import pathlib
import signal
import socket
import subprocess
import time

import pytest
from websockets.sync.client import connect

import usb_device_cli
from shell import BIN, plain_env

START_S = 60


def page_address(line):
    """The address and the token in the URL the view printed."""
    url = line.split("open ", 1)[1].split()[0]
    address = url.split("http://", 1)[1].split("/", 1)[0]
    return address, url.split("#token=", 1)[1]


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
        address, token = page_address(line)
        uri = f"ws://{address}/ws?token={token}"
        with connect(uri, origin=f"http://{address}", open_timeout=START_S) as websocket:
            websocket.send(json.dumps({"type": "layout", "bins": 64, "rows_per_line": 50, "profile_row": None}))
            while not isinstance(websocket.recv(timeout=START_S), bytes):
                pass
        process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=START_S)
    finally:
        process.kill()
    assert process.returncode == 0, stderr
    assert "stopped, the device is closed" in stderr


def test_open_gives_the_browser_a_file_of_this_users_not_the_token(tmp_path):
    """The browser's command line is every user's to read; the file it is
    given is this user's only, and sends it on to the page with the token."""
    seen = tmp_path / "seen"
    seen.mkdir()
    browser = tmp_path / "browser"
    browser.write_text(
        "#!/bin/sh\n"
        f'printf "%s\\n" "$@" > {seen}/argv\n'
        f'file="${{1#file://}}"; cp "$file" {seen}/page\n'
        f'stat -c "%a %u" "$file" "$(dirname "$file")" > {seen}/modes\n'
    )
    browser.chmod(0o700)
    process = subprocess.Popen(
        [str(BIN / "usb-device"), "view", "--virtual", "--port", "0", "--open"],
        env={**plain_env(), "BROWSER": str(browser)},
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        url = process.stdout.readline().split("open ", 1)[1].split()[0]
        deadline = time.monotonic() + START_S
        while not (seen / "modes").exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=START_S)
    finally:
        process.kill()
    token = url.split("#token=", 1)[1]
    argv = (seen / "argv").read_text()
    assert argv.startswith("file://") and token not in argv, argv
    assert f'url={url}"' in (seen / "page").read_text()
    assert (seen / "modes").read_text().split() == ["600", str(os.getuid()), "700", str(os.getuid())]
    # The file goes with the view.
    assert not pathlib.Path(argv.strip().removeprefix("file://")).parent.exists(), stderr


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
