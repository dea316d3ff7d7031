"""usb-device doctor: the devices libusb can see, and what stands in the way of opening each."""

import argparse
import importlib.resources

from .usb_devices import UsbDeviceInfo, opened_first, scan_for

UDEV_FILE = "/etc/udev/rules.d/60-usb-device.rules"
UDEV_RULE_TEMPLATE = (
    'SUBSYSTEM=="usb", ENV{{DEVTYPE}}=="usb_device", ATTRS{{idVendor}}=="{vendor:04x}", '
    'ATTRS{{idProduct}}=="{product:04x}", MODE="0664", GROUP="plugdev", TAG+="uaccess"'
)


def udev_rule(vendor: int, product: int) -> str:
    """The rule that lets the group plugdev (and the user at the seat) open these ids."""
    return UDEV_RULE_TEMPLATE.format(vendor=vendor, product=product)


def shipped_rules() -> str:
    """Where the installed package keeps its rule file (for the sensor's default ids)."""
    return str(importlib.resources.files("usb_device_cli") / "udev" / "60-usb-device.rules")


def _lines(info: UsbDeviceInfo) -> list[str]:
    if info.open_denied:
        return [
            f"open: NO, permission denied on {info.node}. Install the udev rule, then replug the device:",
            f"    echo '{udev_rule(info.vendor, info.product)}' | sudo tee {UDEV_FILE}",
            "    sudo udevadm control --reload-rules && sudo udevadm trigger",
            "  and add yourself to the group: sudo adduser $USER plugdev (then log in again)",
        ]
    if info.open_error is not None:
        return [f"open: NO, {info.open_error} (LIBUSB_DEBUG=3 makes libusb say more)"]
    lines = ["open: yes, this user may open it"]
    if info.kernel_driver is not None:
        lines.append(
            f"kernel driver: {info.kernel_driver} holds interface 0; libftdi detaches it on open "
            "(and does not reattach it on close)"
        )
    else:
        lines.append("kernel driver: none")
    if info.busy:
        lines.append("interface: BUSY, another program (or another UsbDevice) has claimed it")
        return lines
    if info.eeprom_error is not None:
        lines.append(f"EEPROM: could not be read ({info.eeprom_error})")
    elif info.eeprom_channel == "blank":
        lines.append(
            "EEPROM: blank, so channel A starts as a UART: program it for FIFO mode "
            "(channel A type FIFO, e.g. with libftdi's ftdi_eeprom tool)"
        )
    elif info.fifo:
        lines.append("EEPROM: channel A in FIFO mode, as synchronous FIFO needs")
    else:
        lines.append(
            f"EEPROM: channel A in {info.eeprom_channel} mode; synchronous FIFO needs FIFO mode: reprogram the "
            "EEPROM (channel A type FIFO, e.g. with libftdi's ftdi_eeprom tool)"
        )
    return lines


def run(args: argparse.Namespace) -> int:
    if args.udev_rule:
        print(f"# {UDEV_FILE}; the package ships the rule for 0403:6014 as {shipped_rules()}")
        print(udev_rule(args.vendor_id, args.product_id))
        return 0
    ids = (args.vendor_id, args.product_id)
    result = scan_for("doctor", ids)
    if result is None:
        return 1
    wanted = f"UsbDevice({args.vendor_id:#06x}, {args.product_id:#06x}, ...)"
    if result.device_count == 0 and not args.virtual:
        print(
            "No USB bus is visible: libusb lists no device at all, not even a bus's root hub. In a container, "
            "pass the host's /dev/bus/usb in (and /run/udev for hotplug); elsewhere check that usbfs is mounted."
        )
    elif not result.found:
        kind = (
            "virtual sensor is plugged" if args.virtual else "FTDI device, nor any device with these ids, is attached"
        )
        print(f"No {kind}. Check the cable and `lsusb`; a device libusb cannot see is not plugged or not powered.")
    candidates = [info for info in result.found if (info.vendor, info.product) == ids]
    chosen = opened_first(result.found, ids)
    for info in result.found:
        print(
            f"Bus {info.bus:03d} Device {info.address:03d}: ID {info.vendor:04x}:{info.product:04x} "
            f"{info.chip}, serial {info.serial or '?'}"
        )
        for line in _lines(info):
            print(f"  {line}")
        if info is chosen:
            print(f"  -> {wanted} opens this one: the first device with these ids on libusb's list that is free")
    if chosen is None:
        reason = "no free device with these ids that this user may open" if candidates else "no device with these ids"
        print(f'{wanted} would fail with "Failed to open device": {reason}')
        return 1
    return 0 if chosen.fifo else 1
