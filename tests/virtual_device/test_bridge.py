"""The FT232H bridge as libftdi1 (and libusb callers) meet it: opening,
claims, control requests, the status bytes of every packet, unplugging."""

import ctypes
import threading

import pytest

import virtual_device as vd
from ftdi_client import STATUS, Ftdi, data, packets
from ftdi_ctypes import (
    LIBUSB_ERROR_BUSY,
    LIBUSB_ERROR_IO,
    LIBUSB_ERROR_NO_DEVICE,
    LIBUSB_ERROR_NOT_FOUND,
    LIBUSB_ERROR_OVERFLOW,
    LIBUSB_SPEED_HIGH,
    LibusbDeviceDescriptor,
    libftdi,
    libusb,
)
from wire import READ_ROWS, START, answer, command, words


class TestOpen:
    def test_open_sequence_as_recorded(self, device, ftdi):
        ftdi.open_sync_fifo()
        assert ftdi.set_latency(2) == 0
        assert device.controls() == [
            vd.Control(0x40, 0x00, 0x0000, 1),  # reset
            vd.Control(0x40, 0x03, 0x04E2, 0x0201),  # 9600 baud, set by ftdi_usb_open
            vd.Control(0x40, 0x0B, 0x4040, 1),  # sync FIFO, mask 0x40
            vd.Control(0x40, 0x09, 2, 1),  # latency timer
        ]
        assert device.bitmode == (0x40, 0x40)
        assert device.latency_ms == 2
        counters = device.counters()
        # ftdi_usb_open probes the device with an open/close before the real open.
        assert (counters["opens"], counters["closes"], counters["claims"]) == (2, 1, 1)

    @pytest.mark.parametrize("vendor, product", [(0x0403, 0x6014), (0x1234, 0x5678)])
    def test_vendor_and_product_as_plugged(self, ftdi, vendor, product):
        vd.plug(vendor, product)
        assert ftdi.open(vendor, product) == 0
        assert ftdi.close() == 0
        assert ftdi.open(0x0403, 0x6010) == -3

    def test_no_device_plugged(self, ftdi):
        assert ftdi.open() == -3

    @pytest.mark.parametrize(
        "fault, nth, code",
        [
            (vd.Fault.OPEN_ERROR, 1, -4),  # the probe open
            (vd.Fault.OPEN_ERROR, 2, -4),  # the real open
            (vd.Fault.CLAIM_ERROR, 1, -5),
            (vd.Fault.CONTROL_ERROR, 1, -6),  # the reset
        ],
    )
    def test_failed_open_reports_and_leaves_device_usable(self, device, ftdi, fault, nth, code):
        device.inject(fault, nth=nth)
        assert ftdi.open() == code
        assert ftdi.open() == 0

    def test_close_reports_release_error_yet_frees_the_device(self, device, ftdi):
        ftdi.open_sync_fifo()
        device.inject(vd.Fault.RELEASE_ERROR)
        assert ftdi.close() == -1
        assert ftdi.open() == 0

    def test_bitmode_control_error(self, device, ftdi):
        ftdi.open()
        device.inject(vd.Fault.CONTROL_ERROR)
        assert ftdi.set_bitmode(0x40, 0x40) == -1
        assert device.bitmode == (0, 0)
        assert ftdi.set_bitmode(0x40, 0x40) == 0


@pytest.fixture
def usb():
    """A libusb context, driven directly as libftdipp1's close path does."""
    context = ctypes.c_void_p()
    assert libusb().libusb_init(ctypes.byref(context)) == 0
    yield context
    libusb().libusb_exit(context)


def list_devices(context):
    """[(device pointer, vendor, product, bcdDevice)]; the list is freed, the devices kept referenced."""
    devices = ctypes.POINTER(ctypes.c_void_p)()
    count = libusb().libusb_get_device_list(context, ctypes.byref(devices))
    result = []
    for i in range(count):
        descriptor = LibusbDeviceDescriptor()
        assert libusb().libusb_get_device_descriptor(devices[i], ctypes.byref(descriptor)) == 0
        libusb().libusb_ref_device(devices[i])
        result.append((devices[i], descriptor.idVendor, descriptor.idProduct, descriptor.bcdDevice))
    libusb().libusb_free_device_list(devices, 1)
    return result


def open_handle(device_pointer):
    handle = ctypes.c_void_p()
    result = libusb().libusb_open(device_pointer, ctypes.byref(handle))
    return result, handle


