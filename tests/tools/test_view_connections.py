"""usb-device view against too many connections: a flood of half-sent
requests is bounded, said once, and a client that sends its request gets an
answer during the flood and after it."""

import contextlib
import http.client
import pathlib
import resource
import signal
import socket

import pytest

import usb_device_cli.view.connections
from served_view import ServedView, address_and_token, view_process
from usb_device_cli.view.connections import MOST_CONNECTIONS

START_S = 60
FLOOD = 1100


def get(port):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=START_S)
    try:
        connection.request("GET", "/static/view.css")
        return connection.getresponse().status
    finally:
        connection.close()


@pytest.fixture
def open_files_for_the_flood():
    """This process holds the flood's client ends: its soft limit of open files raised for them."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 2 * FLOOD:
        pytest.skip(f"the hard limit of open files, {hard}, is below the flood's {2 * FLOOD}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 2 * FLOOD), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def half_sent(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=START_S)
    with contextlib.suppress(OSError):
        # A request line and a header, never the blank line that ends them.
        sock.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode())
    return sock


def test_a_flood_of_half_sent_requests_is_said_once_and_others_get_answers(open_files_for_the_flood):
    with view_process() as (process, url):
        port = int(address_and_token(url)[0].rsplit(":", 1)[1])
        with contextlib.ExitStack() as flood:
            for _ in range(FLOOD):
                flood.enter_context(half_sent(port))
            # Past the bound, a request sent whole closes the oldest half-sent one to get in.
            assert get(port) == 200
        assert get(port) == 200
        process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=START_S)
    said = [line for line in stderr.splitlines() if "connections at once" in line]
    assert said == [
        f"usb-device view: more than {MOST_CONNECTIONS} connections at once: closing those that have not sent a request"
    ], stderr
    assert "Traceback" not in stderr and "Too many open files" not in stderr, stderr


def test_a_request_that_does_not_come_whole_in_time_is_closed(virtual_sensor, monkeypatch):
    monkeypatch.setattr(usb_device_cli.view.connections, "HEADER_DEADLINE_S", 0.5)
    with ServedView() as served:
        with half_sent(served.port) as sock:
            # Closed by the view, without an answer.
            with contextlib.suppress(ConnectionResetError):
                assert sock.recv(100) == b""
        # A request that comes whole in time is answered, and so is the next on the same connection.
        connection = http.client.HTTPConnection("127.0.0.1", served.port, timeout=START_S)
        try:
            for _ in range(2):
                connection.request("GET", "/static/view.css")
                response = connection.getresponse()
                assert response.status == 200
                response.read()
        finally:
            connection.close()


def test_the_view_raises_its_soft_limit_of_open_files_to_the_hard_one():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
    try:
        with view_process() as (process, _):
            limits = pathlib.Path(f"/proc/{process.pid}/limits").read_text()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    line = next(line for line in limits.splitlines() if line.startswith("Max open files"))
    shown = "unlimited" if hard == resource.RLIM_INFINITY else str(hard)
    assert line.split()[3:5] == [shown, shown], line
