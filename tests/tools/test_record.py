"""usb-device record: every frame read is on disk, readable, whatever ends the
recording; the output is checked before the device is touched."""

import ctypes
import importlib.metadata
import os
import pathlib
import re
import resource
import signal
import subprocess
import sys
import threading
import time

import h5py
import numpy as np
import pytest

import usb_device
import usb_device_cli
import virtual_device
from documented import BAD_CHUNK, PIXELS
from shell import BIN, plain_env
from usb_device_cli import open_recording, recording_file
from usb_device_cli.recording import Recording, RecordingStopped, read_timed
from usb_device_cli.recording_layout import COMPRESSIONS, FrameTimes
from usb_device_cli.recording_writer import ENDED_UNCLOSED
from virtual_device import Fault

TOOL = str(BIN / "usb-device")


def pattern_frame(rows):
    """The samples of every frame the virtual sensor sends in pattern mode from 0."""
    words = np.asarray(virtual_device.pattern_words(rows * PIXELS), dtype=np.uint16)
    return (words ^ 0x8000).reshape(rows, PIXELS)


class Recorder:
    """`usb-device record --virtual` in a process of its own, its progress watched."""

    def __init__(self, out, *arguments, preexec_fn=None, stdout=subprocess.PIPE):
        command = [TOOL, "record", "--virtual", "--out", str(out), *arguments]
        self.process = subprocess.Popen(
            command,
            env=plain_env(),
            stdout=stdout,
            stderr=subprocess.PIPE,
            text=True,
            preexec_fn=preexec_fn,
        )
        self.progress, self._frames, self.seen = [], 0, threading.Condition()
        self._watcher = threading.Thread(target=self._watch, daemon=True)
        self._watcher.start()

    def _watch(self):
        for chunk in iter(lambda: self.process.stderr.read(1), ""):
            with self.seen:
                self.progress.append(chunk)
                shown = re.findall(r"(\d+)(?:/\d+|frame) \[", "".join(self.progress[-80:]))
                if shown:
                    self._frames = max(self._frames, int(shown[-1]))
                self.seen.notify_all()

    def wait_for_frames(self, count, timeout=120):
        with self.seen:
            assert self.seen.wait_for(lambda: self._frames >= count, timeout), "".join(self.progress)
        return self._frames

    def finish(self, timeout=120):
        stdout = self.process.stdout.read() if self.process.stdout else ""
        self.process.wait(timeout)
        self._watcher.join(timeout)
        for stream in (self.process.stdout, self.process.stderr):
            if stream is not None:
                stream.close()
        return self.process.returncode, stdout, "".join(self.progress)


