"""The loss table: what a slow or full disk, a second program, a signal or a
stalled writer does to a recording. In every row the file opens with a plain
h5py.File(path, "r"), holds only whole frames, and holds exactly the frames
the tool said it did."""

import contextlib
import os
import re
import resource
import signal
import subprocess
import sys
import time

import h5py
import hdf5plugin  # noqa: F401 - reads the Blosc2 rows
import numpy as np
import psutil
import pytest

import usb_device_cli
from test_record import Recorder, wait_until_readable
from usb_device_cli import outputs
from usb_device_cli.recording import OutputExists, Recording
from usb_device_cli.recording_layout import COMPRESSIONS, ENTRY, GAPS, SAMPLES, TIMES

RESULT = re.compile(
    r"^([\d,]+) frames? of (\d+) rows in (.+?)(?:, which was deleted)?(?: \(renamed from .*\))?(?:;.*)?$"
)


def said_frames(stdout):
    """The frames the result line says the file holds."""
    match = RESULT.match(stdout.strip().splitlines()[-1])
    assert match, stdout
    return int(match.group(1).replace(",", ""))


def frames_in(path):
    """The frames a plain read-only open finds, each checked whole: its chunk
    written, its samples not the fill value, its four times set."""
    with h5py.File(path, "r") as file:
        samples = file[SAMPLES]
        counts = {samples.shape[0], *(file[ENTRY][name].shape[0] for name in TIMES)}
        assert len(counts) == 1, f"extents differ: {counts}"
        frames = counts.pop()
        for index in range(frames):
            assert samples.id.get_chunk_info_by_coord((index, 0, 0)).byte_offset is not None
            assert samples[index].any(), f"frame {index} is all zeros"
            assert all(file[ENTRY][name][index] for name in TIMES), f"frame {index} lacks a time"
        written = file[ENTRY].attrs.get("frames")
        assert written is None or written == frames, "the file's own count"
        return frames


