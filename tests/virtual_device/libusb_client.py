"""A libusb client for the libusb API table, through the first libusb of the
process, on the first device it lists:

    python libusb_client.py [--virtual] STEP
    python libusb_client.py --library PATH no-device < CASES

Steps: bulk-in (a synchronous bulk IN of 512 bytes: prints "RESULT
ACTUAL_LENGTH"), close-in-flight (a bulk IN submitted, the handle closed,
events handled a while: prints "DEV_HANDLE_CLEARED CALLBACKS"),
sync-in-callback (a synchronous bulk IN from the callback of another:
prints its result), cancel (a bulk IN the device never answers, cancelled
twice, then given back: prints "FIRST SECOND STATUS ACTUAL_LENGTH"),
unplug (a synchronous bulk IN during which the device goes, then another
submitted: prints both results), submission-checks (submissions libusb
refuses, one submitted twice, a cancel of one never submitted: prints
"CASE=RESULT" each), device-list (lists, references and the default
context: prints "RULE=RESULT" each). With --virtual it plugs a virtual sensor
first (for a recording made on the virtual device), one that stalls its
first bulk IN for cancel, and unplugs at it for unplug. no-device
runs the event calls CASES (JSON: {id: [[seconds, microseconds], completed,
signal_at]}) and the event lock on the libusb at PATH, alone in the process
(a libusb calls its own API through the global symbols, which another libusb
would take), and prints JSON: {id: [result, seconds waited]}, and under
"lock" what the event lock's calls returned."""

import ctypes
import json
import pathlib
import signal
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "support"))
from ftdi_ctypes import LIBUSB_TRANSFER_TYPE_BULK, TRANSFER_CALLBACK, LibusbTransfer, Timeval, _libusb_h  # noqa: E402

_p = ctypes.c_void_p
_int = ctypes.c_int
_transfer = ctypes.POINTER(LibusbTransfer)
LIBUSB_TRANSFER_TYPE_CONTROL = _libusb_h["LIBUSB_TRANSFER_TYPE_CONTROL"]
ENDPOINT_IN = 0x81
LENGTH = 512
TIMEOUT_MS = 2000
SHORT_TIMEOUT_MS = 50  # a transfer that ends soon after the handle is closed


def bind(library):
    for name, args, result in [
        ("libusb_init", [_p], _int),
        ("libusb_exit", [_p], None),
        ("libusb_get_device_list", [_p, ctypes.POINTER(ctypes.POINTER(_p))], ctypes.c_ssize_t),
        ("libusb_free_device_list", [ctypes.POINTER(_p), _int], None),
        ("libusb_ref_device", [_p], _p),
        ("libusb_unref_device", [_p], None),
        ("libusb_get_device", [_p], _p),
        ("libusb_get_device_descriptor", [_p, _p], _int),
        ("libusb_get_config_descriptor", [_p, ctypes.c_uint8, ctypes.POINTER(_p)], _int),
        ("libusb_free_config_descriptor", [_p], None),
        ("libusb_open", [_p, ctypes.POINTER(_p)], _int),
        ("libusb_close", [_p], None),
        ("libusb_claim_interface", [_p, _int], _int),
        ("libusb_bulk_transfer", [_p, ctypes.c_ubyte, _p, _int, ctypes.POINTER(_int), ctypes.c_uint], _int),
        ("libusb_alloc_transfer", [_int], _transfer),
        ("libusb_free_transfer", [_transfer], None),
        ("libusb_submit_transfer", [_transfer], _int),
        ("libusb_cancel_transfer", [_transfer], _int),
        ("libusb_handle_events_timeout_completed", [_p, ctypes.POINTER(Timeval), _p], _int),
        ("libusb_try_lock_events", [_p], _int),
        ("libusb_unlock_events", [_p], None),
        ("libusb_event_handler_active", [_p], _int),
    ]:
        function = getattr(library, name)
        function.argtypes, function.restype = args, result
    return library


