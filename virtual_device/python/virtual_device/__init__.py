"""Drive the virtual USB line-sensor device from Python.

libvirtual_usb.so defines the libusb-1.0 API and must be LD_PRELOADed so that
libftdi1 binds to it; ensure_loaded() re-executes the process that way. The
functions below then reach the very copy libftdi uses, through ctypes.
"""

import array
import ctypes
import enum
import os
from collections.abc import Iterable, Mapping
from typing import Any, NamedTuple

from . import loading as _loading
from .loading import ReexecRefused

__all__ = [
    "LIBRARY",
    "Command",
    "Control",
    "Device",
    "Fault",
    "Packet",
    "ReexecRefused",
    "VirtualDeviceError",
    "ensure_loaded",
    "is_loaded",
    "pattern_words",
    "plug",
    "preload_env",
    "reset",
    "set_timing",
]

LIBRARY = os.path.abspath(
    os.environ.get("VIRTUAL_DEVICE_LIBRARY")
    or os.path.join(os.path.dirname(os.path.abspath(__file__)), "libvirtual_usb.so")
)

_REEXEC_MARK = "VIRTUAL_DEVICE_REEXECUTED"

COUNTERS = (
    "opens",
    "closes",
    "claims",
    "releases",
    "releases_on_close",
    "bulk_out_calls",
    "bulk_out_bytes",
    "bulk_in_calls",
    "bulk_in_data_bytes",
    "control_calls",
    "commands",
    "held_off_us",
    "cancels",
    "most_in_flight",
)

_TAG_OK, _VALUE_SIZE_OK, _KNOWN = 1, 2, 4


class Fault(enum.IntEnum):
    """A fault Device.inject() arms for the nth event of its kind, counted from the call.

    Counted in commands the firmware receives (a fresh device's three start-up
    commands are the first three): BAD_ANSWER_TAG (the answer tagged "#ANZ"),
    NO_ANSWER (the command swallowed), BAD_CHUNK_TAG (arg: index of the data
    chunk tagged "#DAZ"), LONG_CHUNK (arg: index of the chunk that claims one
    byte more than the frame has left), SHORT_DATA (arg: payload bytes sent
    before silence).

    Counted in libusb calls of their kind, arg being the negative libusb error
    code returned: READ_ERROR (bulk IN; default LIBUSB_ERROR_IO), WRITE_ERROR
    (bulk OUT; IO), CONTROL_ERROR (control transfer; IO), CLAIM_ERROR (BUSY),
    RELEASE_ERROR (IO), OPEN_ERROR (ACCESS). Counted in bulk INs, without arg:
    STALL (the transfer waits its timeout, then LIBUSB_ERROR_TIMEOUT) and
    UNPLUG (the device is unplugged first; arg: the status every transfer in
    flight ends with, LIBUSB_TRANSFER_NO_DEVICE by default or
    LIBUSB_TRANSFER_ERROR, as a host controller may report it).

    Counted in libusb_cancel_transfer calls that find the transfer in flight:
    SLOW_CANCEL (arg: milliseconds until the cancelled transfer is given back)
    and LOST_CANCEL (the cancelled transfer is never given back, as with a
    device gone astray; a close then gives up on it after its bounded wait).
    """

    BAD_ANSWER_TAG = 1
    NO_ANSWER = 2
    BAD_CHUNK_TAG = 3
    LONG_CHUNK = 4
    SHORT_DATA = 5
    READ_ERROR = 6
    STALL = 7
    WRITE_ERROR = 8
    CONTROL_ERROR = 9
    CLAIM_ERROR = 10
    RELEASE_ERROR = 11
    OPEN_ERROR = 12
    UNPLUG = 13
    SLOW_CANCEL = 14
    LOST_CANCEL = 15


class VirtualDeviceError(RuntimeError):
    """A vd_* call was refused (unknown device, or an argument out of range), or
    the virtual device cannot serve this process (not loaded, or under replay)."""


class _CommandFields(NamedTuple):
    code: int
    sequence: int
    value: int


class Command(_CommandFields):
    """A 12-byte packet as received; compares equal to (code, sequence, value).

    tag_ok / value_size_ok tell whether it was a well-formed command (others
    are ignored by the firmware); known whether the firmware implements it.
    """

    tag_ok: bool = True
    value_size_ok: bool = True
    known: bool = True

    @property
    def valid(self) -> bool:
        return self.tag_ok and self.value_size_ok


