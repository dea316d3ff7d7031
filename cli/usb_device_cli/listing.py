"""usb-device list: every attached FTDI device (and any with the ids asked), in the order UsbDevice tries them."""

import argparse
import json

from .usb_devices import UsbDeviceInfo, opened_first, scan_for


def _state(info: UsbDeviceInfo) -> str:
    if info.open_error is not None:
        return f"cannot be opened by this user ({info.open_error})"
    if info.busy:
        return "busy: claimed by another program or UsbDevice"
    parts = ["free"]
    if info.kernel_driver is not None:
        parts.append(f"kernel driver {info.kernel_driver} (libftdi detaches it)")
    if info.eeprom_channel is not None:
        parts.append(f"EEPROM: channel A {info.eeprom_channel}")
    elif info.eeprom_error is not None:
        parts.append(f"EEPROM not read ({info.eeprom_error})")
    return ", ".join(parts)


def run(args: argparse.Namespace) -> int:
    ids = (args.vendor_id, args.product_id)
    result = scan_for("list", ids)
    if result is None:
        return 1
    first = opened_first(result.found, ids)
    if args.json:
        devices = [dict(info.as_json(), opened_first=info is first) for info in result.found]
        print(json.dumps(devices, indent=1))
        return 0
    if not result.found:
        print("no FTDI device" + (" and no USB bus" if result.device_count == 0 else ""))
    for info in result.found:
        mark = (
            f"  <- UsbDevice({args.vendor_id:#06x}, {args.product_id:#06x}, ...) opens this one"
            if info is first
            else ""
        )
        print(
            f"Bus {info.bus:03d} Device {info.address:03d}: ID {info.vendor:04x}:{info.product:04x} {info.chip}, "
            f"serial {info.serial or '?'}: {_state(info)}{mark}"
        )
    return 0
