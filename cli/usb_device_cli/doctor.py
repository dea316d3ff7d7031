"""usb-device doctor: the FTDI devices libusb can see, and what stands in the way of opening each."""

import argparse
import ctypes
import pathlib
import sys
from dataclasses import dataclass, field

FTDI_VENDOR = 0x0403
CHIPS = {0x6001: "FT232R", 0x6010: "FT2232", 0x6011: "FT4232H", 0x6014: "FT232H", 0x6015: "FT-X"}
ERRORS = {
    -1: "I/O error",
    -2: "invalid parameter",
    -3: "permission denied",
    -4: "no such device",
    -5: "not found",
    -6: "busy",
    -7: "timeout",
    -8: "overflow",
    -9: "pipe error",
    -10: "interrupted",
    -11: "out of memory",
    -12: "not supported",
    -99: "other error",
}
ERROR_ACCESS, ERROR_BUSY = -3, -6
CHANNEL_TYPES = {0x0: "UART", 0x1: "FIFO", 0x2: "opto-isolated", 0x4: "CPU FIFO", 0x8: "FT1284"}
READ_EEPROM = 0x90
VENDOR_IN = 0xC0
UDEV_RULE = (
    'SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTRS{idVendor}=="0403", '
    'ATTRS{idProduct}=="6014", MODE="0664", GROUP="plugdev", TAG+="uaccess"'
)
UDEV_FILE = "/etc/udev/rules.d/60-usb-device.rules"


class DeviceDescriptor(ctypes.Structure):
    """struct libusb_device_descriptor, whole."""

    _fields_ = [
        ("bLength", ctypes.c_uint8),
        ("bDescriptorType", ctypes.c_uint8),
        ("bcdUSB", ctypes.c_uint16),
        ("bDeviceClass", ctypes.c_uint8),
        ("bDeviceSubClass", ctypes.c_uint8),
        ("bDeviceProtocol", ctypes.c_uint8),
        ("bMaxPacketSize0", ctypes.c_uint8),
        ("idVendor", ctypes.c_uint16),
        ("idProduct", ctypes.c_uint16),
        ("bcdDevice", ctypes.c_uint16),
        ("iManufacturer", ctypes.c_uint8),
        ("iProduct", ctypes.c_uint8),
        ("iSerialNumber", ctypes.c_uint8),
        ("bNumConfigurations", ctypes.c_uint8),
    ]


@dataclass
class Finding:
    bus: int
    address: int
    vendor: int
    product: int
    serial: str = "?"
    lines: list[str] = field(default_factory=list)
    usable: bool = False


def _libusb(virtual: bool) -> ctypes.CDLL:
    if virtual:
        import virtual_device

        # The very copy that is preloaded, so the same virtual devices are seen.
        return ctypes.CDLL(virtual_device.LIBRARY)
    return ctypes.CDLL("libusb-1.0.so.0")


def _error(code: int) -> str:
    return ERRORS.get(code, f"error {code}")


def _kernel_driver(bus: int, address: int) -> str:
    """The name of the kernel driver bound to interface 0, from sysfs."""
    for device in pathlib.Path("/sys/bus/usb/devices").glob("[0-9]*-*"):
        if ":" in device.name:
            continue
        try:
            if (int((device / "busnum").read_text()), int((device / "devnum").read_text())) != (bus, address):
                continue
            return (device.parent / f"{device.name}:1.0" / "driver").resolve().name
        except (OSError, ValueError):
            continue
    return "a kernel driver"


def _eeprom_line(usb: ctypes.CDLL, handle: ctypes.c_void_p) -> tuple[str, bool]:
    word = (ctypes.c_uint8 * 2)()
    result = usb.libusb_control_transfer(handle, VENDOR_IN, READ_EEPROM, 0, 0, word, 2, 1000)
    if result != 2:
        return f"EEPROM: could not be read ({_error(result) if result < 0 else 'short reply'})", False
    value = word[0] | word[1] << 8
    if value == 0xFFFF:
        return (
            "EEPROM: blank, so channel A starts as a UART: program it for FIFO mode "
            "(channel A type FIFO, e.g. with libftdi's ftdi_eeprom tool)"
        ), False
    channel = CHANNEL_TYPES.get(value & 0xF, f"type {value & 0xF:#x}")
    if value & 0xF == 0x1:
        return "EEPROM: channel A in FIFO mode, as synchronous FIFO needs", True
    return (
        f"EEPROM: channel A in {channel} mode; synchronous FIFO needs FIFO mode: reprogram the EEPROM "
        "(channel A type FIFO, e.g. with libftdi's ftdi_eeprom tool)"
    ), False


