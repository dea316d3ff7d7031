"""usb-device view against hostile requests: each is refused, the server keeps
serving, and the device keeps the exposure the view says it applied."""

import contextlib
import http.client
import json
import os
import socket
import struct
import subprocess
import sys
import time

import pytest
import websockets
from websockets.frames import CloseCode
from websockets.sync.client import connect

import usb_device_cli.view.server
from served_view import ServedView
from stalled_page import stalled_page
from usb_device_cli.view.access import Access
from usb_device_cli.view.hub import MOST_PAGES
from wire import SET_TIMER, timer_value

TOKEN = "the-right-token"
FOREIGN = "http://attacker.example"
RECEIVE_S = 10


@pytest.fixture
def served(request, virtual_sensor, tmp_path):
    """A server on loopback; parametrized with "anywhere", one whose access is
    as on any other address (no Host check). Its folder holds a link to a
    folder beside it."""
    root, beside = tmp_path / "view", tmp_path / "beside"
    root.mkdir()
    beside.mkdir()
    (root / "link").symlink_to(beside)
    address = "0.0.0.0" if getattr(request, "param", None) == "anywhere" else "127.0.0.1"
    with ServedView(token=TOKEN, root=root, address=address) as view:
        yield view
        # Whatever came before, the view goes on reading, and the device runs the exposure the view reports.
        status = view.wait_for(lambda s: s.state == "running" and s.exposure == timer_value(virtual_sensor.timer_word))
        assert status.message == ""
        assert get(view, "/")[0] == 200
        with page_socket(view) as websocket:
            websocket.send(json.dumps({"type": "layout", "bins": 100, "rows_per_line": 50, "profile_row": None}))
            assert isinstance(next_message(websocket, bytes), bytes)
    # Stopped, the view has closed the device it opened.
    counters = virtual_sensor.counters()
    assert counters["closes"] == counters["opens"] > 0


def get(view, path, full=False, **headers):
    """The status and body of GET path; with full, the response too."""
    connection = http.client.HTTPConnection("127.0.0.1", view.port, timeout=RECEIVE_S)
    try:
        connection.request("GET", path, headers={"Host": view.host, **headers})
        response = connection.getresponse()
        body = response.read()
        return (response.status, body, response) if full else (response.status, body)
    finally:
        connection.close()


def page_socket(view, origin=None, host=None, query=None):
    """A WebSocket as the page opens it, or as told otherwise."""
    if query is None:
        query = f"?token={view.access.token}"
    uri = f"ws://{host or view.host}/ws{query}"
    sock = socket.create_connection(("127.0.0.1", view.port), timeout=RECEIVE_S)
    return connect(uri, sock=sock, origin=origin or view.origin, open_timeout=RECEIVE_S, max_size=None)


def next_message(websocket, kind, type_=None):
    """The next message of this kind (str or bytes; for text, of this JSON type), skipping others."""
    deadline = time.monotonic() + RECEIVE_S
    while True:
        message = websocket.recv(timeout=max(0.0, deadline - time.monotonic()))
        if isinstance(message, kind) and (type_ is None or json.loads(message)["type"] == type_):
            return message


# -- HTTP: the Host, the static folder; the page holds no secret ---------------


@pytest.mark.parametrize(
    "served, path, headers, status",
    [
        ("loopback", "/", {}, 200),
        ("loopback", "/static/view.js", {}, 200),
        # The page's files hold no secret: no token needed, and none taken or kept.
        ("loopback", "/?token=wrong", {}, 200),
        ("anywhere", "/", {}, 200),
        ("anywhere", "/static/view.js", {"Cookie": "usb_device_view=" + TOKEN}, 200),
        # A name of the attacker's that resolves to 127.0.0.1 (DNS rebinding).
        ("loopback", "/", {"Host": "attacker.example:{port}"}, 403),
        ("loopback", "/static/view.js", {"Host": "attacker.example"}, 403),
        ("loopback", "/?token=" + TOKEN, {"Host": "attacker.example"}, 403),
    ],
    indirect=["served"],
)
def test_http_needs_the_host_and_gives_no_secret(served, path, headers, status):
    got, body, response = get(served, path, full=True, **{k: v.format(port=served.port) for k, v in headers.items()})
    assert got == status, body
    assert response.getheader("set-cookie") is None
    assert TOKEN.encode() not in body
    if status == 403:
        assert body.startswith(b"refused:")