class Packet(NamedTuple):
    """A bulk-IN packet as the chip sent it: when (a time.monotonic_ns()
    value), its length with the two status bytes, and which bulk IN it went
    into (1 for the first one the bulk_in_calls counter counts)."""

    sent_ns: int
    size: int
    transfer: int

    @property
    def sent(self) -> float:
        """When it went out, as a time.monotonic() value."""
        return self.sent_ns / 1e9


class Control(NamedTuple):
    request_type: int
    request: int
    value: int
    index: int  # type: ignore[assignment]  # the field shadows tuple.index, as at run time


def preload_env(env: Mapping[str, str] | None = None) -> dict[str, str]:
    """A copy of env (default os.environ) whose LD_PRELOAD also loads LIBRARY.

    Entries already there stay first: a sanitizer runtime must load before anything else.
    """
    result = dict(os.environ if env is None else env)
    entries = result.get("LD_PRELOAD", "").replace(":", " ").split()
    if LIBRARY not in entries:
        entries.append(LIBRARY)
    result["LD_PRELOAD"] = " ".join(entries)
    return result


def is_loaded() -> bool:
    """True if this process's libusb_* symbols resolve to the virtual device,
    directly or through `virtual-device record`'s layer, which forwards them to it."""
    try:
        # RTLD_NOLOAD finds the library only if it is already mapped; it never loads it.
        ours = ctypes.CDLL(LIBRARY, mode=os.RTLD_NOLOAD | os.RTLD_LAZY)
    except OSError:
        return False
    process = ctypes.CDLL(None)
    try:
        resolved = ctypes.cast(process.libusb_init, ctypes.c_void_p).value
    except AttributeError:
        return False
    forwards = getattr(process, "vd_record_forwards", None)
    if forwards is not None:
        forwards.restype, forwards.argtypes = ctypes.c_void_p, [ctypes.c_char_p]
        resolved = forwards(b"libusb_init")
    return bool(resolved == ctypes.cast(ours.libusb_init, ctypes.c_void_p).value)


def _under_replay() -> bool:
    """True if this process's libusb is `virtual-device replay`'s, which answers from a trace."""
    return hasattr(ctypes.CDLL(None), "vd_replay_describe")


def ensure_loaded() -> None:
    """Re-execute this process with the device preloaded, unless it already is.

    Call it before anything else in a script. Where re-executing would lose
    work (an interactive session, a Jupyter kernel, a program read from
    standard input or given with -c, or with other threads running) it raises
    ReexecRefused, which names the
    launcher `virtual-device run -- COMMAND...` or the kernel to use instead.
    Under `virtual-device replay`, whose libusb the program must keep, it
    raises VirtualDeviceError.
    """
    if is_loaded():
        return
    if _under_replay():
        raise VirtualDeviceError(_loading.UNDER_REPLAY)
    if not os.path.exists(LIBRARY):
        raise FileNotFoundError(f"virtual device library not found: {LIBRARY}")
    if os.environ.get(_REEXEC_MARK):
        raise RuntimeError(
            f"{LIBRARY} is in LD_PRELOAD but libusb_* does not resolve to it "
            "(was the process started in a way that ignores LD_PRELOAD?)"
        )
    env = preload_env()
    env[_REEXEC_MARK] = "1"
    _loading.reexecute(env)


_lib: ctypes.CDLL | None = None


def _library() -> ctypes.CDLL:
    global _lib
    if _lib is None:
        lib = ctypes.CDLL(LIBRARY)
        _declare(lib)
        _lib = lib
    return _lib