def on_first_device(libusb, step):
    """step(handle) with the first listed device opened and claimed."""
    assert libusb.libusb_init(None) == 0
    devices = ctypes.POINTER(_p)()
    assert libusb.libusb_get_device_list(None, ctypes.byref(devices)) >= 1
    handle = _p()
    try:
        assert libusb.libusb_open(devices[0], ctypes.byref(handle)) == 0
        assert libusb.libusb_claim_interface(handle, 0) == 0
        return step(handle)
    finally:
        libusb.libusb_free_device_list(devices, 1)
        libusb.libusb_exit(None)


def bulk_in(libusb):
    """(result, actual_length) of libusb_bulk_transfer."""

    def read(handle):
        buffer, actual = ctypes.create_string_buffer(LENGTH), _int(-1)
        result = libusb.libusb_bulk_transfer(handle, ENDPOINT_IN, buffer, LENGTH, ctypes.byref(actual), TIMEOUT_MS)
        libusb.libusb_close(handle)
        return result, actual.value

    return on_first_device(libusb, read)


def read_transfer(libusb, handle, timeout_ms, callback=None):
    """A bulk IN of LENGTH, filled: (the transfer, its buffer), for
    libusb_free_transfer once it is back, unlinked or refused."""
    transfer = libusb.libusb_alloc_transfer(0)
    buffer = ctypes.create_string_buffer(LENGTH)
    fields = transfer.contents
    fields.dev_handle, fields.endpoint, fields.type = handle, ENDPOINT_IN, LIBUSB_TRANSFER_TYPE_BULK
    fields.timeout, fields.buffer, fields.length = timeout_ms, ctypes.addressof(buffer), LENGTH
    fields.callback = ctypes.cast(callback, _p) if callback else None
    return transfer, buffer


def submit_read(libusb, handle, timeout_ms, callback):
    transfer, buffer = read_transfer(libusb, handle, timeout_ms, callback)
    assert libusb.libusb_submit_transfer(transfer) == 0
    return transfer, buffer


def close_in_flight(libusb):
    """(whether the transfer's dev_handle was cleared, callbacks that came)
    for a bulk IN still in flight when its handle is closed."""
    callbacks = []
    callback = TRANSFER_CALLBACK(lambda transfer: callbacks.append(transfer.contents.status))

    def close(handle):
        transfer, _ = submit_read(libusb, handle, SHORT_TIMEOUT_MS, callback)
        libusb.libusb_close(handle)
        for _ in range(4):
            libusb.libusb_handle_events_timeout_completed(None, ctypes.byref(Timeval(0, SHORT_TIMEOUT_MS * 1000)), None)
        cleared = not transfer.contents.dev_handle
        libusb.libusb_free_transfer(transfer)
        return cleared, len(callbacks)

    return on_first_device(libusb, close)


def event_call(libusb, wait, completed, signal_at):
    """(result, seconds waited) of libusb_handle_events_timeout_completed on
    the default context, with a signal that has a Python handler coming at
    signal_at seconds (None: never)."""
    flag = None if completed is None else ctypes.byref(_int(completed))
    previous = signal.signal(signal.SIGUSR1, lambda number, frame: None)
    timer = threading.Timer(signal_at or 0, signal.pthread_kill, (threading.get_ident(), signal.SIGUSR1))
    if signal_at is not None:
        timer.start()
    try:
        began = time.monotonic()
        result = libusb.libusb_handle_events_timeout_completed(None, ctypes.byref(Timeval(*wait)), flag)
        return result, time.monotonic() - began
    finally:
        timer.cancel()  # no signal after the call, when nothing would take it
        if timer.is_alive():
            timer.join()
        signal.signal(signal.SIGUSR1, previous)


def event_lock(libusb):
    """What try_lock twice, handler_active, unlock and handler_active return."""
    answers = [libusb.libusb_try_lock_events(None), libusb.libusb_try_lock_events(None)]
    answers.append(libusb.libusb_event_handler_active(None))
    libusb.libusb_unlock_events(None)
    return [*answers, libusb.libusb_event_handler_active(None)]


def no_device(libusb, cases):
    assert libusb.libusb_init(None) == 0
    try:
        answers = {name: event_call(libusb, *case) for name, case in cases.items()}
        return {**answers, "lock": event_lock(libusb)}
    finally:
        libusb.libusb_exit(None)


