"""libusb's API as libusb 1.0.26 answers it, one table for both kinds of
device behind the virtual device's libusb: the modelled chip, and a trace
replayed (recorded on the chip with libusb_client.py, then changed where a
case needs it). Where a call needs no device, the real libusb-1.0 of the
system is the reference."""

import ctypes
import json
import os
import subprocess
import sys

import pytest

import trace_file
import virtual_device
from ftdi_ctypes import _libusb_h
from libusb_client import STEPS, bind, bulk_in, cancel, close_in_flight, exit_in_flight, sync_in_callback, unplug
from shell import BIN, plain_env
from virtual_device import trace

REAL_LIBUSB = "libusb-1.0.so.0"
LIBRARIES = {"chip": virtual_device.LIBRARY, "replay": trace.REPLAYER}
CLIENT = os.path.join(os.path.dirname(__file__), "libusb_client.py")

# Every error code and transfer status libusb.h names, and numbers on either
# side of them that it does not.
CODES = sorted(
    {
        value
        for name, value in _libusb_h.items()
        if name.startswith(("LIBUSB_ERROR_", "LIBUSB_TRANSFER_")) and not name.startswith("LIBUSB_TRANSFER_TYPE_")
    }
    | {7, 99, -13, -98, -100}
)


def value(name):
    return name if isinstance(name, int) else _libusb_h[name]


def error_table(path):
    # Bound through the library's own handle: the real one's answers, not the
    # preloaded library's.
    library = ctypes.CDLL(path)
    for name in ("libusb_error_name", "libusb_strerror"):
        getattr(library, name).restype = ctypes.c_char_p
        getattr(library, name).argtypes = [ctypes.c_int]
    return {code: (library.libusb_error_name(code), library.libusb_strerror(code)) for code in CODES}


@pytest.mark.parametrize("kind", LIBRARIES)
def test_error_names_and_texts_are_the_real_libraries(kind):
    assert error_table(LIBRARIES[kind]) == error_table(REAL_LIBUSB)


# An event call with nothing in flight, as each libusb answers it:
# (seconds, microseconds) of its wait, *completed (None: no flag), when a
# signal with a Python handler comes (None: never); what it returns, and
# whether it waits its whole time.
EVENT_CALLS = {
    "wait-over": ([0, 20_000], None, None, "LIBUSB_SUCCESS", True),
    "no-wait": ([0, 0], None, None, "LIBUSB_SUCCESS", False),
    "completed-already": ([5, 0], 1, None, "LIBUSB_SUCCESS", False),
    "signal": ([5, 0], None, 0.05, "LIBUSB_ERROR_INTERRUPTED", False),
    "microseconds-out-of-range": ([0, 1_000_000], None, None, "LIBUSB_ERROR_INVALID_PARAM", False),
    "negative-seconds": ([-1, 0], None, None, "LIBUSB_ERROR_INVALID_PARAM", False),
}