@pytest.mark.parametrize(
    "path",
    [
        "/static/../__init__.py",
        "/static/%2e%2e/server.py",
        "/static/..%2fserver.py",
        "/static/%2e%2e%2f%2e%2e%2facquire.py",
        "/static//etc/passwd",
        "/static/..%5cserver.py",
        "/../../../../etc/passwd",
        "/static/view.js%00.html",
    ],
)
@pytest.mark.parametrize("served", ["loopback", "anywhere"], indirect=True)
def test_no_request_leaves_the_static_folder(served, path):
    status, body = get(served, path)
    assert status in (400, 404), body
    assert b"import" not in body and b"root:" not in body


# -- WebSocket: who may open one -----------------------------------------------


@pytest.mark.parametrize(
    "served, origin, host, query",
    [
        ("loopback", FOREIGN, None, None),
        ("loopback", "null", None, None),
        ("loopback", "http://127.0.0.1:1", None, None),
        ("loopback", "https://{host}", None, None),
        ("loopback", "http://attacker.example:{port}", "attacker.example:{port}", None),
        ("anywhere", FOREIGN, None, None),
        # The token, whole and exact, on loopback as anywhere else.
        ("loopback", None, None, ""),
        ("loopback", None, None, "?token="),
        ("loopback", None, None, "?token=wrong"),
        ("loopback", None, None, "?token=" + TOKEN[:1]),
        ("loopback", None, None, "?token=" + TOKEN[:-1]),
        ("loopback", None, None, "?token=" + TOKEN + "x"),
        ("loopback", None, None, "?token=" + TOKEN.upper()),
        ("loopback", None, None, "?token=%E2%98%83"),
        ("loopback", None, None, "?token=%ED%A0%80"),
        ("loopback", None, None, "?tokens=" + TOKEN),
        ("anywhere", None, None, "?token=" + TOKEN[:-1]),
        ("anywhere", None, None, ""),
    ],
    indirect=["served"],
)
def test_a_websocket_from_elsewhere_or_without_the_token_is_refused(served, origin, host, query):
    fill = {"host": served.host, "port": served.port}
    with pytest.raises(websockets.exceptions.InvalidStatus) as refused:
        page_socket(
            served,
            origin=origin and origin.format(**fill),
            host=host and host.format(**fill),
            query=query,
        )
    assert refused.value.response.status_code == 403


@pytest.mark.parametrize("served", ["loopback", "anywhere"], indirect=True)
def test_a_websocket_without_origin_is_refused(served):
    request = (
        f"GET /ws?token={TOKEN} HTTP/1.1\r\nHost: {served.host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
    )
    with socket.create_connection(("127.0.0.1", served.port), timeout=RECEIVE_S) as sock:
        sock.sendall(request.encode())
        assert sock.recv(100).startswith(b"HTTP/1.1 403")


# -- WebSocket: what a page may send ---------------------------------------------