class TestLibusbSurface:
    def test_close_without_release_frees_the_claim(self, device, usb):
        ((pointer, vendor, product, bcd),) = list_devices(usb)
        assert (vendor, product, bcd) == (0x0403, 0x6014, 0x0900)
        _, first = open_handle(pointer)
        _, second = open_handle(pointer)
        assert libusb().libusb_get_device(first) == pointer
        assert libusb().libusb_claim_interface(first, 0) == 0
        assert libusb().libusb_claim_interface(second, 0) == LIBUSB_ERROR_BUSY
        libusb().libusb_close(first)
        assert libusb().libusb_claim_interface(second, 0) == 0
        libusb().libusb_close(second)
        libusb().libusb_unref_device(pointer)
        assert (device.counters()["releases_on_close"], device.counters()["releases"]) == (2, 2)

    def test_unplugged_device_leaves_the_list_and_fails_its_handles(self, usb):
        kept, gone = vd.plug(0x0403, 0x6014), vd.plug(0x0403, 0x6010)
        listed = list_devices(usb)
        assert [(v, p) for _, v, p, _ in listed] == [(0x0403, 0x6014), (0x0403, 0x6010)]
        _, handle = open_handle(listed[1][0])
        gone.unplug()
        assert [(v, p) for _, v, p, _ in list_devices(usb)] == [(0x0403, 0x6014)]
        assert open_handle(listed[1][0])[0] == LIBUSB_ERROR_NO_DEVICE
        buffer, actual = ctypes.create_string_buffer(64), ctypes.c_int()
        for endpoint in (0x81, 0x02):
            assert (
                libusb().libusb_bulk_transfer(handle, endpoint, buffer, 12, ctypes.byref(actual), 100)
                == LIBUSB_ERROR_NO_DEVICE
            )
        libusb().libusb_close(handle)
        assert kept.plugged and not gone.plugged
        assert gone.counters()["closes"] == 1  # logs outlive the unplug

    # What libusb returns where the FT232H has no such thing, and the rest of
    # the calls pyusb binds: (call on a claimed handle and its device, result).
    @pytest.mark.parametrize(
        "call, result",
        [
            (lambda handle, device: usb_call("get_device_speed", device), LIBUSB_SPEED_HIGH),
            (lambda handle, device: usb_call("get_parent", device, restype=ctypes.c_void_p), None),
            (lambda handle, device: usb_call("get_port_number", device) > 0, True),
            (lambda handle, device: usb_call("get_max_iso_packet_size", device, 0x81), 512),
            (lambda handle, device: usb_call("get_max_iso_packet_size", device, 0x83), LIBUSB_ERROR_NOT_FOUND),
            (lambda handle, device: usb_call("clear_halt", handle, 0x81), 0),
            (lambda handle, device: usb_call("clear_halt", handle, 0x83), LIBUSB_ERROR_NOT_FOUND),
            (lambda handle, device: usb_call("set_interface_alt_setting", handle, 0, 0), 0),
            (lambda handle, device: usb_call("set_interface_alt_setting", handle, 0, 1), LIBUSB_ERROR_NOT_FOUND),
            # The interface is claimed: no kernel driver may take it.
            (lambda handle, device: usb_call("attach_kernel_driver", handle, 0), LIBUSB_ERROR_BUSY),
            # The chip has no interrupt endpoint: usbfs refuses the transfer.
            (
                lambda handle, device: usb_call(
                    "interrupt_transfer", handle, 0x81, ctypes.create_string_buffer(64), 64, None, 100
                ),
                LIBUSB_ERROR_IO,
            ),
            (
                lambda handle, device: usb_call("strerror", LIBUSB_ERROR_NO_DEVICE, restype=ctypes.c_char_p),
                b"No such device (it may have been disconnected)",
            ),
            (lambda handle, device: usb_call("reset_device", handle), 0),
        ],
        ids=[
            "speed",
            "parent",
            "port",
            "iso-packet-size",
            "iso-packet-size-no-endpoint",
            "clear-halt",
            "clear-halt-no-endpoint",
            "alt-setting-0",
            "alt-setting-1",
            "attach-kernel-driver",
            "interrupt-transfer",
            "strerror",
            "reset",
        ],
    )
    def test_what_libusb_returns_for_the_rest_of_its_api(self, device, usb, call, result):
        ((pointer, *_),) = list_devices(usb)
        _, handle = open_handle(pointer)
        try:
            assert libusb().libusb_claim_interface(handle, 0) == 0
            assert call(handle, ctypes.c_void_p(pointer)) == result
        finally:
            libusb().libusb_close(handle)
            libusb().libusb_unref_device(pointer)

    def test_a_usb_reset_sets_the_chip_back_as_at_power_up(self, device, host):
        assert host.set_latency(2) == 0 and device.bitmode == (0x40, 0x40)
        assert usb_call("reset_device", ctypes.c_void_p(host.usb_handle)) == 0
        assert (device.latency_ms, device.bitmode) == (16, (0, 0))


