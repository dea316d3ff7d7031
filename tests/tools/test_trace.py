"""virtual-device record and replay, run as a user runs them: a session
recorded on the virtual device (the recorder over the virtual library) and
replayed with no device at all."""

import os
import pathlib
import re
import shlex
import signal
import subprocess
import sys

import numpy as np
import pytest

import trace_file
from shell import BIN, plain_env

SESSION = pathlib.Path(__file__).with_name("trace_session.py")
TRACES_DOC = pathlib.Path(__file__).parents[2] / "docs" / "traces.md"
DIFFERENCE = 3  # replay's exit status when the program's requests part from the recording


def launcher(*arguments, cwd=None, timeout=120):
    env = plain_env(PATH=f"{BIN}{os.pathsep}{os.environ['PATH']}")
    return subprocess.run(
        [str(BIN / "virtual-device"), *arguments], cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout
    )


def record(trace, steps, faults=(), options=()):
    result = launcher(
        "record", "--out", str(trace), *options, "--", sys.executable, str(SESSION), "--virtual", *faults, *steps
    )
    assert result.returncode == 0, result.stderr
    return outcomes(result.stdout)


def replay(trace, steps, options=()):
    return launcher("replay", str(trace), *options, "--", sys.executable, str(SESSION), *steps)


def outcomes(stdout):
    """(step, outcome, seconds) of each step the session printed."""
    return [
        (step, outcome, float(seconds))
        for step, outcome, seconds in (line.rsplit(" ", 2) for line in stdout.splitlines())
    ]


def without_times(lines):
    return [(step, outcome) for step, outcome, _ in lines]


# Same bytes, same transfers: the replayed program sees what the recorded one saw.
@pytest.mark.parametrize(
    "steps, faults, options",
    [
        (["timer:300", "frame:1", "frame:250", "timer:40", "frame:30", "close"], [], []),
        (["timer:300", "frame:1", "frame:250", "timer:40", "frame:30", "close"], [], ["--as-fast-as-possible"]),
        (["frame:200", "frame:1"], ["READ_ERROR:12"], []),
        (["frame:5", "frame:1", "timer:300"], ["SHORT_DATA:4"], []),
        (["frame:100", "timer:300"], ["UNPLUG:12"], []),
    ],
    ids=["frames", "as-fast-as-possible", "read-error", "short-data", "unplug"],
)
def test_replay_gives_the_recorded_session(tmp_path, steps, faults, options):
    trace = tmp_path / "session.trace"
    recorded = record(trace, steps, faults)
    result = replay(trace, steps, options)
    assert result.returncode == 0, result.stderr
    assert without_times(outcomes(result.stdout)) == without_times(recorded)
    assert "recorded requests matched" in result.stderr


def device_span(trace):
    """Seconds from the end of the last bulk OUT (the frame's command) to the last IN data, as recorded."""
    contents = trace_file.read(trace)
    ended = trace_file.ends(contents)
    submitted = [(fields[1], fields[5]) for _, fields, _ in trace_file.submits(contents)]
    command = max(ended[t][0] for t, endpoint in submitted if endpoint == 0x02)
    last_in = max(ended[t][0] for t, endpoint in submitted if endpoint == 0x81 and t in ended and ended[t][5] > 2)
    return (last_in - command) / 1e9


def test_replay_keeps_the_recorded_times(tmp_path):
    # 400 rows at 1000 us a row: the frame comes in over at least 0.4 s.
    trace, steps = tmp_path / "paced.trace", ["timer:1000", "frame:400"]
    record(trace, steps)
    span = device_span(trace)
    assert span > 0.39
    seconds = {}
    for name, options in [
        ("recorded", []),
        ("twice as fast", ["--speed", "2"]),
        ("at once", ["--as-fast-as-possible"]),
    ]:
        result = replay(trace, steps, options)
        assert result.returncode == 0, result.stderr
        seconds[name] = outcomes(result.stdout)[-1][2]
    # Never earlier than the recording says; a busy machine may only make them later.
    assert seconds["recorded"] >= span
    assert seconds["twice as fast"] >= span / 2
    assert seconds["at once"] < span / 2


STEPS = ["timer:300", "frame:20", "frame:1"]


def change_latency(trace):
    """The control request that sets the bridge's latency timer asks for 2 ms instead."""
    contents = trace_file.read(trace)
    for record, fields, data in trace_file.submits(contents):
        if fields[4] == 0 and data[1] == 0x09:  # a control transfer, SET_LATENCY_TIMER
            trace_file.replace_data(record, data[:2] + bytes([data[2] + 1]) + data[3:])
            break
    trace_file.write(trace, contents)
    return STEPS


