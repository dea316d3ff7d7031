"""usb-device view: the sensor live in a browser, served from this machine.

The server's libraries are the extra `view`; this module needs none of them,
so the command can say what to install, nor the device module, which the
command line loads only for the command that runs.
"""

import argparse
import importlib.util
import pathlib
import sys

NEEDS = ("starlette", "uvicorn", "websockets")
MOST_ROWS = 10_000


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--rows",
        type=int,
        default=50,
        help="rows per frame (default 50); fewer while the exposure makes a read longer than 50 ms",
    )
    from .. import exposure_and_deadline

    exposure_and_deadline(parser)  # the exposure at start; the page changes it
    parser.add_argument(
        "--host",
        default="127.0.0.1",
        help="address to serve on (default 127.0.0.1, this machine only); the page's WebSocket needs the token "
        "printed in the URL on every address",
    )
    parser.add_argument("--port", type=int, default=8000, help="port to serve on (default 8000; 0 picks a free one)")
    parser.add_argument(
        "--open",
        action="store_true",
        help="open the page in this user's browser (through a file of this user's: the token stays off the "
        "browser's command line)",
    )


def _check(args: argparse.Namespace) -> str | None:
    from ..timer import LARGEST_VALUE as LARGEST_EXPOSURE

    if not 1 <= args.rows <= MOST_ROWS:
        return f"--rows must be 1 to {MOST_ROWS}"
    if not 0 <= args.exposure <= LARGEST_EXPOSURE:
        return f"--exposure must be 0 to {LARGEST_EXPOSURE}"
    if not 0 <= args.port <= 65535:
        return "--port must be 0 to 65535"
    missing = [name for name in NEEDS if importlib.util.find_spec(name) is None]
    if missing:
        return f"needs {', '.join(missing)}: pip install 'usb_device[view]'"
    return None


def run(args: argparse.Namespace) -> int:
    problem = _check(args)
    if problem is not None:
        print(f"usb-device view: {problem}", file=sys.stderr)
        return 2
    from .model import Settings
    from .server import main

    settings = Settings(
        args.vendor_id, args.product_id, args.timeout_ms, args.rows, args.exposure, pathlib.Path.cwd(), args.virtual
    )
    return main(args, settings)
