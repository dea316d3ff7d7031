"""The fault matrix in docs/, run row by row against the virtual device: each
row's call must raise the exception and text it lists, leave is_opened as it
says, and the next call must meet what it says. Rows and the scenarios here
must match one for one, so the table cannot drift from the module."""

import ast
import pathlib
import re
import signal

import pytest

import usb_device
import virtual_device as vd
from documented import PIXELS, PRODUCT_ID, VENDOR_ID
from virtual_device import Fault
from wire import ANY_ANSWER, chunk

TABLE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "fault-matrix.md"
HEADING = "# Fault matrix"
TIMEOUT_MS = 100


def opened():
    return usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, TIMEOUT_MS)


def open_then(script):
    """A scenario on an opened device: script(device, sensor) arms the fault."""

    def scenario(device):
        sensor = opened()
        script(device, sensor)
        return sensor

    return scenario


def before_open(script):
    """A scenario for the constructor: script(device) arms the fault."""

    def scenario(device):
        script(device)
        return None

    return scenario


def endless_empty_chunks(device, sensor):
    # Six megabytes of empty chunks at 1 MB/s: far more than one deadline's worth.
    vd.set_timing(True)
    device.set_link_rate(1_000_000)
    device.push_reply(ANY_ANSWER + chunk(b"") * 1_000_000)


def interrupt_soon():
    # SIGALRM stands in for Ctrl-C: its handler raises KeyboardInterrupt as
    # Python's SIGINT handler does, once, 30 ms into the wait.
    def interrupt(signum, frame):
        signal.signal(signal.SIGALRM, previous)
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    signal.setitimer(signal.ITIMER_REAL, 0.03)


def interrupted_while_waiting(device, sensor):
    device.inject(Fault.NO_ANSWER)
    interrupt_soon()


def late_answer(device, sensor):
    # The whole reply comes half a deadline too late, on the chip's time rules.
    vd.set_timing(True)
    device.push_scheduled_reply([(TIMEOUT_MS * 1.5 / 1000, ANY_ANSWER + chunk(bytes(2 * PIXELS)))])


def interrupted_mid_data(device, sensor):
    # The answer and half the row come at once, the rest well after Ctrl-C
    # but within a deadline of it.
    vd.set_timing(True)
    row = bytes(2 * PIXELS)
    device.push_scheduled_reply([(0, ANY_ANSWER + chunk(row)[:PIXELS]), (TIMEOUT_MS * 0.9 / 1000, chunk(row)[PIXELS:])])
    interrupt_soon()


def read_error_mid_data(device, sensor):
    # The answer and the first part of the frame come in one transfer, then the read fails.
    device.set_transfer_limits([4000])
    device.inject(Fault.READ_ERROR, nth=2)


# Keyed by the table's "What the device or the link did" column.
SCENARIOS = {
    "no device with these ids is plugged": before_open(lambda device: None),
    "the device cannot be opened": before_open(lambda device: device.inject(Fault.OPEN_ERROR)),
    "the interface is claimed by someone else": before_open(lambda device: device.inject(Fault.CLAIM_ERROR)),
    "the bridge refuses the bit mode": before_open(lambda device: device.inject(Fault.CONTROL_ERROR, nth=3)),
    "a start-up command cannot be written": before_open(lambda device: device.inject(Fault.WRITE_ERROR, nth=2)),
    "a USB read fails during start-up": before_open(lambda device: device.inject(Fault.READ_ERROR, nth=1)),
    "a start-up command gets no answer": before_open(lambda device: device.inject(Fault.NO_ANSWER, nth=3)),
    "a start-up answer has another tag": before_open(lambda device: device.inject(Fault.BAD_ANSWER_TAG, nth=1)),
    "nothing: the value is beyond the largest exposure": open_then(lambda device, sensor: None),
    "nothing: the value is not an unsigned integer": open_then(lambda device, sensor: None),
    "the command cannot be written": open_then(lambda device, sensor: device.inject(Fault.WRITE_ERROR)),
    "no answer comes": open_then(lambda device, sensor: device.inject(Fault.NO_ANSWER)),
    "Ctrl-C comes while the answer is awaited": open_then(interrupted_while_waiting),
    "the answer has another tag": open_then(lambda device, sensor: device.inject(Fault.BAD_ANSWER_TAG)),
    "a USB read fails before the answer": open_then(lambda device, sensor: device.inject(Fault.READ_ERROR)),
    "a USB read stalls until the USB timeout": open_then(lambda device, sensor: device.inject(Fault.STALL)),
    "a chunk header has another tag": open_then(lambda device, sensor: device.inject(Fault.BAD_CHUNK_TAG, arg=0)),
    "a chunk claims more than the frame has left": open_then(
        lambda device, sensor: device.inject(Fault.LONG_CHUNK, arg=0)
    ),
    "the answer comes after the deadline": open_then(late_answer),
    "Ctrl-C comes while the rows arrive": open_then(interrupted_mid_data),
    "the data stops short": open_then(lambda device, sensor: device.inject(Fault.SHORT_DATA, arg=5000)),
    "nothing but empty chunks come": open_then(endless_empty_chunks),
    "a USB read fails in the middle of the data": open_then(read_error_mid_data),
    "the device is unplugged": open_then(lambda device, sensor: device.inject(Fault.UNPLUG)),
    "the device was unplugged": open_then(lambda device, sensor: device.unplug()),
    "the device refuses to release the interface": open_then(lambda device, sensor: device.inject(Fault.RELEASE_ERROR)),
    "nothing: the device was closed": open_then(lambda device, sensor: sensor.close()),
    "nothing: the row count is negative": open_then(lambda device, sensor: None),
    "nothing: memory for the frame cannot be had": open_then(lambda device, sensor: None),
}


