"""Who may reach the view.

The page and its files hold no secret and are served to whoever asks; the
WebSocket, which carries the frames and the controls, needs the token made at
start. The URL printed carries it after `#`, which a browser never sends: the
page keeps it for its tab and sends it on its WebSocket only, so no other
server of this machine (a cookie would go to every port) ever sees it.
A WebSocket, which a browser opens for any page, must also come from the
view's own page: its Origin must be this server. On a loopback address the
Host header is checked too, so a web page whose name is made to resolve to
127.0.0.1 gets nothing, not even the page.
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
TOKEN_BYTES = 32
# The page is served with its scripts and styles from here, and talks to
# nothing but this server; no other site may frame it.
SECURITY_HEADERS = {
    "content-security-policy": "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'none'",
    "x-content-type-options": "nosniff",
    "referrer-policy": "no-referrer",
    "cache-control": "no-store",
}
NO_TOKEN = "a token is needed: open the URL printed when the view started"


def is_loopback(host: str) -> bool:
    """True for a loopback address or the name localhost."""
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def url_host(host: str) -> str:
    """host as it stands in a URL: IPv6 addresses in brackets."""
    return f"[{host}]" if ":" in host else host


@dataclasses.dataclass(frozen=True)
class Access:
    token: str  # needed to open the WebSocket
    hosts: frozenset[str] | None  # the Host headers accepted, or None for any

    @classmethod
    def for_address(cls, host: str, port: int, token: str | None = None) -> "Access":
        """For a server on host and port, with a new token unless one is given."""
        token = token or secrets.token_urlsafe(TOKEN_BYTES)
        if not is_loopback(host):
            return cls(token, None)
        names = {*LOOPBACK_NAMES, url_host(host)}
        accepted = {f"{name}:{port}" for name in names} | (names if port == 80 else set())
        return cls(token, frozenset(accepted))

    def token_matches(self, given: str | None) -> bool:
        """The whole token, compared in a time that does not tell where a guess goes wrong."""
        return given is not None and secrets.compare_digest(given.encode(), self.token.encode())

    def refusal(self, scope: Scope) -> str | None:
        """Why this request is refused, or None."""
        connection = HTTPConnection(scope)
        host = connection.headers.get("host", "")
        if self.hosts is not None and host.lower() not in self.hosts:
            return "this server answers to its loopback names only"
        if scope["type"] != "websocket":
            return None
        if connection.headers.get("origin", "").lower() != f"http://{host}".lower():
            return "only the view's own page may connect"
        if not self.token_matches(connection.query_params.get("token")):
            return NO_TOKEN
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
