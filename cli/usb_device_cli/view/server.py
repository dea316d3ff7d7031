"""The view's web server: the page and its files, a WebSocket for frames and
controls, and the acquisition, which runs for as long as the server does."""

import argparse
import asyncio
import contextlib
import mimetypes
import pathlib
import signal
import socket
import sys
from collections.abc import AsyncIterator

import uvicorn
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import PlainTextResponse, Response
from starlette.routing import Route, WebSocketRoute
from starlette.types import ASGIApp
from starlette.websockets import WebSocket

from .access import Access, AccessMiddleware, url_host
from .acquisition import Acquisition
from .connections import Bounds, raise_open_files_limit
from .controls import MOST_MESSAGE_BYTES
from .hub import Hub, Page
from .launch import launch_file, open_in_browser
from .model import Settings
from .stopping import PageProtocol, ViewServer

STATIC = pathlib.Path(__file__).with_name("static")
SHUTDOWN_GRACE_S = 2
# A page that answers no ping for this long after it is sent is let go: its place is another page's.
PING_INTERVAL_S, PING_TIMEOUT_S = 20.0, 20.0
WILDCARDS = ("0.0.0.0", "::", "")


def _static_files() -> dict[str, tuple[bytes, str]]:
    """The page's files by name, with their media types. Served from memory:
    a request names one of them or gets nothing, and needs no thread to read a
    file, which would wait for the interpreter lock while the device is read."""
    files = {}
    for path in STATIC.iterdir():
        media_type, _ = mimetypes.guess_type(path.name)
        files[path.name] = (path.read_bytes(), media_type or "application/octet-stream")
    return files


class LiveView:
    """The application: serves the page, and reads the device while it runs."""

    def __init__(self, settings: Settings, access: Access) -> None:
        self.settings = settings
        self.access = access
        self.bounds = Bounds()
        self.files = _static_files()
        self.hub: Hub | None = None
        self.acquisition: Acquisition | None = None

    @contextlib.asynccontextmanager
    async def lifespan(self, app: Starlette) -> AsyncIterator[None]:
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(self.bounds.loop_exception)
        self.hub = Hub(loop)
        self.acquisition = Acquisition(self.settings, self.hub.offer_status)
        self.acquisition.sinks.append(self.hub.offer_frame)
        self.acquisition.start()
        try:
            yield
        finally:
            await asyncio.to_thread(self.acquisition.stop)

    def _file(self, name: str) -> Response:
        if name not in self.files:
            return PlainTextResponse("not found\n", status_code=404)
        content, media_type = self.files[name]
        return Response(content, media_type=media_type)

    async def static(self, request: Request) -> Response:
        return self._file(request.path_params["name"])

    async def index(self, request: Request) -> Response:
        return self._file("index.html")

    async def websocket(self, websocket: WebSocket) -> None:
        assert self.hub is not None and self.acquisition is not None
        await Page(websocket, self.hub, self.acquisition).run()

    def app(self) -> ASGIApp:
        routes = [
            Route("/", self.index),
            WebSocketRoute("/ws", self.websocket),
            Route("/static/{name}", self.static),
        ]
        return AccessMiddleware(Starlette(routes=routes, lifespan=self.lifespan), self.access)


def listen(host: str, port: int) -> socket.socket:
    return socket.create_server((host, port), family=socket.AF_INET6 if ":" in host else socket.AF_INET)


def make_server(view: LiveView) -> ViewServer:
    config = uvicorn.Config(
        view.app(),
        log_level="warning",
        access_log=False,
        server_header=False,
        # Nothing stands in front of it: X-Forwarded-* headers are a client's word only.
        proxy_headers=False,
        ws_max_size=MOST_MESSAGE_BYTES,
        ws_per_message_deflate=False,
        ws_ping_interval=PING_INTERVAL_S,
        ws_ping_timeout=PING_TIMEOUT_S,
        lifespan="on",
        timeout_graceful_shutdown=SHUTDOWN_GRACE_S,
        http=view.bounds.protocol_factory(),
        ws=PageProtocol,
    )
    return ViewServer(config)


def page_url(host: str, port: int, token: str) -> str:
    """The page's URL with the token after '#', which the browser keeps to itself."""
    name = socket.gethostname() if host in WILDCARDS else url_host(host)
    return f"http://{name}:{port}/#token={token}"


def _open(stack: contextlib.ExitStack, url: str) -> None:
    try:
        path = stack.enter_context(launch_file(url))
    except OSError as error:
        print(f"usb-device view: cannot open the browser ({error}): open the URL above", file=sys.stderr)
        return
    if not open_in_browser(path):
        print("usb-device view: no browser found: open the URL above", file=sys.stderr)


def main(args: argparse.Namespace, settings: Settings) -> int:
    raise_open_files_limit()
    try:
        sock = listen(args.host, args.port)
    except OSError as error:
        print(f"usb-device view: cannot listen on {args.host} port {args.port}: {error.strerror}", file=sys.stderr)
        return 1
    port = sock.getsockname()[1]
    access = Access.for_address(args.host, port)
    url = page_url(args.host, port, access.token)
    print(f"usb-device view: open {url} (Ctrl-C stops and closes the device)", flush=True)
    server = make_server(LiveView(settings, access))
    with contextlib.ExitStack() as stack:
        if args.open:
            _open(stack, url)
        try:
            server.run(sockets=[sock])
        except KeyboardInterrupt:
            # Before the server took the signals over: nothing was started yet.
            return 128 + signal.SIGINT
    if not server.started:
        return 1
    print("usb-device view: stopped, the device is closed", file=sys.stderr)
    return 0 if server.signal_number is None else 128 + server.signal_number
