"""usb-device serve as a user starts it: bad options refused before anything
starts, and a stopping signal ends the capture with its true count, closes
the device and exits with 128 + the signal's number."""

import os
import pathlib
import signal
import subprocess
import time

import pytest

from conftest import START_S, client
from shell import BIN, plain_env, run
from usb_device_cli import open_recording

TOOL = str(BIN / "usb-device")


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (["--prefix", ""], "--prefix must be a name without spaces"),
        (["--prefix", "A B:"], "--prefix must be a name without spaces"),
        (["--prefix", "P:", "--rows", "0"], "--rows must be 1 to 10000"),
        (["--prefix", "P:", "--exposure", "-1"], "--exposure must be 0 to 102399"),
        (["--prefix", "P:", "--timeout-ms", "0"], "--timeout-ms must be 1 or more"),
        (["--prefix", "P:", "--interface", "example.org"], "--interface must be an IP address"),
        (["--prefix", "P:", "--folder", "/nonexistent"], "is not a folder"),
        (["--prefix", "P:", "--access-security", "/nonexistent.acf"], "cannot read"),
        (["--prefix", "P:", "--access-security", "/etc/hostname"], "is not an access-security file"),
        (["--rows", "5"], "the following arguments are required: --prefix"),
    ],
)
def test_bad_options_are_refused_with_exit_2(arguments, message):
    result = run([TOOL, "serve", *arguments])
    assert result.returncode == 2, result.stderr
    assert message in result.stderr


def start_capture(folder, name, stderr):
    """`usb-device serve --virtual` capturing into folder/name, and a client of it."""
    server = subprocess.Popen(
        [TOOL, "serve", "--virtual", "--prefix", "CMD:", "--rows", "20", "--folder", str(folder)],
        env=plain_env(),
        stderr=stderr,
        text=True,
    )
    pva = client()
    try:
        deadline = time.monotonic() + START_S
        while pva.get("CMD:State", timeout=START_S).value != "running":
            assert time.monotonic() < deadline, "the server's device never opened"
            time.sleep(0.05)
        pva.put("CMD:FileName", name, timeout=START_S)
        pva.put("CMD:Capture", 1, timeout=START_S)
    except BaseException:
        pva.close()
        server.kill()
        server.wait()
        raise
    return server, pva


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_a_stopping_signal_ends_the_capture_with_its_true_count(tmp_path, number):
    server, pva = start_capture(tmp_path, "stopped.h5", subprocess.PIPE)
    try:
        deadline = time.monotonic() + START_S
        while pva.get("CMD:NumCaptured_RBV", timeout=START_S).value < 3:
            assert time.monotonic() < deadline, "the capture never took 3 frames"
            time.sleep(0.05)
        server.send_signal(number)
        _, errors = server.communicate(timeout=START_S)
    finally:
        pva.close()
        if server.poll() is None:
            server.kill()
            server.wait()
    assert server.returncode == 128 + number, errors
    frames = len(open_recording(tmp_path / "stopped.h5").samples)
    assert f"the last capture: {frames} frames" in errors and frames >= 3


def read_proc(pid, name):
    try:
        return pathlib.Path(f"/proc/{pid}/{name}").read_bytes()
    except OSError:
        return b""


def descendants(pid):
    """The processes below pid (`--virtual` runs the server in a child with the virtual device preloaded)."""
    parents = {}
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            stat = read_proc(entry.name, "stat")
            if stat:
                parents[int(entry.name)] = int(stat.rsplit(b")", 1)[1].split()[1])
    found, frontier = [], [pid]
    while frontier:
        below = [child for child, parent in parents.items() if parent in frontier]
        found += below
        frontier = below
    return found


def test_a_second_signal_stops_a_server_whose_capture_writer_is_stopped(tmp_path):
    # To a file: the stopped writer holds on to what it inherited, a pipe would stay open.
    log = tmp_path / "stderr.txt"
    with log.open("w") as stderr:
        server, pva = start_capture(tmp_path, "stuck.h5", stderr)
    writers = []
    try:
        writers = [pid for pid in descendants(server.pid) if b"recording_writer" in read_proc(pid, "cmdline")]
        assert writers, "the capture has no writing process"
        for pid in writers:
            os.kill(pid, signal.SIGSTOP)
        server.send_signal(signal.SIGTERM)
        with pytest.raises(subprocess.TimeoutExpired):
            server.wait(2)  # the orderly stop waits for the writer
        server.send_signal(signal.SIGTERM)
        server.wait(START_S)
    finally:
        pva.close()
        for pid in writers:
            os.kill(pid, signal.SIGCONT)
        if server.poll() is None:
            server.kill()
            server.wait()
    assert server.returncode == 128 + signal.SIGTERM
    assert "stopping at once" in log.read_text()
