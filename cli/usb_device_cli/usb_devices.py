"""The USB devices libusb sees, as `usb-device list` and `doctor` report them.

Listed in libusb's order, which is the kernel's enumeration of the buses,
the order in which UsbDevice(vendor, product, ...) tries them: it opens the
first one with its ids that no program holds.
"""

import ctypes
import dataclasses
import os
import pathlib
import sys
from typing import Any

FTDI_VENDOR = 0x0403
CHIPS = {0x6001: "FT232R", 0x6010: "FT2232", 0x6011: "FT4232H", 0x6014: "FT232H", 0x6015: "FT-X"}
# libusb's error codes that change what the tools say (libusb.h; part of its ABI).
ERROR_ACCESS, ERROR_BUSY = -3, -6
CHANNEL_TYPES = {0x0: "UART", 0x1: "FIFO", 0x2: "opto-isolated", 0x4: "CPU FIFO", 0x8: "FT1284"}
CHANNEL_FIFO = 0x1
READ_EEPROM = 0x90
VENDOR_IN = 0xC0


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


@dataclasses.dataclass
class UsbDeviceInfo:
    """One device as found. None where it could not be learned (the device
    could not be opened, or it is busy and was left alone)."""

    bus: int
    address: int
    vendor: int
    product: int
    serial: str | None = None
    open_error: str | None = None  # why this user cannot open it, as libusb names it; None: it can
    open_denied: bool = False  # the reason is permission (LIBUSB_ERROR_ACCESS)
    kernel_driver: str | None = None  # the kernel driver holding interface 0
    busy: bool | None = None  # another program (or this one) has claimed interface 0
    eeprom_channel: str | None = None  # channel A's type in the EEPROM
    eeprom_error: str | None = None

    @property
    def chip(self) -> str:
        return CHIPS.get(self.product, "USB device") if self.vendor == FTDI_VENDOR else "USB device"

    @property
    def free(self) -> bool:
        return self.open_error is None and not self.busy

    @property
    def fifo(self) -> bool:
        return self.eeprom_channel == CHANNEL_TYPES[CHANNEL_FIFO]

    @property
    def node(self) -> str:
        return f"/dev/bus/usb/{self.bus:03d}/{self.address:03d}"

    def as_json(self) -> dict[str, Any]:
        fields = dataclasses.asdict(self)
        fields.update(chip=self.chip, free=self.free, fifo=self.fifo)
        return fields


@dataclasses.dataclass
class Scan:
    """What libusb saw: every device on its list, and the ones asked for."""

    device_count: int
    found: list[UsbDeviceInfo]


def libusb() -> ctypes.CDLL:
    """The libusb this process's libftdi uses. One that is preloaded (the virtual
    device, or the layer of `virtual-device record` or `replay`) defines the
    process's global libusb_* symbols, which libftdi binds to before its own
    copy: the same copy then lists the same devices."""
    process = ctypes.CDLL(None)
    if hasattr(process, "libusb_init"):
        return process
    return ctypes.CDLL(_loaded_libusb() or "libusb-1.0.so.0")


def _loaded_libusb() -> str | None:
    """The path of the libusb the module loaded: a wheel's own copy (named
    libusb-1…, in usb_device.libs), or the system's; None when not found."""
    import usb_device  # noqa: F401  (loads libftdi1 and the libusb below it)

    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split(maxsplit=5)[-1].strip()
            if os.path.basename(path).startswith("libusb-1"):
                return path
    return None


def error_text(usb: ctypes.CDLL, code: int) -> str:
    """libusb's own name of an error code, such as LIBUSB_ERROR_ACCESS."""
    name: bytes = usb.libusb_error_name(code)
    return name.decode()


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


def _read_eeprom(usb: ctypes.CDLL, handle: ctypes.c_void_p, info: UsbDeviceInfo) -> None:
    word = (ctypes.c_uint8 * 2)()
    result = usb.libusb_control_transfer(handle, VENDOR_IN, READ_EEPROM, 0, 0, word, 2, 1000)
    if result != 2:
        info.eeprom_error = error_text(usb, result) if result < 0 else "short reply"
        return
    value = word[0] | word[1] << 8
    if value == 0xFFFF:
        info.eeprom_channel = "blank"
        return
    info.eeprom_channel = CHANNEL_TYPES.get(value & 0xF, f"type {value & 0xF:#x}")