def sync_in_callback(libusb):
    """What libusb_bulk_transfer returns inside a transfer's callback."""
    results = []

    def read(handle):
        def inside(transfer):
            buffer, actual = ctypes.create_string_buffer(LENGTH), _int(-1)
            results.append(libusb.libusb_bulk_transfer(handle, ENDPOINT_IN, buffer, LENGTH, ctypes.byref(actual), 100))

        callback = TRANSFER_CALLBACK(inside)
        transfer, _ = submit_read(libusb, handle, TIMEOUT_MS, callback)
        while not results:
            libusb.libusb_handle_events_timeout_completed(None, ctypes.byref(Timeval(1, 0)), None)
        libusb.libusb_free_transfer(transfer)
        libusb.libusb_close(handle)
        return results

    return on_first_device(libusb, read)


def cancel(libusb):
    """(first cancel, second cancel, status, actual_length) of a bulk IN
    that nothing answers."""
    back = []
    callback = TRANSFER_CALLBACK(lambda transfer: back.append(transfer.contents.status))

    def cancel_twice(handle):
        transfer, _ = submit_read(libusb, handle, 60_000, callback)
        results = [libusb.libusb_cancel_transfer(transfer), libusb.libusb_cancel_transfer(transfer)]
        while not back:
            libusb.libusb_handle_events_timeout_completed(None, ctypes.byref(Timeval(1, 0)), None)
        actual = transfer.contents.actual_length
        libusb.libusb_free_transfer(transfer)
        libusb.libusb_close(handle)
        return *results, back[0], actual

    return on_first_device(libusb, cancel_twice)


def unplug(libusb):
    """(result of a synchronous bulk IN that the device leaves, result of
    submitting another)."""

    def read_twice(handle):
        buffer, actual = ctypes.create_string_buffer(LENGTH), _int(-1)
        during = libusb.libusb_bulk_transfer(handle, ENDPOINT_IN, buffer, LENGTH, ctypes.byref(actual), TIMEOUT_MS)
        transfer, _ = read_transfer(libusb, handle, TIMEOUT_MS)
        after = libusb.libusb_submit_transfer(transfer)
        libusb.libusb_free_transfer(transfer)
        libusb.libusb_close(handle)
        return during, after

    return on_first_device(libusb, read_twice)


def exit_in_flight(libusb):
    """(result, actual_length) of a synchronous bulk IN on a context of its
    own, after another context was exited with a bulk IN still in flight."""
    transfers = []

    def on_context(step):
        context, devices, handle = _p(), ctypes.POINTER(_p)(), _p()
        assert libusb.libusb_init(ctypes.byref(context)) == 0
        assert libusb.libusb_get_device_list(context, ctypes.byref(devices)) >= 1
        assert libusb.libusb_open(devices[0], ctypes.byref(handle)) == 0
        libusb.libusb_free_device_list(devices, 1)
        try:
            return step(handle)
        finally:
            libusb.libusb_exit(context)

    # A program's error, which must not make the device fill freed memory:
    # the transfer and its handle are left behind.
    on_context(lambda handle: transfers.append(submit_read(libusb, handle, 60_000, None)))
    buffer, actual = ctypes.create_string_buffer(LENGTH), _int(-1)
    return on_context(
        lambda handle: (
            libusb.libusb_bulk_transfer(handle, ENDPOINT_IN, buffer, LENGTH, ctypes.byref(actual), TIMEOUT_MS),
            actual.value,
        )
    )