def _examine(usb: ctypes.CDLL, device: ctypes.c_void_p, finding: Finding, descriptor: DeviceDescriptor) -> None:
    handle = ctypes.c_void_p()
    result = usb.libusb_open(device, ctypes.byref(handle))
    if result == ERROR_ACCESS:
        node = f"/dev/bus/usb/{finding.bus:03d}/{finding.address:03d}"
        finding.lines += [
            f"open: NO, permission denied on {node}. Install the udev rule, then replug the device:",
            f"    echo '{UDEV_RULE}' | sudo tee {UDEV_FILE}",
            "    sudo udevadm control --reload-rules && sudo udevadm trigger",
            "  and add yourself to the group: sudo adduser $USER plugdev (then log in again)",
        ]
        return
    if result < 0:
        finding.lines.append(f"open: NO, {_error(result)} (LIBUSB_DEBUG=3 makes libusb say more)")
        return
    try:
        finding.lines.append("open: yes, this user may open it")
        if descriptor.iSerialNumber:
            text = ctypes.create_string_buffer(128)
            if usb.libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, 128) >= 0:
                finding.serial = text.value.decode(errors="replace")
        free = True
        active = usb.libusb_kernel_driver_active(handle, 0)
        if active == 1:
            driver = _kernel_driver(finding.bus, finding.address)
            finding.lines.append(
                f"kernel driver: {driver} holds interface 0; libftdi detaches it on open "
                "(and does not reattach it on close)"
            )
        else:
            finding.lines.append("kernel driver: none")
            claimed = usb.libusb_claim_interface(handle, 0)
            if claimed == 0:
                usb.libusb_release_interface(handle, 0)
            elif claimed == ERROR_BUSY:
                free = False
                finding.lines.append("interface: BUSY, another program has claimed it: close that program")
        eeprom, fifo = _eeprom_line(usb, handle)
        finding.lines.append(eeprom)
        finding.usable = free and fifo
    finally:
        usb.libusb_close(handle)


def _findings(usb: ctypes.CDLL) -> list[Finding]:
    for name, types in (
        ("libusb_get_device_list", [ctypes.c_void_p, ctypes.POINTER(ctypes.POINTER(ctypes.c_void_p))]),
        ("libusb_open", [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p)]),
        ("libusb_close", [ctypes.c_void_p]),
        (
            "libusb_control_transfer",
            [
                ctypes.c_void_p,
                ctypes.c_uint8,
                ctypes.c_uint8,
                ctypes.c_uint16,
                ctypes.c_uint16,
                ctypes.c_void_p,
                ctypes.c_uint16,
                ctypes.c_uint,
            ],
        ),
        ("libusb_get_string_descriptor_ascii", [ctypes.c_void_p, ctypes.c_uint8, ctypes.c_char_p, ctypes.c_int]),
        ("libusb_kernel_driver_active", [ctypes.c_void_p, ctypes.c_int]),
        ("libusb_claim_interface", [ctypes.c_void_p, ctypes.c_int]),
        ("libusb_release_interface", [ctypes.c_void_p, ctypes.c_int]),
        ("libusb_get_device_descriptor", [ctypes.c_void_p, ctypes.POINTER(DeviceDescriptor)]),
        ("libusb_get_bus_number", [ctypes.c_void_p]),
        ("libusb_get_device_address", [ctypes.c_void_p]),
        ("libusb_free_device_list", [ctypes.POINTER(ctypes.c_void_p), ctypes.c_int]),
        ("libusb_exit", [ctypes.c_void_p]),
    ):
        getattr(usb, name).argtypes = types
    usb.libusb_get_device_list.restype = ctypes.c_ssize_t
    usb.libusb_get_bus_number.restype = ctypes.c_uint8
    usb.libusb_get_device_address.restype = ctypes.c_uint8
    context = ctypes.c_void_p()
    result = usb.libusb_init(ctypes.byref(context))
    if result < 0:
        raise OSError(f"libusb cannot start: {_error(result)} (is /dev/bus/usb there?)")
    findings = []
    devices = ctypes.POINTER(ctypes.c_void_p)()
    try:
        count = usb.libusb_get_device_list(context, ctypes.byref(devices))
        for index in range(max(count, 0)):
            device = devices[index]
            descriptor = DeviceDescriptor()
            if usb.libusb_get_device_descriptor(device, ctypes.byref(descriptor)) < 0:
                continue
            if descriptor.idVendor != FTDI_VENDOR:
                continue
            finding = Finding(
                usb.libusb_get_bus_number(device),
                usb.libusb_get_device_address(device),
                descriptor.idVendor,
                descriptor.idProduct,
            )
            _examine(usb, device, finding, descriptor)
            findings.append(finding)
        if count >= 0:
            usb.libusb_free_device_list(devices, 1)
    finally:
        usb.libusb_exit(context)
    return findings


def run(args: argparse.Namespace) -> int:
    try:
        findings = _findings(_libusb(args.virtual))
    except OSError as error:
        print(f"usb-device doctor: {error}", file=sys.stderr)
        return 1
    wanted = f"UsbDevice({args.vendor_id:#06x}, {args.product_id:#06x}, ...)"
    chosen = next((f for f in findings if (f.vendor, f.product) == (args.vendor_id, args.product_id)), None)
    if not findings:
        print(
            f"No FTDI device found{' (virtual)' if args.virtual else ''}. Check the cable and `lsusb`; "
            "a device libusb cannot see at all is not plugged or not powered."
        )
    for finding in findings:
        chip = CHIPS.get(finding.product, "FTDI device")
        print(
            f"Bus {finding.bus:03d} Device {finding.address:03d}: ID {finding.vendor:04x}:{finding.product:04x} "
            f"{chip}, serial {finding.serial}"
        )
        for line in finding.lines:
            print(f"  {line}")
        if finding is chosen:
            print(f"  -> {wanted} opens this one: the first device with these ids on libusb's list")
    if chosen is None:
        print(f'{wanted} would fail with "Failed to open device": no device with these ids')
        return 1
    return 0 if chosen.usable else 1