@pytest.mark.parametrize(
    "text",
    [
        "not JSON",
        "[1, 2]",
        "[" * 500 + "]" * 500,
        '"exposure"',
        "{}",
        '{"type": "record", "path": "../../etc/cron.d/x"}',
        '{"type": "record", "file": "../escape.h5"}',
        '{"type": "record", "file": "inside/../../escape.h5"}',
        '{"type": "record", "file": "/tmp/escape.h5"}',
        '{"type": "record", "file": "link/escape.h5"}',
        '{"type": "record", "file": "x\\u0000.h5"}',
        '{"type": "record", "file": ""}',
        '{"type": "record", "file": "\\ud800.h5"}',
        '{"type": "record", "file": "\\udc80.h5"}',
        '{"type": "record", "file": "a\\nb.h5"}',
        '{"type": "record", "file": 5}',
        '{"type": "__proto__"}',
        '{"type": "exposure"}',
        '{"type": "exposure", "value": 300, "device": 2}',
        '{"type": "exposure", "value": -1}',
        '{"type": "exposure", "value": 102400}',
        '{"type": "exposure", "value": "300"}',
        '{"type": "exposure", "value": true}',
        '{"type": "exposure", "value": 300.0}',
        '{"type": "exposure", "value": 1e400}',
        '{"type": "exposure", "value": ' + "9" * 900 + "}",
        '{"type": "pause", "paused": "yes"}',
        '{"type": "layout", "bins": 0, "rows_per_line": 1, "profile_row": null}',
        '{"type": "layout", "bins": 1000000, "rows_per_line": 1, "profile_row": null}',
        '{"type": "layout", "bins": 100, "rows_per_line": 0, "profile_row": null}',
        '{"type": "layout", "bins": 100, "rows_per_line": 1, "profile_row": -1}',
    ],
)
def test_a_malformed_control_is_refused_and_changes_nothing(served, virtual_sensor, tmp_path, text):
    with page_socket(served) as websocket:
        next_message(websocket, str, "hello")
        sent_before = [c for c in virtual_sensor.commands() if c.code == SET_TIMER]
        websocket.send(text)
        assert json.loads(next_message(websocket, str, "refused"))["reason"]
        # The connection stays: a good control still works.
        websocket.send(json.dumps({"type": "pause", "paused": False}))
        websocket.send(json.dumps({"type": "layout", "bins": 64, "rows_per_line": 50, "profile_row": None}))
        assert isinstance(next_message(websocket, bytes), bytes)
    assert [c for c in virtual_sensor.commands() if c.code == SET_TIMER] == sent_before
    assert served.status.recording is None and not list(tmp_path.rglob("*.h5"))


@pytest.mark.parametrize(
    "message, code",
    [
        (b"\x00" * 16, CloseCode.UNSUPPORTED_DATA),
        ("x" * 100_000, CloseCode.MESSAGE_TOO_BIG),
    ],
)
def test_a_binary_or_oversized_message_closes_the_connection(served, message, code):
    with page_socket(served) as websocket:
        next_message(websocket, str, "hello")
        websocket.send(message)
        with pytest.raises(websockets.exceptions.ConnectionClosed) as closed:
            next_message(websocket, str, "never")
    assert closed.value.rcvd.code == code


def test_a_flood_of_controls_closes_the_connection_and_reaches_the_device_once_a_frame(served, virtual_sensor):
    sent_before = len([c for c in virtual_sensor.commands() if c.code == SET_TIMER])
    with page_socket(served) as websocket:
        next_message(websocket, str, "hello")
        with pytest.raises(websockets.exceptions.ConnectionClosed) as closed:
            for value in range(2000):
                websocket.send(json.dumps({"type": "exposure", "value": 100 + value % 2}))
            next_message(websocket, str, "never")
    assert closed.value.rcvd.code == CloseCode.POLICY_VIOLATION
    served.wait_for(lambda status: status.exposure == timer_value(virtual_sensor.timer_word))
    # Twenty messages got through at most, and the view applies only the last one waiting at each frame.
    assert len([c for c in virtual_sensor.commands() if c.code == SET_TIMER]) - sent_before <= 20