def usb_call(name, *args, restype=ctypes.c_int):
    """A libusb function of the virtual device's, called with ctypes arguments."""
    function = getattr(ctypes.CDLL(vd.LIBRARY), f"libusb_{name}")
    function.restype = restype
    return function(*args)


class TestPackets:
    @pytest.mark.parametrize("packet_size", [64, 512])
    @pytest.mark.parametrize("data_packets, extra", [(0, 1), (1, 0), (3, 0), (2, 7), (7, 509)])
    def test_status_bytes_start_every_packet(self, device, host, packet_size, data_packets, extra):
        device.set_max_packet_size(packet_size)
        host.close()
        host.open_sync_fifo()  # libftdi reads the packet size at open
        payload = bytes((i * 7) & 0xFF for i in range(data_packets * (packet_size - 2) + extra))
        device.push_bytes(payload)

        result, raw = host.raw_read(4096)
        assert result == 0
        cut = packets(raw, packet_size)
        assert b"".join(packet[2:] for packet in cut) == payload[: 4096 - 2 * len(cut)]
        assert all(len(packet) == packet_size for packet in cut[:-1])
        if extra == 0:
            # Data ending on a packet boundary is followed by a status-only packet.
            assert cut[-1] == STATUS

    @pytest.mark.parametrize("packet_size", [64, 512])
    def test_data_intact_through_libftdi(self, device, host, packet_size):
        device.set_max_packet_size(packet_size)
        host.close()
        host.open_sync_fifo()
        payload = bytes((i * 13 + i // 256) & 0xFF for i in range(20_000))
        device.push_bytes(payload)
        assert host.read_exactly(len(payload)) == payload
        assert host.read(100) == (0, b"")

    @pytest.mark.parametrize(
        "descriptor, bridge, cut_at",
        [
            (1, None, 512),
            (2, None, 512),
            (3, None, 3),
            (64, None, 64),
            (1023, None, 1023),
            # The descriptor lies: the bridge cuts at another size.
            (64, 512, 512),
            (512, 64, 64),
            (1, 64, 64),
        ],
    )
    def test_any_descriptor_packet_size(self, device, ftdi, descriptor, bridge, cut_at):
        device.set_max_packet_size(descriptor, packets=bridge)
        ftdi.open_sync_fifo()
        assert ftdi.max_packet_size == descriptor
        payload = bytes(i & 0xFF for i in range(cut_at + 3))
        device.push_bytes(payload)
        result, raw = ftdi.raw_read(4096)
        assert result == 0
        assert b"".join(packet[2:] for packet in packets(raw, cut_at)) == payload

    def test_idle_device_sends_status_only(self, device, host):
        assert host.raw_read(4096) == (0, STATUS)
        assert host.read(10) == (0, b"")

    @pytest.mark.parametrize(
        "packet_size, length, pending, result, kept",
        [
            # The chip's next packet is full: 64 bytes into 36 of room overflow.
            (64, 100, 500, LIBUSB_ERROR_OVERFLOW, 1),
            # A short last packet fits the room left.
            (64, 100, 80, 0, 2),
            (512, 600, 2000, LIBUSB_ERROR_OVERFLOW, 1),
            # A length that is a multiple of the packet size never overflows.
            (512, 1024, 2000, 0, 2),
            # Not even the status bytes fit.
            (64, 1, 0, LIBUSB_ERROR_OVERFLOW, 0),
        ],
    )
    def test_a_packet_larger_than_the_room_left_overflows(
        self, device, ftdi, packet_size, length, pending, result, kept
    ):
        device.set_max_packet_size(packet_size)
        ftdi.open_sync_fifo()
        device.push_bytes(data(pending))
        status, raw = ftdi.raw_read(length)
        assert status == result
        cut = packets(raw, packet_size) if raw else []
        assert len(cut) == kept
        sent = b"".join(packet[2:] for packet in cut)
        assert sent == data(pending)[: len(sent)]
        # The packet that did not fit stays in the chip.
        assert device.pending() == pending - len(sent)

    @pytest.mark.parametrize(
        "eeprom_fifo, mask, mode, moves",
        [
            (True, 0x40, 0x40, True),  # synchronous FIFO
            (True, 0x00, 0x00, False),  # reset: the EEPROM's mode, asynchronous FIFO, gives the sensor no clock
            (True, 0xFF, 0x01, False),  # asynchronous bit-bang
            (True, 0x00, 0x02, False),  # MPSSE
            (False, 0x40, 0x40, False),  # FIFO asked for, but the EEPROM leaves channel A a UART
        ],
        ids=["sync-fifo", "reset", "bitbang", "mpsse", "uart-eeprom"],
    )
    def test_data_moves_only_in_the_mode_the_eeprom_and_set_bitmode_select(
        self, device, ftdi, eeprom_fifo, mask, mode, moves
    ):
        device.set_eeprom_fifo(eeprom_fifo)
        ftdi.check(ftdi.open(), "ftdi_usb_open")
        assert ftdi.set_bitmode(mask, mode) == 0
        device.push_bytes(b"held")
        sequence = ftdi.send(START, 0)
        if moves:
            assert ftdi.read_available() == b"held" + answer(START, sequence)
            return
        # Neither the command nor the bytes cross the chip; they wait.
        assert ftdi.read_available() == b""
        assert device.commands() == [] and device.pending() == 4
        if eeprom_fifo:
            assert ftdi.set_bitmode(0x40, 0x40) == 0
            assert ftdi.read_available() == b"held"

    def test_transfer_limits_cycle_over_data_transfers(self, device, host):
        device.set_transfer_limits([3, 0, 7])
        payload = bytes(range(256)) * 40
        device.push_bytes(payload)
        sizes = []
        received = b""
        for _ in range(5):
            result, raw = host.raw_read(4096)
            data = b"".join(p[2:] for p in packets(raw, 512))
            sizes.append(len(data))
            received += data
        assert sizes == [3, 4080, 7, 3, 4080]
        assert received == payload[: len(received)]
        device.set_transfer_limits([5, 1])
        assert host.read_exactly(device.pending()) == payload[len(received) :]

    def test_async_read_submitted_before_the_command_sees_the_answer(self, device, host):
        buffer = ctypes.create_string_buffer(10)
        transfer = libftdi.ftdi_read_data_submit(host.ctx, buffer, 10)
        packet = command(READ_ROWS, 9, 0)
        write = libftdi.ftdi_write_data_submit(host.ctx, packet, len(packet))
        assert libftdi.ftdi_transfer_data_done(write) == 12
        assert libftdi.ftdi_transfer_data_done(transfer) == 10
        assert buffer.raw == b"#ANS\x05\x09\x00\x00\x00\x00"


class TestSeveralDevices:
    def test_two_devices_keep_their_own_state(self):
        first, second = vd.plug(0x0403, 0x6014), vd.plug(0x0403, 0x6015)
        second.set_chunk_sizes([100])
        hosts = [Ftdi().open_sync_fifo(0x0403, 0x6014), Ftdi().open_sync_fifo(0x0403, 0x6015)]
        try:
            hosts[0].transact(2, 33)
            hosts[1].transact(12, 200)
            assert (first.timer_word, first.pixel_count) == (33, 4102)
            assert (second.timer_word, second.pixel_count) == (1000, 200)
            assert [c.code for c in first.commands()] == [2]
            assert [c.code for c in second.commands()] == [12]
        finally:
            for h in hosts:
                h.close()
                h.free()

    def test_two_threads_on_two_devices(self):
        starts = {0x6014: 0, 0x6015: 0x8000}
        errors = []

        def acquire(product):
            host = Ftdi().open_sync_fifo(0x0403, product)
            try:
                for frame in range(15):
                    payload = host.read_rows(20, chunk_sizes=(4096,))
                    if words(payload) != list(vd.pattern_words(20 * 4102, starts[product])):
                        errors.append((product, frame))
            except Exception as error:  # reported below, from the main thread
                errors.append(error)
            finally:
                host.close()
                host.free()

        devices = {product: vd.plug(0x0403, product) for product in starts}
        for product, start in starts.items():
            devices[product].set_pattern(start)
        threads = [threading.Thread(target=acquire, args=(product,)) for product in starts]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        assert errors == []
        assert all(devices[p].counters()["commands"] == 15 for p in starts)