def _declare(lib: ctypes.CDLL) -> None:
    i, ll, p_i, p_ll = ctypes.c_int, ctypes.c_longlong, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_longlong)
    bytes_p = ctypes.c_char_p
    signatures: dict[str, list[Any]] = {
        "vd_reset": [],
        "vd_set_timing": [i],
        "vd_is_realistic": [],
        "vd_fault_default_arg": [i, p_i],
        "vd_plug": [i, i],
        "vd_unplug": [i],
        "vd_is_plugged": [i],
        "vd_set_held_elsewhere": [i, i],
        "vd_set_max_packet_size": [i, i],
        "vd_set_chunk_sizes": [i, p_i, i],
        "vd_set_transfer_limits": [i, p_i, i],
        "vd_set_pattern": [i, i],
        "vd_set_image": [i, ctypes.c_uint],
        "vd_set_link_rate": [i, ll],
        "vd_set_answer_delay_us": [i, ll],
        "vd_inject": [i, i, i, i],
        "vd_push_reply": [i, bytes_p, i],
        "vd_push_bytes": [i, bytes_p, i],
        "vd_schedule_bytes": [i, p_ll, p_i, bytes_p, i],
        "vd_schedule_bytes_from": [i, ll, p_ll, p_i, bytes_p, i],
        "vd_push_scheduled_reply": [i, p_ll, p_i, bytes_p, i],
        "vd_set_bridge_packet_size": [i, i],
        "vd_set_send_immediate": [i, i],
        "vd_set_eeprom_fifo": [i, i],
        "vd_pending": [i, p_ll],
        "vd_command_count": [i],
        "vd_command": [i, i, p_i, p_i, p_i, p_i],
        "vd_control_count": [i],
        "vd_control": [i, i, p_i, p_i, p_i, p_i],
        "vd_counter": [i, i, p_ll],
        "vd_record_data": [i, i],
        "vd_sent_data": [i, ctypes.c_void_p, ll, p_ll],
        "vd_clear_logs": [i],
        "vd_firmware_state": [i, p_i, p_i],
        "vd_line_period_ns": [i, p_ll],
        "vd_bridge_state": [i, p_i, p_i, p_i],
        "vd_latency_timer_start": [i, p_ll],
        "vd_record_packets": [i, i],
        "vd_packet_count": [i],
        "vd_packet": [i, i, p_ll, p_i, p_i],
    }
    for name, argtypes in signatures.items():
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = ctypes.c_int


def _call(name: str, *args: Any) -> int:
    result: int = getattr(_library(), name)(*args)
    if result < 0:
        raise VirtualDeviceError(f"{name}{args!r} failed with {result}")
    return result


def _int_array(values: Iterable[int]) -> tuple[ctypes.Array[ctypes.c_int], int]:
    numbers = [int(v) for v in values]
    return (ctypes.c_int * len(numbers))(*numbers), len(numbers)


def _timed_parts(parts: Iterable[tuple[float, bytes]]) -> tuple[Any, ...]:
    """(delays in us, lengths, bytes end to end, count) of [(seconds, bytes), ...]."""
    timed = [(seconds, bytes(data)) for seconds, data in parts]
    delays = (ctypes.c_longlong * len(timed))(*(round(seconds * 1e6) for seconds, _ in timed))
    lengths, count = _int_array(len(data) for _, data in timed)
    return delays, lengths, b"".join(data for _, data in timed), count


def reset() -> None:
    """Unplug and forget every device (faults, scripts, logs, settings); REALISTIC timing."""
    _call("vd_reset")


def set_timing(realistic: bool) -> None:
    """REALISTIC (True: the chip's time rules, see README) or FAST (False: never waits)."""
    _call("vd_set_timing", 1 if realistic else 0)


def is_realistic() -> bool:
    return bool(_call("vd_is_realistic"))


def plug(vendor: int = 0x0403, product: int = 0x6014) -> "Device":
    """Plug a virtual device with these USB ids; refused unless the library is preloaded."""
    if not is_loaded():
        raise VirtualDeviceError(_loading.UNDER_REPLAY if _under_replay() else _loading.NOT_LOADED)
    return Device(_call("vd_plug", vendor, product))


def pattern_words(count: int, start: int = 0) -> array.array[int]:
    """The first count words of a pattern-mode frame, as array('H')."""
    start &= 0xFFFF
    return array.array("H", ((start + i) & 0xFFFF for i in range(count)))