def rows():
    """The table under HEADING, as dicts keyed by its column titles."""
    text = TABLE.read_text()
    assert HEADING in text, f"{TABLE} has no '{HEADING}' section"
    section = text.split(HEADING, 1)[1].split("\n## ", 1)[0]
    lines = [line for line in section.splitlines() if line.startswith("|")]
    cells = [[cell.strip() for cell in line.strip("|").split("|")] for line in lines]
    titles, body = cells[0], cells[2:]
    return [dict(zip(titles, row, strict=True)) for row in body]


ROWS = rows()
CALL = "Call"
WHAT = "What the device or the link did"
RAISES = "Raises"
OPENED = "is_opened after"
NEXT = "Next call"


def parse_call(text):
    """`name(args)` in a cell: the name and the literal arguments."""
    match = re.fullmatch(r"`(\w+)\((.*)\)`", text)
    assert match, f"not a call: {text}"
    args = ast.literal_eval(f"({match.group(2)},)") if match.group(2) else ()
    return match.group(1), args


def perform(sensor, cell):
    """Runs the call in cell; returns the new object for the constructor."""
    name, args = parse_call(cell)
    if name == "UsbDevice":
        return usb_device.UsbDevice(*args)
    result = getattr(sensor, name)(*args)
    if name == "read_frame":
        assert result.samples.shape == (args[0], 4102)
    return sensor


def outcome_of(action):
    try:
        action()
    except BaseException as error:  # compared with the table's text below, KeyboardInterrupt included
        return error
    return None


def assert_raised(error, cell):
    """cell: 'Type: text', 'Type' alone, or text ending in '…' for a prefix."""
    kind, _, text = cell.partition(": ")
    assert error is not None, f"nothing raised, expected {cell}"
    assert type(error).__name__ == kind.strip("`")
    text = text.strip('"')
    if text.endswith("…"):
        assert str(error).startswith(text[:-1])
    elif text:
        assert str(error) == text


def test_every_row_has_a_scenario_and_every_scenario_a_row():
    assert sorted(row[WHAT] for row in ROWS) == sorted(SCENARIOS)


@pytest.mark.parametrize("timing", ["chip", "fast"])
@pytest.mark.parametrize("row", ROWS, ids=[row[WHAT] for row in ROWS])
def test_row(device, row, timing):
    # The table holds on the chip's time rules and when nothing waits.
    vd.set_timing(timing == "chip")
    sensor = SCENARIOS[row[WHAT]](device)
    assert_raised(outcome_of(lambda: perform(sensor, row[CALL])), row[RAISES])

    if sensor is None:
        assert row[OPENED] == "no instance"
    else:
        assert str(sensor.is_opened) == row[OPENED].strip("`")

    next_call, _, expected = row[NEXT].partition(" → ")
    error = outcome_of(lambda: perform(sensor, next_call))
    if expected == "works":
        assert error is None, f"{next_call} raised {error!r}"
    else:
        assert_raised(error, expected)
