"""usb-device: acquire frames from a line sensor, watch it live, and check how its FT232H bridge is set up."""

import argparse
import pathlib
import sys

from . import view

VENDOR_ID, PRODUCT_ID = 0x0403, 0x6014


def _usb_id(text: str) -> int:
    return int(text, 0)


def _device_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--virtual",
        action="store_true",
        help="use the virtual device (loaded into this process) instead of real hardware",
    )
    parser.add_argument("--vendor-id", type=_usb_id, default=VENDOR_ID, help="USB vendor id (default 0x0403)")
    parser.add_argument("--product-id", type=_usb_id, default=PRODUCT_ID, help="USB product id (default 0x6014)")


def parser() -> argparse.ArgumentParser:
    main_parser = argparse.ArgumentParser(prog="usb-device", description=__doc__)
    commands = main_parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    acquire = commands.add_parser(
        "acquire",
        help="read rows from the sensor into a file and/or a picture",
        description="Open the device, set the exposure and read rows in pieces behind a progress bar. "
        "Ctrl-C stops after the current piece and keeps the rows read so far.",
    )
    _device_options(acquire)
    acquire.add_argument("--rows", type=int, default=200, help="rows to acquire (default 200)")
    acquire.add_argument(
        "--exposure",
        type=int,
        default=300,
        help="timer value, 0 to 102399 (default 300); the virtual device takes it as "
        "microseconds per row, a real sensor in its firmware's unit",
    )
    acquire.add_argument(
        "--timeout-ms", type=int, default=1000, help="deadline of each fixed-size read in ms (default 1000)"
    )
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

    doctor = commands.add_parser(
        "doctor",
        help="list the FTDI devices and say what stands in the way of opening them",
        description="List the FTDI devices on the USB buses: permission to open, kernel driver, "
        "EEPROM mode, and which one UsbDevice(vendor, product, ...) would open.",
    )
    _device_options(doctor)

    live = commands.add_parser(
        "view",
        help="watch the sensor live in a browser",
        description="Read frames continuously and serve a page that shows them live, with the exposure, "
        "pause and a reference trace as controls. Ctrl-C stops and closes the device.",
    )
    _device_options(live)
    view.add_arguments(live)
    return main_parser


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    if args.virtual:
        from . import virtual

        virtual.prepare(args.vendor_id, args.product_id)
    if args.command == "acquire":
        from . import acquire

        return acquire.run(args)
    if args.command == "view":
        return view.run(args)
    from . import doctor

    return doctor.run(args)


if __name__ == "__main__":
    sys.exit(main())