class Device:
    """A plugged virtual device. Logs stay readable after unplug until reset()."""

    def __init__(self, device_id: int) -> None:
        self.id = device_id

    def __repr__(self) -> str:
        return f"<virtual_device.Device {self.id}>"

    def unplug(self) -> None:
        """Pull the cable: every transfer in flight ends with LIBUSB_TRANSFER_NO_DEVICE,
        and a submission or a synchronous call meets LIBUSB_ERROR_NO_DEVICE from
        then on. The device keeps its id, logs and counters until reset(); plug()
        makes a new one."""
        _call("vd_unplug", self.id)

    @property
    def plugged(self) -> bool:
        return bool(_call("vd_is_plugged", self.id))

    def set_held_elsewhere(self, held: bool = True) -> None:
        """Let a program in another process claim the interface (True), or let it go (False).

        Opening the device from this process then fails as it would on real
        hardware ("Failed to open device"), and UsbDevice passes it over for the
        next device with the same ids. Refused with VirtualDeviceError where the
        claim or release is: held by this process, unplugged, or an armed fault."""
        _call("vd_set_held_elsewhere", self.id, 1 if held else 0)

    def set_max_packet_size(self, size: int, packets: int | None = None) -> None:
        """The descriptor's wMaxPacketSize (0..65535). The bridge cuts packets at
        `packets`, by default at size too when it can carry data (3 or more)."""
        _call("vd_set_max_packet_size", self.id, size)
        if packets is not None:
            _call("vd_set_bridge_packet_size", self.id, packets)

    def set_chunk_sizes(self, sizes: Iterable[int]) -> None:
        """#DAT payload sizes, cycled per read-rows command; [] restores 4096."""
        values, count = _int_array(sizes)
        _call("vd_set_chunk_sizes", self.id, values, count)

    def set_transfer_limits(self, limits: Iterable[int]) -> None:
        """Cycled maximum data bytes per bulk-IN transfer carrying data; 0 = no limit."""
        values, count = _int_array(limits)
        _call("vd_set_transfer_limits", self.id, values, count)

    def set_pattern(self, start: int = 0) -> None:
        """Frames of counting words instead of the image: word i of a frame,
        counted across its rows, is (start + i) & 0xFFFF (see pattern_words())."""
        _call("vd_set_pattern", self.id, start)

    def set_image(self, seed: int = 1) -> None:
        """Frames of the line-sensor image (the default), the same for the same
        seed; its brightness follows the exposure. Restarts the frame count."""
        _call("vd_set_image", self.id, seed)

    def set_link_rate(self, bytes_per_second: float) -> None:
        """The rate at which the sensor's bytes reach the chip (default 40 MB/s,
        the FT232H's synchronous FIFO); only the REALISTIC timing keeps it."""
        _call("vd_set_link_rate", self.id, int(bytes_per_second))

    def set_answer_delay_us(self, microseconds: float) -> None:
        _call("vd_set_answer_delay_us", self.id, int(microseconds))

    def set_send_immediate(self, enabled: bool = True) -> None:
        """Firmware that flushes the chip (its SI/WU pin) after each answer and frame."""
        _call("vd_set_send_immediate", self.id, 1 if enabled else 0)

    def set_eeprom_fifo(self, fifo: bool = True) -> None:
        """What the EEPROM selects for channel A, as if programmed before plugging:
        FIFO (the default), or the UART of a blank EEPROM. Data moves only in
        synchronous FIFO mode, which needs FIFO here."""
        _call("vd_set_eeprom_fifo", self.id, 1 if fifo else 0)

    def inject(self, fault: Fault | int, nth: int = 1, arg: int | None = None) -> None:
        """Arm fault for its nth event from now (see Fault for what each counts and
        what arg means); arg None takes the fault's default."""
        kind = Fault(fault)
        if arg is None:
            default = ctypes.c_int()
            _call("vd_fault_default_arg", int(kind), ctypes.byref(default))
            arg = default.value
        _call("vd_inject", self.id, int(kind), nth, arg)

    def push_reply(self, data: bytes | bytearray | memoryview | Iterable[int]) -> None:
        """Replace the whole reply (answer and data) to the next command received;
        it comes after the answer delay set at the time of this call."""
        reply = bytes(data)
        _call("vd_push_reply", self.id, reply, len(reply))

    def push_scheduled_reply(self, parts: Iterable[tuple[float, bytes]]) -> None:
        """Replace the reply to the next command by [(seconds, bytes), ...]: each
        part reaches the bridge no earlier than its seconds after that command
        arrives, and no earlier than the part before it has gone over the link."""
        _call("vd_push_scheduled_reply", self.id, *_timed_parts(parts))

    def push_bytes(self, data: bytes | bytearray | memoryview | Iterable[int]) -> None:
        """Append raw bytes to the device-to-host stream now."""
        sent = bytes(data)
        _call("vd_push_bytes", self.id, sent, len(sent))

    def schedule_bytes(self, parts: Iterable[tuple[float, bytes]], start: float | None = None) -> None:
        """[(seconds, bytes), ...]: each part reaches the bridge no earlier than its
        seconds from now (or from start, a time.monotonic() value such as a
        packet's sent time; never before what the chip has done already), and no
        earlier than the part before it has gone over the link. They pace the
        device without any Python thread running meanwhile."""
        if start is None:
            _call("vd_schedule_bytes", self.id, *_timed_parts(parts))
        else:
            _call("vd_schedule_bytes_from", self.id, round(start * 1e9), *_timed_parts(parts))

    def pending(self) -> int:
        value = ctypes.c_longlong()
        _call("vd_pending", self.id, ctypes.byref(value))
        return value.value

    def commands(self) -> list[Command]:
        result: list[Command] = []
        code, sequence, value, flags = (ctypes.c_int() for _ in range(4))
        for index in range(_call("vd_command_count", self.id)):
            _call(
                "vd_command",
                self.id,
                index,
                ctypes.byref(code),
                ctypes.byref(sequence),
                ctypes.byref(value),
                ctypes.byref(flags),
            )
            command = Command(code.value, sequence.value, value.value)
            command.tag_ok = bool(flags.value & _TAG_OK)
            command.value_size_ok = bool(flags.value & _VALUE_SIZE_OK)
            command.known = bool(flags.value & _KNOWN)
            result.append(command)
        return result

    def controls(self) -> list[Control]:
        result: list[Control] = []
        fields = [ctypes.c_int() for _ in range(4)]
        for index in range(_call("vd_control_count", self.id)):
            _call("vd_control", self.id, index, *(ctypes.byref(f) for f in fields))
            result.append(Control(*(f.value for f in fields)))
        return result

    def counters(self) -> dict[str, int]:
        """Counts since plugging or clear_logs(), by the names in COUNTERS: libusb
        calls of each kind (opens, closes, claims, releases, of which
        releases_on_close, bulk_out_calls, bulk_in_calls, control_calls, cancels),
        bytes (bulk_out_bytes, bulk_in_data_bytes without the status bytes), the
        commands the firmware received, held_off_us (time the full chip held the
        sensor off while the host was not reading) and most_in_flight (the most
        bulk-IN transfers queued on the endpoint at once)."""
        value = ctypes.c_longlong()
        result: dict[str, int] = {}
        for index, name in enumerate(COUNTERS):
            _call("vd_counter", self.id, index, ctypes.byref(value))
            result[name] = value.value
        return result

    def record_data(self, enabled: bool = True) -> None:
        """Keep the payload bytes sent for the last read-rows command (off by default)."""
        _call("vd_record_data", self.id, 1 if enabled else 0)

    def sent_data(self) -> bytes:
        size = ctypes.c_longlong()
        _call("vd_sent_data", self.id, None, 0, ctypes.byref(size))
        buffer = ctypes.create_string_buffer(size.value)
        _call("vd_sent_data", self.id, buffer, size.value, ctypes.byref(size))
        return buffer.raw[: size.value]

    def record_packets(self, enabled: bool = True) -> None:
        """Log every bulk-IN packet the chip sends (off by default)."""
        _call("vd_record_packets", self.id, 1 if enabled else 0)

    def packets(self) -> list[Packet]:
        """The packets logged, up to the last libusb call that ran the chip."""
        sent, size, transfer = ctypes.c_longlong(), ctypes.c_int(), ctypes.c_int()
        result: list[Packet] = []
        for index in range(_call("vd_packet_count", self.id)):
            _call("vd_packet", self.id, index, ctypes.byref(sent), ctypes.byref(size), ctypes.byref(transfer))
            result.append(Packet(sent.value, size.value, transfer.value))
        return result

    @property
    def latency_timer_start(self) -> float:
        """When the chip's latency timer last started (its last bulk-IN packet
        went out), as a time.monotonic() value."""
        value = ctypes.c_longlong()
        _call("vd_latency_timer_start", self.id, ctypes.byref(value))
        return value.value / 1e9

    def clear_logs(self) -> None:
        """Forget commands, control requests, packets and counters."""
        _call("vd_clear_logs", self.id)

    def _firmware(self) -> tuple[int, int]:
        timer_word, pixel_count = ctypes.c_int(), ctypes.c_int()
        _call("vd_firmware_state", self.id, ctypes.byref(timer_word), ctypes.byref(pixel_count))
        return timer_word.value, pixel_count.value

    @property
    def timer_word(self) -> int:
        return self._firmware()[0]

    @property
    def pixel_count(self) -> int:
        return self._firmware()[1]

    @property
    def line_period(self) -> float:
        """Seconds between rows, as the firmware reads its timer word (the timer value in microseconds)."""
        value = ctypes.c_longlong()
        _call("vd_line_period_ns", self.id, ctypes.byref(value))
        return value.value / 1e9

    def _bridge(self) -> tuple[int, int, int]:
        mode, mask, latency = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        _call("vd_bridge_state", self.id, ctypes.byref(mode), ctypes.byref(mask), ctypes.byref(latency))
        return mode.value, mask.value, latency.value

    @property
    def bitmode(self) -> tuple[int, int]:
        """(mode, mask) as last set by the bitmode control request."""
        mode, mask, _ = self._bridge()
        return mode, mask

    @property
    def latency_ms(self) -> int:
        return self._bridge()[2]
