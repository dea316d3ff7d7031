"""usb-device serve: the sensor as PVAccess process variables, for a
control system and for Bluesky plans on other machines.

The server's library is the extra `facility`; this module needs none of it,
so the command can say what to install.
"""

import argparse
import importlib.util
import ipaddress
import os
import pathlib
import signal
import sys
import threading
import types

from ..timer import LARGEST_VALUE as LARGEST_EXPOSURE

NEEDS = ("p4p",)
STOPPING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--prefix", required=True, help="of every process variable's name, e.g. LAB:SENSOR1:")
    parser.add_argument("--rows", type=int, default=100, help="rows per frame at start (default 100); PREFIX:Rows")
    parser.add_argument(
        "--exposure", type=int, default=300, help=f"timer value at start, 0 to {LARGEST_EXPOSURE} (default 300)"
    )
    parser.add_argument(
        "--timeout-ms", type=int, default=1000, help="deadline of each fixed-size read in ms (default 1000)"
    )
    parser.add_argument(
        "--interface",
        default="127.0.0.1",
        metavar="ADDRESS",
        help="address of the interface to serve on (default 127.0.0.1, this machine only; 0.0.0.0 for all)",
    )
    parser.add_argument(
        "--folder",
        type=pathlib.Path,
        default=pathlib.Path.cwd(),
        help="where captures go: PREFIX:FilePath is this folder or below it (default: the current folder)",
    )
    parser.add_argument(
        "--access-security",
        type=pathlib.Path,
        metavar="FILE.acf",
        help="EPICS access-security file deciding who may put (default: anyone who reaches the server)",
    )


def _check(args: argparse.Namespace) -> str | None:
    from .controller import MOST_ROWS

    if not args.prefix or any(character.isspace() for character in args.prefix):
        return "--prefix must be a name without spaces, e.g. LAB:SENSOR1:"
    if not 1 <= args.rows <= MOST_ROWS:
        return f"--rows must be 1 to {MOST_ROWS}"
    if not 0 <= args.exposure <= LARGEST_EXPOSURE:
        return f"--exposure must be 0 to {LARGEST_EXPOSURE}"
    if args.timeout_ms < 1:
        return "--timeout-ms must be 1 or more"
    try:
        ipaddress.ip_address(args.interface)
    except ValueError:
        return f"--interface must be an IP address, not {args.interface!r}"
    if not args.folder.is_dir():
        return f"--folder: {str(args.folder)!r} is not a folder"
    missing = [name for name in NEEDS if importlib.util.find_spec(name) is None]
    if missing:
        return f"needs {', '.join(missing)}: pip install 'usb_device[facility]'"
    return None


def run(args: argparse.Namespace) -> int:
    problem = _check(args)
    if problem is not None:
        print(f"usb-device serve: {problem}", file=sys.stderr)
        return 2
    from .access import AccessRefused, AccessSecurity
    from .controller import Controller, Settings
    from .pva import Served, serve

    try:
        access = AccessSecurity(args.access_security) if args.access_security is not None else None
    except AccessRefused as refusal:
        print(f"usb-device serve: --access-security: {refusal}", file=sys.stderr)
        return 2
    settings = Settings(
        args.vendor_id,
        args.product_id,
        args.timeout_ms,
        args.rows,
        args.exposure,
        args.folder.resolve(),
        virtual=bool(args.virtual),
    )
    stopped = threading.Event()
    received: list[int] = []

    def on_signal(number: int, frame: types.FrameType | None) -> None:
        if received:
            # The orderly stop waits for the frame being read and for the capture's writer; a second
            # signal gives up on them (the writer still closes the file when this process is gone).
            print("usb-device serve: stopping at once; the file holds the frames its writer had", file=sys.stderr)
            os._exit(128 + number)
        received.append(number)
        stopped.set()

    previous = {number: signal.signal(number, on_signal) for number in STOPPING_SIGNALS}
    served = Served(args.prefix, access)
    controller = Controller(settings, served)
    served.controller = controller
    # Its first values are in place before any client can ask.
    controller.start()
    try:
        server = serve(served, args.interface)
    except RuntimeError as error:
        controller.stop()
        print(f"usb-device serve: cannot serve on {args.interface}: {error}", file=sys.stderr)
        return 1
    print(
        f"usb-device serve: {args.prefix}Frame and {len(served.names()) - 1} more process variables on "
        f"{args.interface} (Ctrl-C stops)",
        file=sys.stderr,
        flush=True,
    )
    try:
        while not stopped.wait(1.0):
            pass
        print("usb-device serve: stopping (a second signal stops at once)", file=sys.stderr, flush=True)
    finally:
        controller.stop()
        server.stop()
        served.close()
        for number, handler in previous.items():
            signal.signal(number, handler)
    if controller.captured is not None:
        print(f"usb-device serve: the last capture: {controller.captured} frames", file=sys.stderr)
    return 128 + received[0]
