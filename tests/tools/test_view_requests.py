"""usb-device view against hostile requests: each is refused, the server keeps
serving, and the device keeps the exposure the view says it applied."""

import http.client
import json
import socket
import time

import pytest
import websockets
from websockets.frames import CloseCode
from websockets.sync.client import connect

from served_view import ServedView
from usb_device_cli.view.access import needs_token
from wire import SET_TIMER, timer_value

TOKEN = "the-right-token"
FOREIGN = "http://attacker.example"
RECEIVE_S = 10


@pytest.fixture
def served(request, virtual_sensor, tmp_path):
    """A server on loopback; parametrized with "token", one that needs the token.
    Its folder holds a link to a folder beside it."""
    root, beside = tmp_path / "view", tmp_path / "beside"
    root.mkdir()
    beside.mkdir()
    (root / "link").symlink_to(beside)
    with ServedView(token=TOKEN if getattr(request, "param", None) == "token" else None, root=root) as view:
        yield view
        # Whatever came before, the view goes on reading, and the device runs the exposure the view reports.
        status = view.wait_for(lambda s: s.state == "running" and s.exposure == timer_value(virtual_sensor.timer_word))
        assert status.message == ""
        assert get(view, "/" + ("?token=" + TOKEN if view.access.token else ""))[0] == 200
        with page_socket(view) as websocket:
            websocket.send(json.dumps({"type": "layout", "bins": 100, "rows_per_line": 50, "profile_row": None}))
            assert isinstance(next_message(websocket, bytes), bytes)
    # Stopped, the view has closed the device it opened.
    counters = virtual_sensor.counters()
    assert counters["closes"] == counters["opens"] > 0


def get(view, path, **headers):
    connection = http.client.HTTPConnection("127.0.0.1", view.port, timeout=RECEIVE_S)
    try:
        connection.request("GET", path, headers={"Host": view.host, **headers})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def page_socket(view, origin=None, host=None, query=None):
    """A WebSocket as the page opens it, or as told otherwise."""
    if query is None:
        query = f"?token={view.access.token}" if view.access.token else ""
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


# -- HTTP: the token, the Host, the static folder ------------------------------


@pytest.mark.parametrize(
    "served, path, headers, status",
    [
        ("loopback", "/", {}, 200),
        ("loopback", "/static/view.js", {}, 200),
        # A name of the attacker's that resolves to 127.0.0.1 (DNS rebinding).
        ("loopback", "/", {"Host": "attacker.example:{port}"}, 403),
        ("loopback", "/static/view.js", {"Host": "attacker.example"}, 403),
        ("token", "/", {}, 403),
        ("token", "/?token=wrong", {}, 403),
        ("token", "/?token=", {}, 403),
        ("token", "/?token=%E2%98%83", {}, 403),
        ("token", "/static/view.js", {}, 403),
        ("token", "/static/view.js", {"Cookie": "usb_device_view_{port}=wrong"}, 403),
        ("token", "/static/view.js", {"Cookie": "usb_device_view_{port}=" + TOKEN}, 200),
        ("token", "/?token=" + TOKEN, {}, 200),
    ],
    indirect=["served"],
)
def test_http_needs_the_host_and_the_token(served, path, headers, status):
    got, body = get(served, path, **{k: v.format(port=served.port) for k, v in headers.items()})
    assert got == status, body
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
@pytest.mark.parametrize("served", ["loopback", "token"], indirect=True)
def test_no_request_leaves_the_static_folder(served, path):
    token = f"usb_device_view_{served.port}={TOKEN}"
    status, body = get(served, path, **({"Cookie": token} if served.access.token else {}))
    assert status in (400, 404), body
    assert b"import" not in body and b"root:" not in body


@pytest.mark.parametrize("served", ["token"], indirect=True)
def test_the_page_loaded_with_the_token_keeps_it_in_a_cookie(served):
    connection = http.client.HTTPConnection("127.0.0.1", served.port, timeout=RECEIVE_S)
    connection.request("GET", "/?token=" + TOKEN, headers={"Host": served.host})
    response = connection.getresponse()
    cookie = response.getheader("set-cookie")
    connection.close()
    assert cookie.startswith(f"usb_device_view_{served.port}={TOKEN};")
    assert "HttpOnly" in cookie and "SameSite=strict" in cookie


# -- WebSocket: who may open one -----------------------------------------------


@pytest.mark.parametrize(
    "served, origin, host, query",
    [
        ("loopback", FOREIGN, None, None),
        ("loopback", "null", None, None),
        ("loopback", "http://127.0.0.1:1", None, None),
        ("loopback", "https://{host}", None, None),
        ("loopback", "http://attacker.example:{port}", "attacker.example:{port}", None),
        ("token", FOREIGN, None, None),
        ("token", None, None, ""),
        ("token", None, None, "?token=wrong"),
    ],
    indirect=["served"],
)
def test_a_websocket_from_elsewhere_is_refused(served, origin, host, query):
    fill = {"host": served.host, "port": served.port}
    with pytest.raises(websockets.exceptions.InvalidStatus) as refused:
        page_socket(
            served,
            origin=origin and origin.format(**fill),
            host=host and host.format(**fill),
            query=query,
        )
    assert refused.value.response.status_code == 403


@pytest.mark.parametrize("served", ["loopback", "token"], indirect=True)
def test_a_websocket_without_origin_is_refused(served):
    query = f"?token={TOKEN}" if served.access.token else ""
    request = (
        f"GET /ws{query} HTTP/1.1\r\nHost: {served.host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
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
    "host, token",
    [
        ("127.0.0.1", False),
        ("127.4.5.6", False),
        ("localhost", False),
        ("::1", False),
        ("0.0.0.0", True),
        ("::", True),
        ("192.168.1.20", True),
        ("fe80::1", True),
        ("lab-pc.example", True),
    ],
)
def test_only_loopback_addresses_go_without_a_token(host, token):
    assert needs_token(host) is token
