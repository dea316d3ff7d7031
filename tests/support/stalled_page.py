"""A page of the live view that asks for frames, then never reads: a raw
socket with a small receive buffer, for the tests and the benchmark."""

import json
import os
import socket

WAIT_S = 10


def stalled_page(host: str, port: int, token: str, layout: dict) -> socket.socket:
    """Opens the WebSocket at 127.0.0.1:port as Host host, sends layout, reads no more."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(WAIT_S)
    sock.connect(("127.0.0.1", port))
    sock.sendall(
        f"GET /ws?token={token} HTTP/1.1\r\nHost: {host}\r\nOrigin: http://{host}\r\n"
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n".encode()
    )
    answer = b""
    while b"\r\n\r\n" not in answer:
        answer += sock.recv(1)
    if not answer.startswith(b"HTTP/1.1 101"):
        raise ConnectionError(answer.decode(errors="replace"))
    # A client's frame is masked; the text is short enough for a one-byte length.
    text, mask = json.dumps(layout).encode(), os.urandom(4)
    assert len(text) < 126
    sock.sendall(bytes([0x81, 0x80 | len(text)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(text)))
    return sock