def submission_checks(libusb):
    """{case: result} of submissions libusb refuses before any device sees
    them, a transfer submitted twice, and a cancel of one never submitted."""
    answers = {}

    def refused(handle):
        for case, (kind, length, setup_length) in {
            "negative-length": (LIBUSB_TRANSFER_TYPE_BULK, -1, None),
            "control-shorter-than-its-setup": (LIBUSB_TRANSFER_TYPE_CONTROL, 4, 0),
            "control-data-beyond-its-buffer": (LIBUSB_TRANSFER_TYPE_CONTROL, 8, 64),
        }.items():
            transfer, buffer = read_transfer(libusb, handle, TIMEOUT_MS)
            transfer.contents.type, transfer.contents.length = kind, length
            if setup_length is not None:
                buffer[0:8] = bytes([0xC0, 0x05, 0, 0, 0, 0]) + setup_length.to_bytes(2, "little")
            answers[case] = libusb.libusb_submit_transfer(transfer)
            libusb.libusb_free_transfer(transfer)
        transfer, _ = read_transfer(libusb, handle, TIMEOUT_MS)
        answers["cancel-never-submitted"] = libusb.libusb_cancel_transfer(transfer)
        back = []
        callback = TRANSFER_CALLBACK(lambda transfer: back.append(transfer.contents.status))
        transfer.contents.callback = ctypes.cast(callback, _p)
        assert libusb.libusb_submit_transfer(transfer) == 0
        answers["submitted-twice"] = libusb.libusb_submit_transfer(transfer)
        while not back:
            libusb.libusb_handle_events_timeout_completed(None, ctypes.byref(Timeval(1, 0)), None)
        libusb.libusb_free_transfer(transfer)
        libusb.libusb_close(handle)
        return [f"{case}={result}" for case, result in answers.items()]

    return on_first_device(libusb, refused)


def device_list(libusb):
    """{rule: result} of libusb's device lists and references: the same
    device listed twice, a referenced device kept after its lists are freed,
    the default context counted, a handle's device, a configuration freed
    after its device."""
    answers = {}
    lists = [ctypes.POINTER(_p)() for _ in range(2)]
    assert libusb.libusb_init(None) == 0
    assert libusb.libusb_init(None) == 0
    assert libusb.libusb_get_device_list(None, ctypes.byref(lists[0])) >= 1
    libusb.libusb_exit(None)  # the default context stays: it was made twice
    assert libusb.libusb_get_device_list(None, ctypes.byref(lists[1])) >= 1
    device = lists[0][0]
    answers["listed-twice-is-the-same-device"] = int(lists[1][0] == device)
    libusb.libusb_ref_device(device)
    for listed in lists:
        libusb.libusb_free_device_list(listed, 1)
    descriptor = ctypes.create_string_buffer(18)
    answers["kept-after-its-lists"] = libusb.libusb_get_device_descriptor(device, descriptor)
    config = _p()
    answers["second-configuration"] = libusb.libusb_get_config_descriptor(device, 1, ctypes.byref(config))
    answers["first-configuration"] = libusb.libusb_get_config_descriptor(device, 0, ctypes.byref(config))
    handle = _p()
    assert libusb.libusb_open(device, ctypes.byref(handle)) == 0
    answers["a-handle-s-device-is-the-listed-one"] = int(libusb.libusb_get_device(handle) == device)
    libusb.libusb_close(handle)
    libusb.libusb_unref_device(device)
    libusb.libusb_free_config_descriptor(config)  # after its device is gone
    libusb.libusb_free_config_descriptor(None)
    libusb.libusb_exit(None)
    return [f"{rule}={result}" for rule, result in answers.items()]


STEPS = {
    "bulk-in": bulk_in,
    "unplug": unplug,
    "close-in-flight": close_in_flight,
    "sync-in-callback": sync_in_callback,
    "cancel": cancel,
    "submission-checks": submission_checks,
    "device-list": device_list,
}

if __name__ == "__main__":
    arguments = sys.argv[1:]
    if arguments[0] == "--library":
        print(json.dumps(no_device(bind(ctypes.CDLL(arguments[1])), json.load(sys.stdin))))
        sys.exit()
    if arguments[0] == "--virtual":
        import virtual_device

        virtual_device.ensure_loaded()
        sensor = virtual_device.plug()
        arguments = arguments[1:]
        faults = {"cancel": virtual_device.Fault.STALL, "unplug": virtual_device.Fault.UNPLUG}
        if arguments[0] in faults:
            sensor.inject(faults[arguments[0]])
    # The libusb that comes first in the process: the preloaded recorder or replay.
    print(*STEPS[arguments[0]](bind(ctypes.CDLL(None))))
