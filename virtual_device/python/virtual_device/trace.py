"""virtual-device record and replay: a program's USB traffic into a trace file, and a trace back to a program.

`record` runs a command with a layer below libftdi that passes every libusb
call on and writes each transfer to the trace; `replay` runs a command against
a libusb that answers from the trace, and shows where the command's requests
part from the recording. virtual_device/TRACES.md describes the format and
the rules.
"""

import argparse
import contextlib
import ctypes
import datetime
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
from collections.abc import Iterator
from typing import Any

import virtual_device

FOLDER = os.path.dirname(os.path.abspath(__file__))
RECORDER = os.path.join(FOLDER, "libvirtual_usb_record.so")
REPLAYER = os.path.join(FOLDER, "libvirtual_usb_replay.so")
COMMANDS = ("record", "replay")
# replay's exit status when the command's requests part from the recording.
DIFFERENCE = 3
_DESCRIPTION_ROOM = 1 << 16
_DATA_SHOWN = 16  # bytes of a request shown, around its first difference


class TraceError(Exception):
    """A trace that cannot be read, or a recording that could not be made."""


def register(commands: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    """Adds the record and replay subcommands to the launcher's parser."""
    record_parser = commands.add_parser(
        "record",
        help="run a command and record its USB traffic to a trace file",
        usage="virtual-device record --out TRACE [--keep-bytes N] -- COMMAND [ARGUMENT...]",
        description="Run COMMAND with a layer below libftdi that passes every libusb call on (to the real libusb, "
        "or to the virtual device) and writes each control and bulk transfer, with its timing, status, "
        "lengths and data, to TRACE.",
    )
    record_parser.add_argument("--out", required=True, type=pathlib.Path, help="the trace file to write (new)")
    record_parser.add_argument(
        "--keep-bytes",
        type=int,
        metavar="N",
        help="keep only the first N bytes of each bulk IN transfer (their lengths are kept): a smaller trace "
        "that shows timing and lengths, but replays zeros after those bytes",
    )
    record_parser.add_argument("program", nargs=argparse.REMAINDER, help=argparse.SUPPRESS)
    replay_parser = commands.add_parser(
        "replay",
        help="run a command against a device that answers from a trace",
        usage="virtual-device replay TRACE [--speed FACTOR | --as-fast-as-possible] -- COMMAND [ARGUMENT...]",
        description="Run COMMAND against a libusb that answers every request from TRACE: the same bytes, in the "
        "same transfers, at the recorded times. Shows the first request that differs from the recording "
        f"(exit status {DIFFERENCE}).",
    )
    replay_parser.add_argument("trace", type=pathlib.Path, help="a trace written by `virtual-device record`")
    _pace_options(replay_parser)
    replay_parser.add_argument("program", nargs=argparse.REMAINDER, help=argparse.SUPPRESS)


def _pace_options(parser: argparse.ArgumentParser) -> None:
    pace = parser.add_mutually_exclusive_group()
    pace.add_argument("--speed", type=float, default=1.0, help="recorded time runs this many times faster (default 1)")
    pace.add_argument("--as-fast-as-possible", action="store_true", help="answer each request without waiting")


def main(args: argparse.Namespace) -> int:
    """Runs the record or replay subcommand the launcher parsed."""
    command = args.program
    # Options between TRACE and "--" reach here with the command: argparse
    # hands everything after the first positional to the command.
    if args.command == "replay" and "--" in command and command[:1] != ["--"]:
        pace = argparse.ArgumentParser(prog="virtual-device replay TRACE")
        _pace_options(pace)
        pace.parse_args(command[: command.index("--")], namespace=args)
        command = command[command.index("--") :]
    command = command[1:] if command[:1] == ["--"] else command
    try:
        if not command:
            raise TraceError(f"no command given: virtual-device {args.command} ... -- COMMAND [ARGUMENT...]")
        if args.command == "record":
            return record(args.out, command, args.keep_bytes)
        if not args.as_fast_as_possible and args.speed <= 0:
            raise TraceError("--speed must be above 0 (or use --as-fast-as-possible)")
        return replay(args.trace, command, 0.0 if args.as_fast_as_possible else args.speed)
    except TraceError as error:
        print(f"virtual-device {args.command}: {error}", file=sys.stderr)
        return 2


def describe(path: pathlib.Path) -> dict[str, Any]:
    """A trace's description (devices, requests, the recorder's figures). Raises TraceError for a bad trace."""
    library = ctypes.CDLL(REPLAYER)
    library.vd_replay_describe.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
    room = _DESCRIPTION_ROOM
    while True:
        text = ctypes.create_string_buffer(room)
        length = library.vd_replay_describe(os.fsencode(path), text, room)
        if length < 0:
            raise TraceError(text.value.decode(errors="replace"))
        if length < room:
            description: dict[str, Any] = json.loads(text.value)
            return description
        room = length + 1  # a long command line: read it again into room enough


def _seal(path: pathlib.Path) -> str | None:
    """Closes a trace its program left open; returns what was missing, or None if nothing was."""
    library = ctypes.CDLL(RECORDER)
    library.vd_record_seal.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
    text = ctypes.create_string_buffer(4096)
    result = library.vd_record_seal(os.fsencode(path), text, len(text))
    if result < 0:
        raise TraceError(text.value.decode(errors="replace"))
    return text.value.decode(errors="replace") if result > 0 else None


def _preload(layer: str) -> dict[str, str]:
    """This environment with `layer` preloaded before the virtual device (when that is preloaded too),
    after anything else preloaded (a sanitizer runtime must stay first)."""
    env = dict(os.environ)
    entries = [e for e in env.get("LD_PRELOAD", "").replace(":", " ").split() if e != layer]
    device = os.path.realpath(virtual_device.LIBRARY)
    at = next((i for i, e in enumerate(entries) if os.path.realpath(e) == device), len(entries))
    entries.insert(at, layer)
    env["LD_PRELOAD"] = " ".join(entries)
    return env


@contextlib.contextmanager
def _terminal_signals_to_child() -> Iterator[None]:
    """Ctrl-C reaches the command, which decides what it means; this process waits for it."""
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


def _run(command: list[str], env: dict[str, str]) -> int:
    with _terminal_signals_to_child():
        try:
            return subprocess.run(command, env=env).returncode
        except OSError as error:
            raise TraceError(f"cannot run {command[0]}: {error.strerror}") from None


def _exit_status(code: int) -> int:
    return 128 - code if code < 0 else code


def _ended(code: int) -> str:
    return f"was killed by signal {-code}" if code < 0 else f"exited with status {code}"


def record(out: pathlib.Path, command: list[str], keep_bytes: int | None) -> int:
    if out.exists():
        raise TraceError(f"{out} exists: remove it or choose another name")
    if keep_bytes is not None and keep_bytes < 0:
        raise TraceError("--keep-bytes must be 0 or more")
    if not os.path.exists(RECORDER):
        raise TraceError(f"recorder not found: {RECORDER}")
    folder = out.resolve().parent
    if not folder.is_dir():
        raise TraceError(f"no such folder: {folder}")
    with tempfile.TemporaryDirectory(prefix=".record-", dir=folder) as staging:
        env = _preload(RECORDER)
        env["VIRTUAL_DEVICE_RECORD_DIR"] = staging
        if keep_bytes is not None:
            env["VIRTUAL_DEVICE_RECORD_KEEP_BYTES"] = str(keep_bytes)
        code = _run(command, env)
        # One trace per process that used libusb, named by its start: the first is TRACE.
        traces = sorted(pathlib.Path(staging).glob("*.trace"), key=lambda p: int(p.name.split("-")[0]))
        if not traces:
            print(
                f"virtual-device record: {command[0]} {_ended(code)} without a libusb call: nothing was recorded "
                "(does it ignore LD_PRELOAD, or load libusb by a path of its own?)",
                file=sys.stderr,
            )
            return _exit_status(code) or 1
        names = [out] + [out.with_name(f"{out.stem}-{n}{out.suffix}") for n in range(2, len(traces) + 1)]
        for trace, name in zip(traces, names, strict=True):
            missing = _seal(trace)
            os.replace(trace, name)
            if missing is not None:
                print(
                    f"virtual-device record: {name}: the program ended without closing its trace "
                    f"({missing}); it keeps everything up to its last 100 ms",
                    file=sys.stderr,
                )
            print(f"virtual-device record: {_summary(name)}", file=sys.stderr)
        if len(traces) > 1:
            print(
                f"virtual-device record: {len(traces)} processes used libusb; {out} is the first's, "
                f"{', '.join(str(n) for n in names[1:])} the others'",
                file=sys.stderr,
            )
    return _exit_status(code)


def _summary(path: pathlib.Path) -> str:
    d = describe(path)
    f = d["figures"]
    size = path.stat().st_size
    text = (
        f"{path}: {d['requests']} requests and {d['in_transfers']} IN transfers "
        f"({d['in_bytes'] / 1e6:.2f} MB) in {d['duration_ns'] / 1e9:.2f} s, {size / 1e6:.2f} MB on disk"
    )
    if f.get("transfers"):
        text += (
            f"; the recorder took {f['overhead_ns'] / f['transfers'] / 1e3:.1f} us a transfer on the program's "
            f"threads (each call: half under {f['median_overhead_ns'] / 1e3:.2g} us, 99 % under "
            f"{f['p99_overhead_ns'] / 1e3:.2g} us, at most {f['largest_overhead_ns'] / 1e3:.0f} us), and its writer "
            f"{f['writer_cpu_ns'] / max(f['duration_ns'], 1):.1%} of a core"
        )
        if f.get("writer_wait_ns"):
            text += f"; the program waited {f['writer_wait_ns'] / 1e6:.1f} ms for the disk"
    return text


def replay(path: pathlib.Path, command: list[str], speed: float) -> int:
    if not path.exists():
        raise TraceError(f"no such trace: {path}")
    description = describe(path)
    when = datetime.datetime.fromtimestamp(description["wall_clock_ns"] / 1e9).isoformat(" ", "seconds")
    recorded = " ".join(description["command"].split("\0"))
    pace = (
        "as fast as possible" if speed == 0 else "at the recorded speed" if speed == 1 else f"{speed:g} times as fast"
    )
    print(
        f"virtual-device replay: {path}, recorded {when} from `{recorded}` on {description['library']}: "
        f"{description['requests']} requests, {pace}",
        file=sys.stderr,
    )
    if description["keep_bytes"] >= 0:
        print(
            f"virtual-device replay: this trace kept only the first {description['keep_bytes']} bytes of each "
            "bulk IN transfer: the rest replays as zeros",
            file=sys.stderr,
        )
    with tempfile.TemporaryDirectory(prefix="virtual-device-replay-") as folder:
        report_path = pathlib.Path(folder) / "report.json"
        env = _preload(REPLAYER)
        env.update(
            VIRTUAL_DEVICE_REPLAY=str(path.resolve()),
            VIRTUAL_DEVICE_REPLAY_SPEED=repr(speed),
            VIRTUAL_DEVICE_REPLAY_REPORT=str(report_path),
        )
        code = _run(command, env)
        report = json.loads(report_path.read_text()) if report_path.exists() else None
    if report is None:
        print(f"virtual-device replay: {command[0]} {_ended(code)} without a libusb call", file=sys.stderr)
        return _exit_status(code) or 1
    if not report["finished"]:
        print(f"virtual-device replay: {command[0]} {_ended(code)} before the replay could finish", file=sys.stderr)
    for note in _notes(report):
        print(f"virtual-device replay: note: {note}", file=sys.stderr)
    if report["difference"] is not None:
        print(format_difference(report), file=sys.stderr)
        return DIFFERENCE
    print(
        f"virtual-device replay: all {report['recorded_requests']} recorded requests matched; "
        f"{report['deliveries']} recorded IN transfers served",
        file=sys.stderr,
    )
    return _exit_status(code)


def _notes(report: dict[str, Any]) -> list[str]:
    notes = []
    if report["splits"]:
        notes.append(f"{report['splits']} recorded IN transfers were served in parts, to smaller transfers")
    if report["unrecorded_timeouts"]:
        notes.append(f"{report['unrecorded_timeouts']} IN transfers ran out of time where the recording went on")
    if report["idle_answers"]:
        notes.append(
            f"{report['idle_answers']} IN transfers got the device's idle answer, where the recording "
            "had nothing for them"
        )
    if report["beyond_recording"]:
        notes.append(f"{report['beyond_recording']} IN transfers were answered after the recorded data ended")
    if report["unrecorded_calls"]:
        notes.append(f"calls the recording never made, answered as success: {', '.join(report['unrecorded_calls'])}")
    return notes


def _request_rows(request: dict[str, Any] | None, missing: str) -> list[tuple[str, str]]:
    if request is None:
        return [("request", missing)]
    sent = bytes.fromhex(request["sent"])
    device = request["device"]
    where = (
        f"bus {device['bus']} address {device['address']} ({device['vendor']:04x}:{device['product']:04x})"
        if device
        else "unknown"
    )
    if request["kind"] == "control":
        direction = "IN" if request["endpoint"] else "OUT"
        kind = f"control {direction}"
        setup = sent[:8].hex(" ") if len(sent) >= 8 else sent.hex(" ")
        rows = [("request", kind), ("setup", setup)]
        data = sent[8:]
    else:
        direction = "IN" if request["endpoint"] & 0x80 else "OUT"
        rows = [("request", f"{request['kind']} {direction} endpoint 0x{request['endpoint']:02x}")]
        data = sent
    rows += [
        ("device", where),
        ("at", f"{request['at_ns'] / 1e6:.3f} ms"),
        ("length", str(request["length"])),
        ("data", data.hex()),  # cut to a window by format_difference
    ]
    return rows


def format_difference(report: dict[str, Any]) -> str:
    """The first request where the program and the recording part, side by side."""
    difference = report["difference"]
    recorded, program = difference["recorded"], difference["program"]
    index, total = difference["index"], report["recorded_requests"]
    if program is None:
        headline = f"the program ended before request {index + 1} of the {total} recorded"
    elif recorded is None:
        headline = f"the program made request {index + 1}, beyond the {total} recorded"
    else:
        headline = f"the program's request {index + 1} (of {total} recorded) differs from the recording"
    left = dict(_request_rows(recorded, "(the recording ends here)"))
    right = dict(_request_rows(program, "(the program made no more requests)"))
    shown_from = 0
    if recorded is not None and program is not None:
        a, b = bytes.fromhex(recorded["sent"]), bytes.fromhex(program["sent"])
        first = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), None)
        if first is None and len(a) != len(b):
            first = min(len(a), len(b))
        if first is not None:
            setup = 8 if recorded["kind"] == "control" else 0
            where = f"setup byte {first}" if first < setup else f"byte {first - setup}"
            left["first difference"] = f"{where}: " + (f"0x{a[first]:02x}" if first < len(a) else "(none)")
            right["first difference"] = f"{where}: " + (f"0x{b[first]:02x}" if first < len(b) else "(none)")
            shown_from = max(0, first - setup - 4)
    for side in (left, right):
        if "data" in side:
            data = bytes.fromhex(side["data"])
            shown = data[shown_from : shown_from + _DATA_SHOWN].hex(" ")
            more = " ..." if len(data) > shown_from + _DATA_SHOWN else ""
            side["data"] = ("... " if shown_from else "") + shown + more
    labels = list(dict.fromkeys([*left, *right]))
    width = max(len("recorded"), *(len(left.get(label, "")) for label in labels)) + 2
    lines = [f"virtual-device replay: {headline}:", f"  {'':18}{'recorded':{width}}the program"]
    lines += [f"  {label:18}{left.get(label, ''):{width}}{right.get(label, '')}" for label in labels]
    lines.append(
        f"  The {index} requests before it matched. From there the replay answered as an unplugged device, "
        "so the program stopped at its first USB call after it."
    )
    return "\n".join(lines)