def _examine(
    usb: ctypes.CDLL, device: ctypes.c_void_p, info: UsbDeviceInfo, descriptor: DeviceDescriptor, eeprom: bool
) -> None:
    handle = ctypes.c_void_p()
    result = usb.libusb_open(device, ctypes.byref(handle))
    if result < 0:
        info.open_error = error_text(usb, result)
        info.open_denied = result == ERROR_ACCESS
        return
    try:
        if descriptor.iSerialNumber:
            text = ctypes.create_string_buffer(128)
            if usb.libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, 128) >= 0:
                info.serial = text.value.decode(errors="replace")
        if usb.libusb_kernel_driver_active(handle, 0) == 1:
            # libftdi detaches the driver as it opens: the device is not busy for it.
            info.kernel_driver = _kernel_driver(info.bus, info.address)
            info.busy = False
        else:
            claimed = usb.libusb_claim_interface(handle, 0)
            if claimed == 0:
                usb.libusb_release_interface(handle, 0)
            info.busy = claimed == ERROR_BUSY
        # A busy device is left alone: its owner may be streaming from it.
        if eeprom and not info.busy:
            _read_eeprom(usb, handle, info)
    finally:
        usb.libusb_close(handle)


def _declare(usb: ctypes.CDLL) -> None:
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
        ("libusb_error_name", [ctypes.c_int]),
    ):
        getattr(usb, name).argtypes = types
    usb.libusb_error_name.restype = ctypes.c_char_p
    usb.libusb_get_device_list.restype = ctypes.c_ssize_t
    usb.libusb_get_bus_number.restype = ctypes.c_uint8
    usb.libusb_get_device_address.restype = ctypes.c_uint8


def scan(
    ids: tuple[int, int] | None = None, eeprom: bool = True, open_each: bool = True, usb: ctypes.CDLL | None = None
) -> Scan:
    """Every FTDI device, and every device with `ids` (vendor, product), in
    libusb's order; open_each=False lists their ids and places without opening
    any. usb: the libusb to ask, by default the process's own (libusb()).
    Raises OSError when libusb cannot start."""
    usb = usb or libusb()
    _declare(usb)
    context = ctypes.c_void_p()
    result = usb.libusb_init(ctypes.byref(context))
    if result < 0:
        raise OSError(f"libusb cannot start: {error_text(usb, result)} (is /dev/bus/usb there?)")
    found = []
    devices = ctypes.POINTER(ctypes.c_void_p)()
    try:
        count = usb.libusb_get_device_list(context, ctypes.byref(devices))
        for index in range(max(count, 0)):
            device = devices[index]
            descriptor = DeviceDescriptor()
            if usb.libusb_get_device_descriptor(device, ctypes.byref(descriptor)) < 0:
                continue
            if descriptor.idVendor != FTDI_VENDOR and (descriptor.idVendor, descriptor.idProduct) != ids:
                continue
            info = UsbDeviceInfo(
                usb.libusb_get_bus_number(device),
                usb.libusb_get_device_address(device),
                descriptor.idVendor,
                descriptor.idProduct,
            )
            if open_each:
                _examine(usb, device, info, descriptor, eeprom)
            found.append(info)
        if count >= 0:
            usb.libusb_free_device_list(devices, 1)
    finally:
        usb.libusb_exit(context)
    return Scan(max(count, 0), found)


def scan_for(command: str, ids: tuple[int, int]) -> Scan | None:
    """scan(ids) for a usb-device command, which says on stderr why it could not."""
    try:
        return scan(ids)
    except OSError as error:
        print(f"usb-device {command}: {error}", file=sys.stderr)
        return None


def opened_first(found: list[UsbDeviceInfo], ids: tuple[int, int]) -> UsbDeviceInfo | None:
    """The device UsbDevice(*ids, ...) would open: the first with these ids that
    is not held. libftdi opens every device before it on the way, so one that
    cannot be opened at all ends the search there."""
    for info in found:
        if (info.vendor, info.product) != ids or info.busy:
            continue
        return info if info.open_error is None else None
    return None


def serial_of_opening(ids: tuple[int, int], open_device: Any) -> tuple[Any, str | None]:
    """open_device()'s result, and the serial of the device it took: the first
    of those free before that is busy after."""
    before = [info for info in scan(ids, eeprom=False).found if (info.vendor, info.product) == ids]
    opened = open_device()
    after = {(info.bus, info.address): info.busy for info in scan(ids, eeprom=False).found}
    taken = next((info for info in before if info.free and after.get((info.bus, info.address))), None)
    return opened, taken.serial if taken is not None else None


def serial_in_use(ids: tuple[int, int]) -> str | None:
    """The serial of the device with these ids that a program holds, when just one does."""
    held = [info for info in scan(ids, eeprom=False).found if (info.vendor, info.product) == ids and info.busy]
    return held[0].serial if len(held) == 1 else None