@pytest.mark.parametrize(
    "host, loopback",
    [
        ("127.0.0.1", True),
        ("127.4.5.6", True),
        ("localhost", True),
        ("::1", True),
        ("0.0.0.0", False),
        ("::", False),
        ("192.168.1.20", False),
        ("fe80::1", False),
        ("lab-pc.example", False),
    ],
)
def test_only_loopback_addresses_check_the_host_and_every_one_has_a_token(host, loopback):
    access = Access.for_address(host, 8000)
    assert (access.hosts is not None) is loopback
    assert len(access.token) >= 32 and access.token != Access.for_address(host, 8000).token


# Another user of this machine reaches loopback as well as the view's own user
# does; without the token the view gives them nothing but the page's files.
OTHER_USER_CLIENT = """
import socket, sys
port = int(sys.argv[1])
host = f"127.0.0.1:{port}"
for query in ("", "?token=", "?token=x"):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(
            f"GET /ws{query} HTTP/1.1\\r\\nHost: {host}\\r\\nOrigin: http://{host}\\r\\nUpgrade: websocket\\r\\n"
            "Connection: Upgrade\\r\\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\n"
            "Sec-WebSocket-Version: 13\\r\\n\\r\\n".encode()
        )
        print(sock.recv(100).split(b"\\r\\n")[0].decode())
"""


def test_another_local_user_without_the_token_gets_no_websocket(served):
    command = [sys.executable, "-c", OTHER_USER_CLIENT, str(served.port)]
    if os.geteuid() == 0:
        # The venv's interpreter may lie in root's home; the system's serves a stdlib client.
        command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", *command[1:]]
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60, check=True)
    assert result.stdout.splitlines() == ["HTTP/1.1 403 Forbidden"] * 3, result.stderr


# -- Pages: a cap, and none slows another ---------------------------------------


def test_pages_past_the_cap_are_told_to_wait_and_get_in_once_one_closes(served):
    with contextlib.ExitStack() as pages:
        for _ in range(MOST_PAGES):
            next_message(pages.enter_context(page_socket(served)), str, "hello")
        with page_socket(served) as refused:
            with pytest.raises(websockets.exceptions.ConnectionClosed) as closed:
                next_message(refused, str, "hello")
        assert closed.value.rcvd.code == CloseCode.TRY_AGAIN_LATER
        assert f"the view serves {MOST_PAGES} pages at most" in closed.value.rcvd.reason
    with page_socket(served) as admitted:
        next_message(admitted, str, "hello")


def test_a_page_that_never_reads_leaves_the_others_their_updates(served):
    greedy = {"type": "layout", "bins": 8192, "rows_per_line": 1, "profile_row": None}
    stalled = stalled_page(served.host, served.port, served.access.token, greedy)
    with contextlib.closing(stalled), page_socket(served) as normal:
        normal.send(json.dumps({"type": "layout", "bins": 512, "rows_per_line": 50, "profile_row": None}))
        # Long after the stalled page's buffers are full, updates still come, each of newer frames.
        numbers = [struct.unpack_from("<I", next_message(normal, bytes))[0] for _ in range(120)]
    assert numbers == sorted(set(numbers))


def test_pages_that_never_read_give_their_places_up_once_they_answer_no_ping(virtual_sensor, monkeypatch):
    monkeypatch.setattr(usb_device_cli.view.server, "PING_INTERVAL_S", 0.5)
    monkeypatch.setattr(usb_device_cli.view.server, "PING_TIMEOUT_S", 0.5)
    greedy = {"type": "layout", "bins": 8192, "rows_per_line": 1, "profile_row": None}
    with ServedView() as served, contextlib.ExitStack() as stalled:
        for _ in range(MOST_PAGES):
            stalled.enter_context(
                contextlib.closing(stalled_page(served.host, served.port, served.access.token, greedy))
            )
        deadline = time.monotonic() + RECEIVE_S
        while served.view.hub.pages and time.monotonic() < deadline:
            time.sleep(0.1)
        # Without the pings' deadline, the view would wait for them for ever, and keep their places.
        assert not served.view.hub.pages
        with page_socket(served) as page:
            next_message(page, str, "hello")
