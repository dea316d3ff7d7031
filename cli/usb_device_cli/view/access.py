"""Who may reach the view.

On a loopback address only this machine can connect, and only through the
names of its loopback (the Host header is checked, so a web page whose name
is made to resolve to 127.0.0.1 gets nothing). On any other address a token,
made at start and printed in the URL, is needed for every request; the page
loaded with it keeps it in a cookie. A WebSocket, which a browser opens for
any page, must also come from the view's own page: its Origin must be this
server.
"""

import dataclasses
import ipaddress
import secrets

from starlette.datastructures import MutableHeaders
from starlette.requests import HTTPConnection
from starlette.responses import PlainTextResponse
from starlette.status import WS_1008_POLICY_VIOLATION
from starlette.types import ASGIApp, Message, Receive, Scope, Send
from starlette.websockets import WebSocketClose

LOOPBACK_NAMES = ("127.0.0.1", "localhost", "[::1]")
# The page is served with its scripts and styles from here, and talks to
# nothing but this server; no other site may frame it.
SECURITY_HEADERS = {
    "content-security-policy": "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'none'",
    "x-content-type-options": "nosniff",
    "referrer-policy": "no-referrer",
    "cache-control": "no-store",
}


def needs_token(host: str) -> bool:
    """True unless host is a loopback address (or the name localhost)."""
    if host == "localhost":
        return False
    try:
        return not ipaddress.ip_address(host).is_loopback
    except ValueError:
        return True


def url_host(host: str) -> str:
    """host as it stands in a URL: IPv6 addresses in brackets."""
    return f"[{host}]" if ":" in host else host


@dataclasses.dataclass(frozen=True)
class Access:
    token: str | None  # needed on every request, or None on a loopback address
    hosts: frozenset[str] | None  # the Host headers accepted, or None for any
    cookie: str  # where a page keeps the token

    @classmethod
    def for_address(cls, host: str, port: int, token: str | None = None) -> "Access":
        # Cookies do not tell ports apart: each server keeps its own.
        cookie = f"usb_device_view_{port}"
        if needs_token(host) or token is not None:
            return cls(token or secrets.token_urlsafe(24), None, cookie)
        names = {*LOOPBACK_NAMES, url_host(host)}
        accepted = {f"{name}:{port}" for name in names} | (names if port == 80 else set())
        return cls(None, frozenset(accepted), cookie)

    def given_token(self, connection: HTTPConnection) -> str | None:
        return connection.query_params.get("token") or connection.cookies.get(self.cookie)

    def refusal(self, scope: Scope) -> str | None:
        """Why this request is refused, or None."""
        connection = HTTPConnection(scope)
        host = connection.headers.get("host", "")
        if self.hosts is not None and host.lower() not in self.hosts:
            return "this server answers to its loopback names only"
        if self.token is not None:
            given = self.given_token(connection)
            if given is None or not secrets.compare_digest(given.encode(), self.token.encode()):
                return "a token is needed: open the URL printed when the view started"
        if scope["type"] == "websocket" and connection.headers.get("origin", "").lower() != f"http://{host}".lower():
            return "only the view's own page may connect"
        return None


class AccessMiddleware:
    """Refuses what Access refuses (HTTP 403, or a WebSocket closed before it
    opens, which the browser sees as 403) and adds the security headers."""

    def __init__(self, app: ASGIApp, access: Access) -> None:
        self.app = app
        self.access = access

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] not in ("http", "websocket"):
            await self.app(scope, receive, send)
            return
        refusal = self.access.refusal(scope)
        if refusal is not None:
            if scope["type"] == "http":
                await PlainTextResponse(f"refused: {refusal}\n", status_code=403)(scope, receive, _secured(send))
            else:
                await WebSocketClose(WS_1008_POLICY_VIOLATION, refusal)(scope, receive, send)
            return
        await self.app(scope, receive, _secured(send) if scope["type"] == "http" else send)


def _secured(send: Send) -> Send:
    async def secured(message: Message) -> None:
        if message["type"] == "http.response.start":
            headers = MutableHeaders(scope=message)
            for name, value in SECURITY_HEADERS.items():
                headers[name] = value
        await send(message)

    return secured