def wait_until_readable(path, timeout=60):
    """The file once its writer has let go of it (HDF5 locks a file open for writing)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return open_recording(path)
        except (OSError, BlockingIOError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


@pytest.mark.parametrize("compression", COMPRESSIONS)
def test_a_recording_holds_every_sample_and_its_metadata(device, tmp_path, compression):
    device.set_pattern(0)
    out = tmp_path / "run.h5"
    rows, frames = 20, 4
    arguments = ["record", "--rows", str(rows), "--frames", str(frames), "--exposure", "1234"]
    assert usb_device_cli.main([*arguments, "--out", str(out), "--compression", compression]) == 0
    recorded = open_recording(out)
    assert recorded.samples.dtype == np.uint16 and recorded.samples.shape == (frames, rows, PIXELS)
    for samples in recorded.samples:
        np.testing.assert_array_equal(samples, pattern_frame(rows))
    np.testing.assert_array_equal(recorded.clipped, recorded.samples == 65535)
    assert recorded.clipped.any(), "the pattern runs through 65535"
    start, end = recorded.times["start_monotonic_ns"], recorded.times["end_monotonic_ns"]
    assert (start < end).all() and (end[:-1] <= start[1:]).all()
    assert abs(recorded.times["start_utc_ns"][0] / 1e9 - time.time()) < 600
    metadata = recorded.metadata
    assert metadata["exposure_requested"] == 1234 and metadata["exposure_applied"] == 1230
    assert metadata["timer_word"] == device.timer_word, "the exposure applied is the word the device got"
    assert (metadata["vendor_id"], metadata["product_id"]) == (0x0403, 0x6014)
    assert re.fullmatch(r"VD\d+", metadata["serial"])
    assert metadata["pixel_count"] == PIXELS and metadata["rows_per_frame"] == rows
    assert metadata["usb_device_version"] == importlib.metadata.version("usb_device")
    assert (metadata["frames"], metadata["error"], metadata["compression"]) == (frames, "", compression)
    # What a plain HDF5 viewer follows: the NeXus default chain to an NXdata signal and its axes.
    with h5py.File(out, "r") as file:
        assert file.attrs["file_name"] == "run.h5" and file.attrs["HDF5_Version"] == h5py.version.hdf5_version
        entry = file[file.attrs["default"]]
        data = entry[entry.attrs["default"]]
        assert data.attrs["NX_class"] == "NXdata" and data[data.attrs["signal"]].shape == (frames, rows, PIXELS)
        axes = [data[name].shape for name in data.attrs["axes"]]
        assert axes == [(frames,), (rows,), (PIXELS,)] and data["samples"].attrs["units"] == "counts"
        assert entry["start_time"][()] <= entry["end_time"][()]
        detector = entry["instrument/detector"]
        assert (detector["vendor_id"][()], detector["product_id"][()]) == (b"0403", b"6014")
        # Recorded without --virtual: the timer's unit is then the firmware's own.
        assert detector["exposure_applied"][()] == 1230 and detector["exposure_applied"].attrs["units"] == "1"
        assert all(entry[name].attrs["epoch"] for name in recorded.times)


@pytest.mark.parametrize("part", [slice(1, 5, 2), slice(None, None, -2), slice(3, 3), slice(-2, None)])
def test_a_recording_can_be_read_in_parts(device, tmp_path, part):
    out = tmp_path / "run.h5"
    assert usb_device_cli.main(["record", "--rows", "3", "--frames", "5", "--out", str(out)]) == 0
    whole = open_recording(out)
    everything = np.asarray(whole.samples)
    taken = open_recording(out, frames=part)
    np.testing.assert_array_equal(taken.samples, everything[part])
    np.testing.assert_array_equal(taken.times["end_utc_ns"], whole.times["end_utc_ns"][part])
    # The frames are read as indexed, by an int, a slice or more.
    np.testing.assert_array_equal(whole.samples[-1], everything[-1])
    np.testing.assert_array_equal(whole.samples[part, 1:, ::2], everything[part, 1:, ::2])
    assert len(repr(whole).splitlines()) == 1 and "5 frames of 3 rows" in repr(whole)


def _snapshot(folder):
    return {
        str(p): p.read_bytes() if p.is_file() and not p.is_symlink() else p.is_symlink()
        for p in sorted(folder.rglob("*"))
    }


def _touch(path):
    path.write_bytes(b"precious")
    return path


# Each is refused with status 2, one line, and no command reaches the device.
@pytest.mark.parametrize(
    "command, make_path, message",
    [
        ("record", lambda d: d / "missing" / "x.h5", "the folder '{parent}' does not exist"),
        ("record", lambda d: pathlib.Path("/proc/x.h5"), "the folder '/proc' is not writable"),
        ("record", lambda d: (d / "d.h5").mkdir() or d / "d.h5", "'{path}' is a folder"),
        ("record", lambda d: _touch(d / "a.h5"), "'{path}' exists (--overwrite replaces it)"),
        ("record", lambda d: d / "x.npz", "--out must end in .h5 or .hdf5, not 'x.npz'"),
        ("record", lambda d: (d / "f.h5").symlink_to("/dev/full") or d / "f.h5", "'{path}' is not a regular file"),
        ("record", lambda d: (d / "f.h5").symlink_to(d / "nowhere.h5") or d / "f.h5", "'{path}' is not a regular file"),
        ("acquire", lambda d: pathlib.Path("/proc/x.npz"), "the folder '/proc' is not writable"),
        ("acquire", lambda d: (d / "d.npz").mkdir() or d / "d.npz", "'{path}' is a folder"),
        ("acquire", lambda d: d / "missing" / "x.npz", "the folder '{parent}' does not exist"),
        ("acquire", lambda d: _touch(d / "a.npz"), "'{path}' exists (--overwrite replaces it)"),
        ("acquire --plot", lambda d: _touch(d / "p.png"), "--plot: '{path}' exists (--overwrite replaces it)"),
        ("acquire --plot", lambda d: d / "p.gif", "--plot must end in .png or .pdf or .svg, not 'p.gif'"),
    ],
    ids=[
        "record-missing-folder",
        "record-proc",
        "record-folder",
        "record-existing",
        "record-suffix",
        "record-device-file",
        "record-dangling-link",
        "acquire-proc",
        "acquire-folder",
        "acquire-missing-folder",
        "acquire-existing",
        "plot-existing",
        "plot-suffix",
    ],
)
def test_outputs_are_checked_before_the_device_is_touched(device, tmp_path, capsys, command, make_path, message):
    path = make_path(tmp_path)
    before = _snapshot(tmp_path)
    name, *option = command.split()
    # One frame: a recorder that let a path through fails at once, not at the test's time limit.
    frames = ["--frames", "1"] if name == "record" else []
    arguments = [name, "--rows", "10", *frames, option[0] if option else "--out", str(path)]
    assert usb_device_cli.main(arguments) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and message.format(path=path, parent=path.parent) in err, err
    assert device.counters()["opens"] == 0
    assert _snapshot(tmp_path) == before, "nothing made, nothing replaced"


def test_overwrite_replaces_a_recording(device, tmp_path):
    out = _touch(tmp_path / "a.h5")
    assert usb_device_cli.main(["record", "--rows", "2", "--frames", "1", "--out", str(out), "--overwrite"]) == 0
    assert open_recording(out).samples.shape[0] == 1


@pytest.mark.parametrize(
    "fault, nth, arg, kept, message",
    [
        # Commands: three at start-up, the exposure, then one a frame.
        (Fault.BAD_CHUNK_TAG, 7, 0, 2, BAD_CHUNK[1]),
        (Fault.SHORT_DATA, 6, 1000, 1, ""),
        (Fault.UNPLUG, 40, None, None, ""),
    ],
)
def test_a_device_failure_keeps_the_frames_before_it(device, tmp_path, capsys, fault, nth, arg, kept, message):
    device.inject(fault, nth=nth, arg=arg)
    out = tmp_path / "run.h5"
    assert usb_device_cli.main(["record", "--rows", "20", "--frames", "50", "--out", str(out)]) == 1
    err = capsys.readouterr().err
    recorded = open_recording(out)
    frames = recorded.samples.shape[0]
    assert frames == kept if kept is not None else 0 < frames < 50
    assert recorded.metadata["frames"] == frames
    assert recorded.metadata["error"].startswith(message)
    assert f"usb-device record: {recorded.metadata['error']}" in err and "Error:" not in err


@pytest.mark.parametrize("interrupts", [1, 2])
def test_ctrl_c_stops_and_keeps_every_frame_read(tmp_path, interrupts):
    out = tmp_path / "run.h5"
    # 50 rows of 1 ms: a frame takes 50 ms, so a second Ctrl-C meets a read.
    recorder = Recorder(out, "--rows", "50", "--exposure", "1000")
    recorder.wait_for_frames(3)
    for _ in range(interrupts):
        recorder.process.send_signal(signal.SIGINT)
        time.sleep(0.01)
    status, stdout, progress = recorder.finish()
    assert status == 130, progress
    recorded = open_recording(out)
    frames = recorded.samples.shape[0]
    assert frames >= 3 and f"{frames:,} frames of 50 rows in {out}" in stdout
    assert recorded.metadata["error"] == "" and recorded.metadata["frames"] == frames


def _file_size_limit(size):
    return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))


def test_a_full_standard_output_leaves_the_recording_whole(tmp_path):
    out = tmp_path / "run.h5"
    with open("/dev/full", "w") as full:
        recorder = Recorder(out, "--rows", "5", "--frames", "3", stdout=full)
        status, _, progress = recorder.finish()
    assert status == 1 and "No space left on device" in progress
    assert open_recording(out).samples.shape[0] == 3


def test_a_killed_recording_process_leaves_every_frame_it_read(tmp_path):
    out = tmp_path / "run.h5"
    recorder = Recorder(out, "--rows", "20", "--exposure", "1000")
    frames = recorder.wait_for_frames(3)
    recorder.process.kill()
    recorder.finish()
    # The writer, in a session of its own, writes what it was handed and closes the file.
    recorded = wait_until_readable(out)
    assert recorded.samples.shape[0] >= frames
    assert recorded.metadata["error"] == ENDED_UNCLOSED


def test_a_killed_writer_leaves_a_file_that_opens_plainly(device, tmp_path):
    device.set_pattern(0)
    sensor = usb_device.UsbDevice(0x0403, 0x6014, 1000)
    recording = Recording(tmp_path / "run.h5", 2, PIXELS, {})
    for _ in range(3):
        recording.append(*read_timed(sensor, 2))
    assert recording.flush() == 3
    os.kill(recording._writer.pid, signal.SIGKILL)
    # A killed process lingers until it is scheduled; on a busy machine the
    # appends below could all fit its pipe before then.
    recording._writer.wait()
    with pytest.raises(RecordingStopped, match="the writing process ended unexpectedly"):
        for _ in range(100):
            recording.append(*read_timed(sensor, 2))
    recording.close()
    sensor.close()
    with h5py.File(tmp_path / "run.h5", "r") as file:  # a plain open: no SWMR mode, no h5clear
        samples = file["recording/data/samples"][:]
    assert samples.shape[0] == 3
    for frame in samples:
        np.testing.assert_array_equal(frame, pattern_frame(2))


def _resident_kb(pid):
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"^VmRSS:\s+(\d+) kB", status, re.M).group(1))


def _open_files(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def test_memory_and_files_stay_flat_over_thousands_of_frames(device, tmp_path):
    sensor = usb_device.UsbDevice(0x0403, 0x6014, 1000)
    marks = {}
    # A small buffer: pages of a large one come into use as the writer falls behind, which is no leak.
    with Recording(tmp_path / "soak.h5", 10, PIXELS, {}, buffer_bytes=2 << 20) as recording:
        writer = recording._writer.pid
        for frame in range(1, 4001):
            recording.append(*read_timed(sensor, 10))
            if frame in (1000, 4000):
                marks[frame] = [(_resident_kb(p), _open_files(p)) for p in (os.getpid(), writer)]
        assert recording.close() == recording.handed == 4000 - recording.dropped
    sensor.close()
    # AddressSanitizer holds freed memory back (its quarantine) in the processes
    # it runs in: the writer inherits it too.
    sanitized = hasattr(ctypes.CDLL(None), "__asan_poison_memory_region")
    for (rss_early, files_early), (rss_late, files_late) in zip(marks[1000], marks[4000], strict=True):
        assert files_late == files_early
        if not sanitized:
            assert rss_late - rss_early < 8 << 10, marks


def test_the_reader_needs_no_device(tmp_path, device):
    out = tmp_path / "run.h5"
    assert usb_device_cli.main(["record", "--rows", "2", "--frames", "2", "--out", str(out)]) == 0
    code = f"from usb_device_cli import open_recording; print(open_recording({str(out)!r}).samples.shape)"
    result = subprocess.run([sys.executable, "-c", code], env=plain_env(), capture_output=True, text=True)
    assert result.stdout.strip() == f"(2, 2, {PIXELS})", result.stderr


def test_a_reader_follows_a_recording_as_it_grows(tmp_path):
    out = tmp_path / "run.h5"
    recorder = Recorder(out, "--rows", "20", "--exposure", "2000", "--frames", "40")
    recorder.wait_for_frames(1)
    seen = []
    while recorder.process.poll() is None:
        recorded = open_recording(out)  # while the writer has it open
        seen.append(recorded.samples.shape[0])
        assert all(frame.any() for frame in recorded.samples), "only whole frames"
        time.sleep(0.05)
    status, stdout, _ = recorder.finish()
    assert status == 0 and seen == sorted(seen) and len(set(seen)) > 3, seen
    assert open_recording(out).samples.shape[0] == 40


def test_the_writer_reopens_its_file_through_a_rename(tmp_path, monkeypatch):
    """The file is reopened when its metadata cache grows (here at every flush), by its descriptor, not its name."""
    monkeypatch.setattr(recording_file, "METADATA_BOUND_BYTES", 0)
    path, moved = tmp_path / "run.h5", tmp_path / "moved.h5"
    file = recording_file.FrameFile(path, 2, 8, {}, "gzip")
    for index in range(1, 5):
        file.append(np.full((2, 8), index, dtype=np.uint16), FrameTimes(index, index, index, index))
        assert file.flush() == index
        if index == 2:
            path.rename(moved)
            path.write_bytes(b"another program's file")
    assert os.readlink(f"/proc/self/fd/{file.descriptor}") == str(moved)
    file.close("")
    assert path.read_bytes() == b"another program's file"
    samples = open_recording(moved).samples
    assert [int(frame[0, 0]) for frame in samples] == [1, 2, 3, 4]
