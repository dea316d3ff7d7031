"""usb-device: acquire, record and watch frames from a line sensor, and check how its FT232H bridge is set up."""

import argparse
import importlib.metadata
import os
import pathlib
import sys
from typing import TYPE_CHECKING, Any

from . import timer
from .recording_layout import COMPRESSIONS, DEFAULT_BUFFER_MB, DEFAULT_COMPRESSION

if TYPE_CHECKING:
    from .recording_file import Recorded, open_recording
    from .usb_devices import UsbDeviceInfo

__all__ = ["Recorded", "__version__", "list_devices", "main", "open_recording", "parser"]

from . import serve, view

VENDOR_ID, PRODUCT_ID = 0x0403, 0x6014
DEFAULT_TIMEOUT_MS, LONGEST_TIMEOUT_MS = 1000, 2**31 - 1

# The installed distribution's version, as pyproject.toml gives it.
__version__ = importlib.metadata.version("usb_device")


def __getattr__(name: str) -> Any:
    # The reader brings in h5py, which the other commands do without.
    if name in ("Recorded", "open_recording"):
        from . import recording_file

        return getattr(recording_file, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def list_devices(vendor_id: int = VENDOR_ID, product_id: int = PRODUCT_ID) -> "list[UsbDeviceInfo]":
    """The devices `usb-device list` shows, as this process's libusb sees them,
    in the order UsbDevice tries them: in a program with the virtual device
    loaded, the virtual sensors it plugged. Raises OSError when libusb cannot start."""
    from .usb_devices import scan

    return scan((vendor_id, product_id)).found


def _usb_id(text: str) -> int:
    """A USB id in hex, as lsusb prints it: 0403 or 0x0403."""
    try:
        value = int(text.lower().removeprefix("0x"), 16)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a USB id: 4 hex digits, as lsusb prints it (0403)") from None
    if not 0 <= value <= 0xFFFF:
        raise argparse.ArgumentTypeError(f"{text!r} is not a USB id: 0000 to ffff")
    return value


def timeout_ms(text: str) -> int:
    """A read deadline in ms: 1 or more, and within the module's signed 32-bit argument."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number of milliseconds") from None
    if not 1 <= value <= LONGEST_TIMEOUT_MS:
        raise argparse.ArgumentTypeError(f"{text!r}: the deadline must be 1 to {LONGEST_TIMEOUT_MS} ms")
    return value


def _device_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--virtual",
        action="store_true",
        help="use the virtual device (loaded into this process) instead of real hardware",
    )
    parser.add_argument(
        "--vendor-id", type=_usb_id, default=VENDOR_ID, help="USB vendor id in hex, as lsusb prints it (default 0403)"
    )
    parser.add_argument("--product-id", type=_usb_id, default=PRODUCT_ID, help="USB product id in hex (default 6014)")


def exposure_and_deadline(parser: argparse.ArgumentParser) -> None:
    """--exposure and --timeout-ms, the same for every command that reads frames."""
    parser.add_argument(
        "--exposure",
        type=int,
        default=timer.DEFAULT_EXPOSURE,
        help=f"timer value, 0 to {timer.LARGEST_VALUE} (default {timer.DEFAULT_EXPOSURE}); the virtual device takes "
        "it as microseconds per row, a real sensor in its firmware's unit; three significant digits are applied",
    )
    parser.add_argument(
        "--timeout-ms",
        type=timeout_ms,
        default=DEFAULT_TIMEOUT_MS,
        help=f"deadline of each fixed-size read in ms (default {DEFAULT_TIMEOUT_MS})",
    )


def _acquisition_options(parser: argparse.ArgumentParser) -> None:
    exposure_and_deadline(parser)
    parser.add_argument("--overwrite", action="store_true", help="replace an existing output file")


def parser() -> argparse.ArgumentParser:
    main_parser = argparse.ArgumentParser(prog="usb-device", description=__doc__)
    main_parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = main_parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    acquire = commands.add_parser(
        "acquire",
        help="read rows from the sensor into a file and/or a picture",
        description="Open the device, set the exposure and read rows in pieces behind a progress bar. "
        "Ctrl-C stops after the current piece and keeps the rows read so far.",
    )
    _device_options(acquire)
    _acquisition_options(acquire)
    acquire.add_argument("--rows", type=int, default=200, help="rows to acquire (default 200)")
    acquire.add_argument(
        "--piece-rows",
        type=int,
        default=100,
        help="rows per read (default 100): Ctrl-C and the progress bar act between pieces",
    )
    acquire.add_argument(
        "--out", type=pathlib.Path, help="FILE.npz (arrays samples and clipped) or FILE.npy (samples alone)"
    )
    acquire.add_argument(
        "--plot",
        type=pathlib.Path,
        metavar="FILE.png",
        help="draw a row profile above a waterfall of all rows (needs matplotlib)",
    )

    record = commands.add_parser(
        "record",
        help="read frames one after another into an HDF5 file, each written as it arrives",
        description="Open the device, set the exposure and read frames of --rows rows until --frames, "
        "--duration or Ctrl-C, appending each to FILE.h5 as it comes (layout: see the README). "
        "Ctrl-C stops at once and keeps every frame read; a failure keeps every frame read before it.",
    )
    _device_options(record)
    _acquisition_options(record)
    record.add_argument("--rows", type=int, required=True, help="rows per frame")
    until = record.add_mutually_exclusive_group()
    until.add_argument("--frames", type=int, help="frames to record (default: until Ctrl-C, SIGTERM or SIGHUP)")
    until.add_argument("--duration", type=float, metavar="SECONDS", help="record for this long")
    record.add_argument("--out", type=pathlib.Path, required=True, metavar="FILE.h5", help="the recording")
    record.add_argument(
        "--compression",
        choices=COMPRESSIONS,
        default=DEFAULT_COMPRESSION,
        help=f"of the samples (default {DEFAULT_COMPRESSION}: deflate, which every HDF5 reader has; "
        "blosc2-lz4 is smaller and faster, and readers need hdf5plugin)",
    )
    record.add_argument(
        "--buffer",
        type=float,
        default=DEFAULT_BUFFER_MB,
        metavar="MB",
        help=f"frames read and waiting for the disk, at most (default {DEFAULT_BUFFER_MB:g} MB, about "
        "6 s of the link): when the disk falls further behind, frames are dropped, said and kept in the file's gaps",
    )

    listing = commands.add_parser(
        "list",
        help="list the attached FTDI devices in the order UsbDevice tries them",
        description="Every FTDI device (and any device with --vendor-id/--product-id) in libusb's order: "
        "bus and address, ids, serial, whether it is free, and which one UsbDevice(vendor, product, ...) opens.",
    )
    _device_options(listing)
    listing.add_argument("--json", action="store_true", help="print a JSON list")

    doctor = commands.add_parser(
        "doctor",
        help="list the FTDI devices and say what stands in the way of opening them",
        description="List the FTDI devices on the USB buses: permission to open, kernel driver, "
        "EEPROM mode, and which one UsbDevice(vendor, product, ...) would open.",
    )
    _device_options(doctor)
    doctor.add_argument(
        "--udev-rule", action="store_true", help="print the udev rule for these ids and where the package keeps it"
    )

    live = commands.add_parser(
        "view",
        help="watch the sensor live in a browser",
        description="Read frames continuously and serve a page that shows them live, with the exposure, "
        "pause, a reference trace and a recording to HDF5 as controls. Ctrl-C stops and closes the device.",
    )
    _device_options(live)
    view.add_arguments(live)

    served = commands.add_parser(
        "serve",
        help="serve the sensor as EPICS PVAccess process variables",
        description="Read frames continuously and publish them, with the exposure, rows, state and capture "
        "to HDF5, as PVAccess process variables named after areaDetector's. Ctrl-C, SIGTERM or SIGHUP "
        "stops, ends a capture and closes the device.",
    )
    _device_options(served)
    serve.add_arguments(served)
    return main_parser


def main(argv: list[str] | None = None) -> int:
    try:
        return _run(parser().parse_args(argv))
    except BrokenPipeError:
        # The reader of standard output has gone (`usb-device list | head -1`): stop quietly,
        # with standard output sent nowhere so that the interpreter's last flush cannot fail too.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1


def _run(args: argparse.Namespace) -> int:
    if args.virtual:
        from . import virtual

        virtual.prepare(args.vendor_id, args.product_id)
    if args.command == "acquire":
        from . import acquire

        return acquire.run(args)
    if args.command == "record":
        from . import record

        return record.run(args)
    if args.command == "list":
        from . import listing

        return listing.run(args)
    if args.command == "view":
        return view.run(args)
    if args.command == "serve":
        return serve.run(args)
    from . import doctor

    return doctor.run(args)


if __name__ == "__main__":
    sys.exit(main())