@pytest.fixture(scope="module", params=["real", *LIBRARIES])
def without_device(request):
    """What one libusb answers to the event calls and the event lock, alone in a process."""
    path = REAL_LIBUSB if request.param == "real" else LIBRARIES[request.param]
    cases = {name: case[:3] for name, case in EVENT_CALLS.items()}
    done = subprocess.run(
        [sys.executable, CLIENT, "--library", path, "no-device"],
        input=json.dumps(cases),
        env=plain_env(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("name", EVENT_CALLS)
def test_an_event_call_with_nothing_in_flight(without_device, name):
    wait, _, _, result, whole = EVENT_CALLS[name]
    returned, waited = without_device[name]
    assert returned == value(result)
    # A wait never ends early; a loaded machine may only make it later, so
    # only a wait cut short, or one of the full 5 s, is a fault.
    assert waited >= wait[0] + wait[1] / 1e6 if whole else waited < 4


def test_the_event_lock_is_held_by_one_at_a_time(without_device):
    # try_lock, try_lock again, handler_active, then handler_active after unlock.
    assert without_device["lock"] == [0, 1, 1, 0]


def launcher(*arguments):
    env = plain_env(PATH=f"{BIN}{os.pathsep}{os.environ['PATH']}")
    command = [str(BIN / "virtual-device"), *arguments]
    return subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    """The trace of a libusb_client.py step on a virtual sensor: {step: (path, its output)}."""
    traces = {}

    def record(step):
        if step not in traces:
            path = tmp_path_factory.mktemp("api") / f"{step}.trace"
            done = launcher("record", "--out", str(path), "--", sys.executable, CLIENT, "--virtual", step)
            assert done.returncode == 0, done.stderr
            traces[step] = path, done.stdout.split()
        return traces[step]

    return record


def replayed(path, step):
    done = launcher("replay", "--as-fast-as-possible", str(path), "--", sys.executable, CLIENT, step)
    assert done.stdout, done.stderr
    return done.stdout.split()


# What a synchronous transfer returns for the status its transfer ended with
# (sync.c), and the read error the chip reports to end a bulk IN with that
# status (None: the chip has no such status, as libusb has not).
SYNC_RESULTS = [
    ("LIBUSB_TRANSFER_COMPLETED", "LIBUSB_SUCCESS", 0),
    ("LIBUSB_TRANSFER_ERROR", "LIBUSB_ERROR_IO", "LIBUSB_ERROR_IO"),
    ("LIBUSB_TRANSFER_TIMED_OUT", "LIBUSB_ERROR_TIMEOUT", "LIBUSB_ERROR_TIMEOUT"),
    ("LIBUSB_TRANSFER_CANCELLED", "LIBUSB_ERROR_IO", "LIBUSB_ERROR_INTERRUPTED"),
    ("LIBUSB_TRANSFER_STALL", "LIBUSB_ERROR_PIPE", "LIBUSB_ERROR_PIPE"),
    ("LIBUSB_TRANSFER_NO_DEVICE", "LIBUSB_ERROR_NO_DEVICE", "LIBUSB_ERROR_NO_DEVICE"),
    ("LIBUSB_TRANSFER_OVERFLOW", "LIBUSB_ERROR_OVERFLOW", "LIBUSB_ERROR_OVERFLOW"),
    (7, "LIBUSB_ERROR_OTHER", None),
    (99, "LIBUSB_ERROR_OTHER", None),
]
SYNC_IDS = [str(row[0]) for row in SYNC_RESULTS]


@pytest.mark.parametrize("status, result, chip_error", SYNC_RESULTS, ids=SYNC_IDS)
def test_a_synchronous_transfer_returns_what_libusb_does_for_its_status_on_the_chip(chip, status, result, chip_error):
    if chip_error is None:
        pytest.skip("the chip ends no transfer with a status libusb does not have")
    if chip_error:
        chip.inject(virtual_device.Fault.READ_ERROR, 1, value(chip_error))
    assert bulk_in(bind(ctypes.CDLL(virtual_device.LIBRARY)))[0] == value(result)


@pytest.mark.parametrize("status, result, chip_error", SYNC_RESULTS, ids=SYNC_IDS)
def test_a_synchronous_transfer_returns_what_libusb_does_for_its_status_on_replay(
    recorded, tmp_path, status, result, chip_error
):
    if status == "LIBUSB_TRANSFER_CANCELLED":
        pytest.skip("a replay gives the program no cancel it did not make itself")
    path, output = recorded("bulk-in")
    assert output == ["0", "2"]  # the chip's status bytes, the transfer complete
    changed = trace_file.read(path)
    (complete,) = [r for r in changed.records() if r.kind == "Complete"]
    fields = list(trace_file.COMPLETE.unpack_from(complete.body))
    fields[4] = value(status)
    complete.body = trace_file.COMPLETE.pack(*fields) + complete.body[trace_file.COMPLETE.size :]
    trace_file.write(tmp_path / "changed.trace", changed)
    assert replayed(tmp_path / "changed.trace", "bulk-in")[0] == str(value(result))


# libusb_close with a transfer in flight unlinks it: its dev_handle turns
# NULL and its callback never comes, even once it would have ended.
def test_closing_a_handle_unlinks_its_transfers_in_flight_on_the_chip(chip):
    assert close_in_flight(bind(ctypes.CDLL(virtual_device.LIBRARY))) == (True, 0)


def test_closing_a_handle_unlinks_its_transfers_in_flight_on_replay(recorded):
    path, output = recorded("close-in-flight")
    assert output == ["True", "0"]
    assert replayed(path, "close-in-flight") == ["True", "0"]


# A context exited with a bulk IN in flight (a program's error) leaves the
# chip's endpoint to the next context, whose read gets the chip's status
# bytes (under ASan: without the chip filling the freed transfer). A trace
# holds no such program, so this is the chip's alone.
def test_a_context_exited_with_a_transfer_in_flight_leaves_the_device_usable(chip):
    chip.inject(virtual_device.Fault.STALL)  # the first bulk IN gets nothing
    assert exit_in_flight(bind(ctypes.CDLL(virtual_device.LIBRARY))) == (0, 2)


# A synchronous transfer inside a callback would wait for events that only
# its own thread could handle: libusb refuses it at once.
def test_a_synchronous_transfer_inside_a_callback_is_refused_on_the_chip(chip):
    assert sync_in_callback(bind(ctypes.CDLL(virtual_device.LIBRARY))) == [value("LIBUSB_ERROR_BUSY")]


def test_a_synchronous_transfer_inside_a_callback_is_refused_on_replay(recorded):
    path, output = recorded("sync-in-callback")
    assert output == [str(value("LIBUSB_ERROR_BUSY"))]
    assert replayed(path, "sync-in-callback") == output


# libusb_cancel_transfer returns at once; the transfer comes back cancelled
# from a later event call, with what came before the cancel (nothing here);
# a second cancel finds nothing.
CANCELLED = [value("LIBUSB_SUCCESS"), value("LIBUSB_ERROR_NOT_FOUND"), value("LIBUSB_TRANSFER_CANCELLED"), 0]


def test_a_cancel_comes_back_from_an_event_call_on_the_chip(chip):
    chip.inject(virtual_device.Fault.STALL)  # nothing until its timeout
    assert list(cancel(bind(ctypes.CDLL(virtual_device.LIBRARY)))) == CANCELLED


def test_a_cancel_comes_back_from_an_event_call_on_replay(recorded):
    path, output = recorded("cancel")
    assert output == [str(number) for number in CANCELLED]
    assert replayed(path, "cancel") == output


# A device that goes during a synchronous transfer ends it
# LIBUSB_ERROR_NO_DEVICE, and refuses the next submission with it.
def test_an_unplug_ends_a_transfer_and_refuses_the_next_on_the_chip(chip):
    chip.inject(virtual_device.Fault.UNPLUG)
    assert unplug(bind(ctypes.CDLL(virtual_device.LIBRARY))) == (value("LIBUSB_ERROR_NO_DEVICE"),) * 2


def test_an_unplug_ends_a_transfer_and_refuses_the_next_on_replay(recorded):
    path, output = recorded("unplug")
    assert output == [str(value("LIBUSB_ERROR_NO_DEVICE"))] * 2
    assert replayed(path, "unplug") == output


def both_kinds(kind, recorded, step):
    """A step's output as {case: result}: on the chip (the process's own
    virtual device, plugged by the test), or replayed from its recording
    there, which gives the same output as the recording."""
    if kind == "chip":
        output = STEPS[step](bind(ctypes.CDLL(virtual_device.LIBRARY)))
    else:
        path, output = recorded(step)
        assert replayed(path, step) == output
    return {case: int(result) for case, result in (item.split("=") for item in output)}


# What libusb checks of a submission before any device sees it, and of a
# cancel; a transfer in flight is submitted again (and its callback still
# comes, also through the recorder).
SUBMISSIONS = {
    "negative-length": "LIBUSB_ERROR_INVALID_PARAM",
    "control-shorter-than-its-setup": "LIBUSB_ERROR_INVALID_PARAM",
    "control-data-beyond-its-buffer": "LIBUSB_ERROR_INVALID_PARAM",
    "cancel-never-submitted": "LIBUSB_ERROR_NOT_FOUND",
    "submitted-twice": "LIBUSB_ERROR_BUSY",
}


# Device lists and references: a device listed again while referenced is the
# same libusb_device; a reference keeps it after its lists are freed; the
# default context lives until its last libusb_exit; libusb_get_device gives
# the listed device; a configuration descriptor may be freed after its
# device (ASan checks that nothing is touched then).
DEVICE_LIST = {
    "listed-twice-is-the-same-device": 1,
    "kept-after-its-lists": "LIBUSB_SUCCESS",
    "second-configuration": "LIBUSB_ERROR_NOT_FOUND",
    "first-configuration": "LIBUSB_SUCCESS",
    "a-handle-s-device-is-the-listed-one": 1,
}


@pytest.mark.parametrize("kind", LIBRARIES)
@pytest.mark.parametrize("step, table", [("submission-checks", SUBMISSIONS), ("device-list", DEVICE_LIST)])
def test_the_rules_libusb_keeps_for_every_device(request, kind, step, table):
    if kind == "chip":
        request.getfixturevalue("chip")
    answers = both_kinds(kind, request.getfixturevalue("recorded"), step)
    assert answers == {case: value(result) for case, result in table.items()}