def writer_of(recorder):
    """The recording's writing process."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        children = psutil.Process(recorder.process.pid).children()
        if children:
            return children[0]
        time.sleep(0.05)
    raise AssertionError("no writing process")


def _limited(size):
    return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))


@contextlib.contextmanager
def small_disk(folder, megabytes):
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs needs root")
    folder.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={megabytes}m", "tmpfs", str(folder)], check=True)
    try:
        yield folder
    finally:
        subprocess.run(["umount", "-l", str(folder)], check=True)


# Each scenario runs the tool and returns (status, stdout, stderr, the file to check).
def size_limit(tmp_path, compression):
    out = tmp_path / "run.h5"
    recorder = Recorder(
        out, "--rows", "100", "--exposure", "1", "--frames", "300", "--compression", compression,
        preexec_fn=_limited(6 << 20),
    )  # fmt: skip
    return (*recorder.finish(), out)


def full_disk(tmp_path, compression):
    with small_disk(tmp_path / "small", 8) as folder:
        out = folder / "run.h5"
        recorder = Recorder(out, "--rows", "100", "--exposure", "1", "--frames", "300", "--compression", compression)
        status, stdout, stderr = recorder.finish()
        assert out.stat().st_size <= 8 << 20
        frames_in(out)
        copy = tmp_path / "run.h5"
        copy.write_bytes(out.read_bytes())
    return status, stdout, stderr, copy


def writer_stopped(out, *arguments, waiting_s=0.0):
    """A recording under way whose writer was then stopped for `waiting_s`: (the recorder, the writer)."""
    recorder = Recorder(out, *arguments)
    recorder.wait_for_frames(3)
    writer = writer_of(recorder)
    writer.suspend()
    time.sleep(waiting_s)  # frames wait in the buffer
    return recorder, writer


def writer_killed_behind(tmp_path):
    out = tmp_path / "run.h5"
    recorder, writer = writer_stopped(out, "--rows", "100", "--exposure", "1", waiting_s=1)
    writer.kill()
    return (*recorder.finish(), out)


def _gaps_and_starts(path):
    with h5py.File(path, "r") as file:
        return file[ENTRY][GAPS][:], file[ENTRY]["start_monotonic_ns"][:]


def writer_stopped_and_resumed(tmp_path):
    """Every slot held: reading waits for the writer, no frame is lost, and the
    wait is stored as a gap of no frame."""
    out = tmp_path / "run.h5"
    recorder, writer = writer_stopped(out, "--rows", "20", "--exposure", "100", "--buffer", "2")
    with recorder.seen:
        assert recorder.seen.wait_for(lambda: "reading waits for the writer" in "".join(recorder.progress), 60)
    time.sleep(0.5)  # a wait long beside a frame's time
    writer.resume()
    with recorder.seen:
        assert recorder.seen.wait_for(lambda: "so far" in "".join(recorder.progress), 60)
    recorder.process.send_signal(signal.SIGINT)
    status, stdout, stderr = recorder.finish()
    gaps, starts = _gaps_and_starts(out)
    waited = float(re.search(r"reading waited ([\d,.]+) s for the writer \(", stdout).group(1).replace(",", ""))
    assert len(gaps) >= 1 and (gaps[:, 2] == 0).all() and (gaps[:, 3] == 1).all()
    assert round(gaps[:, 1].sum() / 1e9, 2) == waited >= 0.5
    # The wait is in the frames' times too: the sensor stood idle, nothing read was dropped.
    assert np.diff(starts).max() >= gaps[:, 1].max()
    return status, stdout, stderr, out


def stopped_while_reading_waits(tmp_path):
    """Ctrl-C while every slot is held: the wait until then is stored all the same."""
    out = tmp_path / "run.h5"
    recorder, writer = writer_stopped(out, "--rows", "20", "--exposure", "100", "--buffer", "2")
    with recorder.seen:
        assert recorder.seen.wait_for(lambda: "reading waits for the writer" in "".join(recorder.progress), 60)
    time.sleep(0.5)
    recorder.process.send_signal(signal.SIGINT)
    recorder.process.wait(30)
    writer.resume()
    status, stdout, stderr = recorder.finish()
    wait_until_readable(out)
    gaps, _ = _gaps_and_starts(out)
    assert len(gaps) >= 1 and (gaps[:, 2] == 0).all() and gaps[:, 1].sum() >= 0.5e9
    return status, stdout, stderr, out


def writer_stopped_with_room(tmp_path):
    """Slots free: reading goes on while the writer is stopped, and nothing is lost or stored as a gap."""
    out = tmp_path / "run.h5"
    recorder, writer = writer_stopped(out, "--rows", "20", "--exposure", "100", waiting_s=1)
    writer.resume()
    recorder.process.send_signal(signal.SIGINT)
    status, stdout, stderr = recorder.finish()
    gaps, _ = _gaps_and_starts(out)
    assert len(gaps) == 0 and "waited" not in stdout + stderr
    return status, stdout, stderr, out


def ctrl_c_with_the_writer_stopped(tmp_path):
    out = tmp_path / "run.h5"
    recorder, writer = writer_stopped(out, "--rows", "20", "--exposure", "100", waiting_s=0.5)
    recorder.process.send_signal(signal.SIGINT)
    # Without a bound on the wait for the writer, this waited as long as the writer was stopped.
    recorder.process.wait(30)
    writer.resume()
    status, stdout, stderr = recorder.finish()
    wait_until_readable(out)
    return status, stdout, stderr, out


def second_recorder(tmp_path, overwrite):
    out = tmp_path / "run.h5"
    first = Recorder(out, "--rows", "20", "--exposure", "100")
    first.wait_for_frames(2)
    second = Recorder(out, "--rows", "20", "--frames", "2", *(["--overwrite"] if overwrite else []))
    second_status, second_stdout, second_stderr = second.finish()
    if overwrite:
        assert second_status == 0 and said_frames(second_stdout) == frames_in(out) == 2
        status, stdout, stderr = first.finish()
        assert "was deleted" in stderr and "which was deleted" in stdout
        return status, stdout, stderr, None
    assert second_status == 2 and "exists" in second_stderr
    first.process.send_signal(signal.SIGINT)
    return (*first.finish(), out)


def started_together(tmp_path):
    out = tmp_path / "run.h5"
    both = [Recorder(out, "--rows", "20", "--frames", "3") for _ in range(2)]
    results = [recorder.finish() for recorder in both]
    winners = [result for result in results if result[0] == 0]
    losers = [result for result in results if result[0] != 0]
    assert len(winners) == 1 and "exists" in losers[0][2], results
    return (*winners[0], out)


def deleted(tmp_path):
    out = tmp_path / "run.h5"
    recorder = Recorder(out, "--rows", "20", "--exposure", "100")
    recorder.wait_for_frames(3)
    out.unlink()
    status, stdout, stderr = recorder.finish()
    assert "was deleted" in stderr and "which was deleted" in stdout
    return status, stdout, stderr, None


def renamed(tmp_path):
    out, moved = tmp_path / "run.h5", tmp_path / "moved.h5"
    recorder = Recorder(out, "--rows", "20", "--exposure", "100")
    recorder.wait_for_frames(3)
    out.rename(moved)
    with recorder.seen:
        assert recorder.seen.wait_for(lambda: "was renamed to" in "".join(recorder.progress), 60)
    recorder.process.send_signal(signal.SIGINT)
    status, stdout, stderr = recorder.finish()
    assert f"in {moved} (renamed from {out})" in stdout
    return status, stdout, stderr, moved


def ended_by(number):
    def scenario(tmp_path):
        out = tmp_path / "run.h5"
        recorder = Recorder(out, "--rows", "20", "--exposure", "100")
        recorder.wait_for_frames(3)
        recorder.process.send_signal(number)
        status, stdout, stderr = recorder.finish()
        with h5py.File(out, "r") as file:
            assert file[ENTRY].attrs["error"] == "", "closed by the recorder, not left by a dead one"
        return status, stdout, stderr, out

    return scenario


LOSSES = [
    *[(f"size-limit-{c}", lambda p, c=c: size_limit(p, c), 1, "the file size limit") for c in COMPRESSIONS],
    *[(f"full-disk-{c}", lambda p, c=c: full_disk(p, c), 1, "is full") for c in COMPRESSIONS],
    ("writer-killed-behind", writer_killed_behind, 1, "the writing process ended unexpectedly"),
    ("writer-stopped-resumed", writer_stopped_and_resumed, 130, "reading waits for the writer"),
    ("writer-stopped-with-room", writer_stopped_with_room, 130, ""),
    ("ctrl-c-while-reading-waits", stopped_while_reading_waits, 130, "reading waits for the writer"),
    ("ctrl-c-writer-stopped", ctrl_c_with_the_writer_stopped, 130, ""),
    ("second-recorder", lambda p: second_recorder(p, False), 130, ""),
    ("second-recorder-overwrite", lambda p: second_recorder(p, True), 1, "was deleted"),
    ("started-together", started_together, 0, ""),
    ("deleted", deleted, 1, "was deleted during the recording"),
    ("renamed", renamed, 130, "was renamed to"),
    ("sigterm", ended_by(signal.SIGTERM), 128 + signal.SIGTERM, ""),
    ("sighup", ended_by(signal.SIGHUP), 128 + signal.SIGHUP, ""),
]


@pytest.mark.parametrize("scenario, status, message", [row[1:] for row in LOSSES], ids=[row[0] for row in LOSSES])
def test_the_file_holds_what_the_tool_said(tmp_path, scenario, status, message):
    got_status, stdout, stderr, path = scenario(tmp_path)
    assert got_status == status, stderr
    assert message in stderr
    if "Error:" in stderr or "Stopped:" in stderr:
        raise AssertionError(f"a class name shown to the user: {stderr}")
    if path is not None:
        said = said_frames(stdout)
        held = frames_in(path)
        if "still writing" in stdout:
            assert held >= said, "the frames said are in the file, the rest came after"
        else:
            assert held == said


def _planted(kind, folder, path):
    if kind == "file":
        path.write_bytes(b"precious")
    elif kind == "dangling-link":
        path.symlink_to(folder / "elsewhere.h5")
    else:
        outside = folder / "outside.h5"
        outside.write_bytes(b"precious")
        path.symlink_to(outside)


# What another program puts at the path after it was checked; --frames 1
# makes a recorder that follows or truncates fail at once.
@pytest.mark.parametrize("kind", ["file", "dangling-link", "link-to-a-file"])
def test_a_path_taken_after_the_check_is_refused_and_left_alone(device, tmp_path, monkeypatch, kind):
    out = tmp_path / "run.h5"
    checked = outputs.check_output

    def check_then_plant(path, *arguments):
        checked(path, *arguments)
        _planted(kind, tmp_path, out)

    monkeypatch.setattr("usb_device_cli.recording.check_output", check_then_plant)
    with pytest.raises(OutputExists, match="exists: a recording never replaces a file it did not make"):
        Recording(out, 1, 8, {})
    if kind == "file":
        assert out.read_bytes() == b"precious"
    else:
        assert out.is_symlink() and not (tmp_path / "elsewhere.h5").exists()
        assert kind == "dangling-link" or (tmp_path / "outside.h5").read_bytes() == b"precious"
    expected = {"run.h5", "outside.h5"} if kind == "link-to-a-file" else {"run.h5"}
    assert {p.name for p in tmp_path.iterdir()} == expected
    assert usb_device_cli.main(["record", "--rows", "1", "--frames", "1", "--out", str(out)]) == 2


def test_a_missing_plugin_is_said_before_the_device_is_touched(device, tmp_path, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "hdf5plugin", None)  # import hdf5plugin raises ImportError
    out = tmp_path / "run.h5"
    arguments = ["record", "--rows", "1", "--frames", "1", "--compression", "blosc2-lz4", "--out", str(out)]
    assert usb_device_cli.main(arguments) == 2
    assert "pip install 'usb_device[blosc2]'" in capsys.readouterr().err
    assert device.counters()["opens"] == 0 and not out.exists()


@pytest.mark.parametrize("overwrite", [False, True])
def test_acquire_failing_before_its_first_row_writes_nothing(device, tmp_path, overwrite):
    from virtual_device import Fault

    out = tmp_path / "good.npz"
    if overwrite:
        np.savez(out, samples=np.ones((2, 3)))
    before = out.read_bytes() if overwrite else None
    device.inject(Fault.UNPLUG, nth=4)  # three commands at start-up, the exposure, then the first read
    arguments = ["acquire", "--rows", "10", "--out", str(out), *(["--overwrite"] if overwrite else [])]
    assert usb_device_cli.main(arguments) == 1
    assert (out.read_bytes() if out.exists() else None) == before
    assert [p.name for p in tmp_path.iterdir()] == (["good.npz"] if overwrite else [])


def test_a_frame_without_its_samples_is_never_read_as_whole(tmp_path):
    """As a writer putting a frame's times before its samples, killed between the two, would leave it."""
    path = tmp_path / "run.h5"
    with h5py.File(path, "w") as file:
        samples = file.create_dataset(SAMPLES, shape=(2, 1, 4), maxshape=(None, 1, 4), chunks=(1, 1, 4), dtype="u2")
        samples[0] = 7
        for name in TIMES:
            file[ENTRY].create_dataset(name, data=[1, 2])
        file[ENTRY].attrs["layout_version"] = 1
    recorded = usb_device_cli.open_recording(path)
    assert recorded.samples.shape[0] == 1 and (recorded.samples == 7).all()