# The first request where the program and the recording part, shown side by side.
@pytest.mark.parametrize(
    "change, expected",
    [
        (lambda trace: ["timer:1000", *STEPS[1:]], ["bulk OUT endpoint 0x02", "first difference  byte 8: 0x2c"]),
        (lambda trace: [*STEPS, "frame:2"], ["beyond the 10 recorded", "(the recording ends here)"]),
        (
            lambda trace: STEPS[:-1],
            ["ended before request 10 of the 10 recorded", "(the program made no more requests)"],
        ),
        (change_latency, ["control OUT", "first difference  setup byte 2: 0x02", "40 09 02 00 01 00 00 00"]),
    ],
    ids=["other-exposure", "more-requests", "fewer-requests", "changed-trace"],
)
def test_replay_reports_the_first_difference(tmp_path, change, expected):
    trace = tmp_path / "session.trace"
    record(trace, STEPS)
    result = replay(trace, change(trace))
    assert result.returncode == DIFFERENCE, result.stderr
    report = result.stderr[result.stderr.index("virtual-device replay: the program") :]
    assert re.search(r"^\s+recorded\s+the program$", report, re.MULTILINE), report
    for text in expected:
        assert text in report


def cut(data):
    return data[:-100]


def flip(data):
    middle = trace_file.HEADER.size + trace_file.BLOCK.size + 200
    return data[:middle] + bytes([data[middle] ^ 0x10]) + data[middle + 1 :]


# A trace that cannot be trusted is refused before the program runs.
@pytest.mark.parametrize(
    "damage, message",
    [
        (cut, r"truncated trace: block \d+ \(byte \d+\) is cut short, after \d+ records"),
        (lambda data: data[: trace_file.HEADER.size], r"truncated trace: it has no end record after its 0 records"),
        (flip, r"corrupt trace: block 1 \(byte 12\) does not decompress"),
        (
            lambda data: data[:8] + b"\x02\x00" + data[10:],
            r"is a trace of format version 2\.0; this virtual-device reads version 1\.x",
        ),
        (lambda data: b"PK\x03\x04" + data[4:], r"is not a trace recorded by `virtual-device record`"),
    ],
    ids=["cut-short", "header-only", "flipped-byte", "newer-version", "not-a-trace"],
)
def test_a_damaged_trace_is_refused(tmp_path, damage, message):
    trace = tmp_path / "session.trace"
    record(trace, STEPS)
    trace.write_bytes(damage(trace.read_bytes()))
    ran = tmp_path / "ran"
    result = launcher("replay", str(trace), "--", sys.executable, "-c", f"open({str(ran)!r}, 'w')")
    assert result.returncode == 2
    assert re.search(message, result.stderr), result.stderr
    assert not ran.exists()


def test_a_trace_its_program_left_open_is_sealed(tmp_path):
    # The program dies without closing its trace: what it wrote still replays.
    trace = tmp_path / "killed.trace"
    result = launcher("record", "--out", str(trace), "--", sys.executable, str(SESSION), "--virtual", "frame:50", "die")
    assert result.returncode == 128 + signal.SIGKILL
    assert "the program ended without closing its trace" in result.stderr
    replayed = replay(trace, ["frame:50"])
    assert without_times(outcomes(replayed.stdout)) == without_times(outcomes(result.stdout))


def test_the_documented_pair_works_as_written_from_another_folder(tmp_path):
    section = TRACES_DOC.read_text()
    commands = [line for line in section.splitlines() if line.startswith("virtual-device re")][:2]
    assert [shlex.split(c)[1] for c in commands] == ["record", "replay"]
    for command in commands:
        arguments = shlex.split(command)
        result = launcher(*arguments[1:], cwd=tmp_path)
        assert result.returncode == 0, result.stderr
    with np.load(tmp_path / "a.npz") as recorded, np.load(tmp_path / "b.npz") as replayed:
        np.testing.assert_array_equal(replayed["samples"], recorded["samples"])
        np.testing.assert_array_equal(replayed["clipped"], recorded["clipped"])
    # The same command with --virtual kept would load the virtual device below the replay: refused, saying so.
    arguments = shlex.split(commands[1].replace("acquire", "acquire --virtual").replace("b.npz", "c.npz"))
    result = launcher(*arguments[1:], cwd=tmp_path)
    assert result.returncode == 1
    assert "must not load the virtual device itself. Replay it without --virtual" in result.stderr
    assert not (tmp_path / "c.npz").exists()
