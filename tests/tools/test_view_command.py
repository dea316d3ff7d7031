"""usb-device view as a command: it starts, says what stands in its way, and
stops cleanly on Ctrl-C."""

import importlib.util
import json
import os
import pathlib
import signal
import socket
import time

import pytest
from websockets.sync.client import connect

import usb_device_cli
from served_view import address_and_token, view_process
from shell import plain_env
from stalled_page import stalled_page
from usb_device_cli.recording_file import open_recording

START_S = 60
STOPPED_S = 5
GREEDY = {"type": "layout", "bins": 8192, "rows_per_line": 1, "profile_row": None}


@pytest.mark.parametrize("signal_number", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_a_signal_ends_the_view_at_once_whatever_its_pages_do(tmp_path, signal_number):
    """Three pages that never read, one that records: the view still ends at
    once, the recording closed with the frames it holds, the device closed."""
    with view_process(cwd=tmp_path) as (process, url):
        address, token = address_and_token(url)
        uri, origin = f"ws://{address}/ws?token={token}", f"http://{address}"
        with connect(uri, origin=origin, open_timeout=START_S) as page:
            page.send(json.dumps({"type": "record", "file": "run.h5"}))
            while json.loads(page.recv(timeout=START_S)).get("recording_message") != "recording to run.h5":
                pass
            port = int(address.rsplit(":", 1)[1])
            stalled = [stalled_page(address, port, token, GREEDY) for _ in range(3)]
            time.sleep(1)  # for their buffers to fill
            start = time.monotonic()
            process.send_signal(signal_number)
            _, stderr = process.communicate(timeout=START_S)
            took = time.monotonic() - start
            for sock in stalled:
                sock.close()
    assert process.returncode == 128 + signal_number, stderr
    assert "Traceback" not in stderr and "rror" not in stderr, stderr
    frames = len(open_recording(tmp_path / "run.h5").samples)
    assert frames > 0 and f"usb-device view: {frames:,} frames of 50 rows in run.h5\n" in stderr, stderr
    assert stderr.endswith("usb-device view: stopped, the device is closed\n"), stderr
    # Waiting for a stalled page's closing handshake would take its 10 s timeout.
    assert took < STOPPED_S, f"{took:.1f} s to stop"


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
    with view_process("--open", env={**plain_env(), "BROWSER": str(browser)}) as (process, url):
        deadline = time.monotonic() + START_S
        while not (seen / "modes").exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=START_S)
    token = address_and_token(url)[1]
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
