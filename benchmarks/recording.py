"""`usb-device record` on the chip's time rules, beside bare read_frame loops.

The recorder's own loop (usb_device_cli.record.record_frames on the
streaming engine, progress bar included) and two bare loops take turns on
one REALISTIC device: read_frame alone, and read_frame with its .samples
taken. Printed: rows per second of each, the recorder's share of the bare
loops', the CPU it adds (the recording process's, engine thread included,
and its writer's, per row and as a share of a core), and the file's size
per row against raw 16-bit samples, per compression. Then a recording whose
writer is stopped for STALL_S: the frames it holds against those read, its
gaps, and the time between frames against the round trip.
"""

import contextlib
import io
import os
import pathlib
import resource
import signal
import statistics
import tempfile
import threading
import time

import h5py
import numpy as np

import link_figures
import usb_device
import usb_device_engine
import virtual_device
from usb_device_cli import open_recording, recording_file
from usb_device_cli.record import record_frames
from usb_device_cli.recording import DEFAULT_BUFFER_BYTES, Recording, SharedSlots
from usb_device_cli.recording_file import FrameFile
from usb_device_cli.recording_layout import COMPRESSIONS, ENTRY, GAPS, FrameTimes
from usb_device_cli.stopping import StopRequest

VENDOR, PRODUCT = 0x0403, 0x6018
ROWS = (100, 1000)
FRAMES = {100: 40, 1000: 6}  # about 1 s of link per loop
ROUNDS = 3
TIMEOUT_MS = 1000
IMAGE_SEED = 1
TARGET_SHARE = 0.995
TARGET_CPU_US_PER_ROW = 3.0  # the recording process's, beyond bare read_frame's
STALL_ROWS, STALL_S, STALL_AFTER_S, STALL_FRAMES = 100, 3.0, 0.5, 250  # about 5 s of link


def _cpu_s(who: int) -> float:
    usage = resource.getrusage(who)
    return usage.ru_utime + usage.ru_stime


def _bare(rows, frames, take_samples):
    # Opened for the loop alone: the engine takes the device for the recordings.
    sensor = usb_device.UsbDevice(VENDOR, PRODUCT, TIMEOUT_MS)
    try:
        sensor.set_timer(1)
        cpu, start = _cpu_s(resource.RUSAGE_SELF), time.perf_counter()
        for _ in range(frames):
            frame = sensor.read_frame(rows)
            if take_samples:
                frame.samples  # noqa: B018 - taken as a user's loop takes it
        wall = time.perf_counter() - start
    finally:
        sensor.close()
    return {"rows_per_s": rows * frames / wall, "cpu_s": _cpu_s(resource.RUSAGE_SELF) - cpu, "wall_s": wall}


def _record(rows, frames, path, compression, during=None):
    """record_frames on an engine of the default buffer: (seconds from the
    first frame to the last handed over, this process's CPU seconds then, the
    failure, the engine's statistics). Making the ring (mapped in full) and
    starting the writer are once per recording, not per row."""
    stop = StopRequest()
    engine = usb_device_engine.Engine(
        VENDOR, PRODUCT, TIMEOUT_MS, rows=rows, exposure=1, buffer_bytes=DEFAULT_BUFFER_BYTES
    )
    try:
        # The progress bar is drawn as in the command, into a buffer.
        with contextlib.redirect_stderr(io.StringIO()):
            ring = SharedSlots(engine.memory_fd(), engine.slot_bytes, engine.slots)
            with Recording(path, rows, engine.pixels, {}, True, compression, ring=ring) as rec:
                if during is not None:
                    during(rec)
                # From the first frame to the last handed over: starting the
                # writer and its tail are not the link's time; their CPU is
                # counted by the caller.
                cpu, start = _cpu_s(resource.RUSAGE_SELF), time.perf_counter()
                failure = record_frames(engine, rec, frames, None, stop)
                wall, cpu = time.perf_counter() - start, _cpu_s(resource.RUSAGE_SELF) - cpu
        return wall, cpu, failure, engine.statistics()
    finally:
        engine.close()
        stop.restore()


def _recorded(rows, frames, compression, folder):
    path = os.path.join(folder, f"{compression}-{rows}.h5")
    children = _cpu_s(resource.RUSAGE_CHILDREN)
    wall, cpu, failure, _ = _record(rows, frames, path, compression)
    if failure is not None:
        raise SystemExit(f"benchmark: recording failed: {failure}")
    return {
        "rows_per_s": rows * frames / wall,
        "cpu_s": cpu,
        "writer_cpu_s": _cpu_s(resource.RUSAGE_CHILDREN) - children,
        "wall_s": wall,
        "bytes_per_row": os.path.getsize(path) / (rows * frames),
    }


def _gap_count(path):
    with h5py.File(path, "r") as file:
        return int(file[ENTRY][GAPS].shape[0])


def _stalled_writer(folder):
    """A recording of STALL_FRAMES frames whose writer is stopped for STALL_S
    after STALL_AFTER_S: what the file holds and how long the sensor stood idle."""
    path = os.path.join(folder, "stalled.h5")

    def stall_later(rec):
        def stall():
            time.sleep(STALL_AFTER_S)
            os.kill(rec._writer.pid, signal.SIGSTOP)
            time.sleep(STALL_S)
            os.kill(rec._writer.pid, signal.SIGCONT)

        threading.Thread(target=stall, daemon=True).start()

    _, _, failure, engine_figures = _record(STALL_ROWS, STALL_FRAMES, path, "gzip", during=stall_later)
    recorded = open_recording(path)
    starts = np.asarray(recorded.times["start_monotonic_ns"], dtype=np.int64)
    ends = np.asarray(recorded.times["end_monotonic_ns"], dtype=np.int64)
    idle = (starts[1:] - ends[:-1]) / 1e9
    periods = np.diff(starts) / 1e9
    return {
        "longest_period_s": float(periods.max()),
        "median_period_s": float(np.median(periods)),
        "failure": str(failure or ""),
        "frames_held": int(recorded.samples.shape[0]),
        "gaps": _gap_count(path),
        "overruns": engine_figures["overruns"],
        "longest_idle_s": float(idle.max()),
        "median_idle_s": float(np.median(idle)),
        "longest_between_frames_s": engine_figures["longest_between_frames_ns"] / 1e9,
    }


def _writer_start_cpu_s(pixels, folder):
    """The writer's CPU for a recording of no frames: starting Python, h5py and the file."""
    children = _cpu_s(resource.RUSAGE_CHILDREN)
    with Recording(os.path.join(folder, "empty.h5"), 1, pixels, {}, overwrite=True):
        pass
    return _cpu_s(resource.RUSAGE_CHILDREN) - children


def _writing_cpu_us_per_row(sensor, rows, compression, folder):
    """The writer's work per row alone, in this process: compressing, writing, flushing each frame."""
    samples = sensor.read_frame(rows).samples
    times = FrameTimes(1, 2, 1, 2)
    path = pathlib.Path(folder, f"alone-{compression}-{rows}.h5")
    path.unlink(missing_ok=True)
    file = FrameFile(path, rows, samples.shape[1], {}, compression)
    frames = max(1, 2000 // rows)
    try:
        cpu = time.process_time()
        for _ in range(frames):
            file.append(samples, times)
            file.flush()
        return (time.process_time() - cpu) / (rows * frames) * 1e6
    finally:
        file.close()


READ_FRAMES, READ_ROWS = 300, 100


def _reading_s(sensor, folder, band_pixels):
    """Seconds to read one frame, and one pixel across READ_FRAMES frames of
    READ_ROWS rows (gzip), from chunks `band_pixels` wide at most."""
    samples = sensor.read_frame(READ_ROWS).samples
    path = pathlib.Path(folder, f"read-{band_pixels}.h5")
    path.unlink(missing_ok=True)
    default, recording_file.BAND_PIXELS = recording_file.BAND_PIXELS, band_pixels
    try:
        file = FrameFile(path, READ_ROWS, samples.shape[1], {}, "gzip")
    finally:
        recording_file.BAND_PIXELS = default
    for index in range(READ_FRAMES):
        file.append(samples, FrameTimes(index + 1, index + 2, index + 1, index + 2))
    file.close()
    recorded = open_recording(path)
    start = time.perf_counter()
    for index in range(0, READ_FRAMES, READ_FRAMES // 10):
        recorded.samples[index]
    frame_s = (time.perf_counter() - start) / 10
    start = time.perf_counter()
    recorded.samples[:, :, samples.shape[1] // 2]
    return {"frame_s": frame_s, "pixel_s": time.perf_counter() - start}


def _median(runs, key):
    return statistics.median(run[key] for run in runs)


def run():
    """Figures per row count: bare loops, and the recorder per compression."""
    virtual_device.set_timing(realistic=True)
    device = virtual_device.plug(VENDOR, PRODUCT)
    device.set_image(seed=IMAGE_SEED)
    contenders = ["read_frame", "read_frame+samples", *(f"record {name}" for name in COMPRESSIONS)]
    runs = {rows: {name: [] for name in contenders} for rows in ROWS}
    sensor = None
    try:
        with tempfile.TemporaryDirectory(prefix="usb-device-bench-") as folder:
            for _ in range(ROUNDS):
                for rows in ROWS:
                    frames = FRAMES[rows]
                    runs[rows]["read_frame"].append(_bare(rows, frames, take_samples=False))
                    runs[rows]["read_frame+samples"].append(_bare(rows, frames, take_samples=True))
                    for name in COMPRESSIONS:
                        runs[rows][f"record {name}"].append(_recorded(rows, frames, name, folder))
            stalled = _stalled_writer(folder)
            sensor = usb_device.UsbDevice(VENDOR, PRODUCT, TIMEOUT_MS)
            start_cpu = statistics.median(_writer_start_cpu_s(sensor.get_pixel_count(), folder) for _ in range(3))
            reading = {
                "bands": _reading_s(sensor, folder, recording_file.BAND_PIXELS),
                "whole frames": _reading_s(sensor, folder, sensor.get_pixel_count()),
            }
            alone = {
                rows: {name: _writing_cpu_us_per_row(sensor, rows, name, folder) for name in COMPRESSIONS}
                for rows in ROWS
            }
    finally:
        if sensor is not None:
            sensor.close()
        virtual_device.set_timing(realistic=False)
    results = {"writer_start_cpu_s": start_cpu, "reading": reading, "stalled": stalled}
    for rows in ROWS:
        bare = _median(runs[rows]["read_frame"], "rows_per_s")
        with_samples = _median(runs[rows]["read_frame+samples"], "rows_per_s")
        entry = {
            "read_frame_rows_per_s": bare,
            "read_frame_samples_rows_per_s": with_samples,
            "writing_alone_cpu_us_per_row": alone[rows],
        }
        bare_cpu_per_row = _median(runs[rows]["read_frame"], "cpu_s") / (rows * FRAMES[rows])
        for name in COMPRESSIONS:
            recorded = runs[rows][f"record {name}"]
            rate = _median(recorded, "rows_per_s")
            own = _median(recorded, "cpu_s") / (rows * FRAMES[rows])
            writer = (_median(recorded, "writer_cpu_s") - start_cpu) / (rows * FRAMES[rows])
            entry[name] = {
                "rows_per_s": rate,
                "of_read_frame": rate / bare,
                "of_read_frame_samples": rate / with_samples,
                "added_cpu_us_per_row": (own - bare_cpu_per_row) * 1e6,
                "writer_cpu_us_per_row": writer * 1e6,
                "added_cores_at_link_rate": (own - bare_cpu_per_row + writer)
                * link_figures.LINK_RATE
                / link_figures.ROW_BYTES,
                "of_raw_size": _median(recorded, "bytes_per_row") / link_figures.ROW_BYTES,
            }
        results[rows] = entry
    return results


def targets(results):
    found = []
    for rows in ROWS:
        entry = results[rows]
        for name in COMPRESSIONS:
            share = entry[name]["of_read_frame"]
            cpu = entry[name]["added_cpu_us_per_row"]
            found.append(
                (
                    share >= TARGET_SHARE,
                    f"n={rows:>6,}: REALISTIC record ({name}) {share:.1%} of bare read_frame's rows/s"
                    f" (>= {TARGET_SHARE:.1%})",
                )
            )
            found.append(
                (
                    cpu <= TARGET_CPU_US_PER_ROW,
                    f"n={rows:>6,}: REALISTIC record ({name}) reading side {cpu:.1f} us of CPU a row beyond"
                    f" read_frame's (<= {TARGET_CPU_US_PER_ROW:.0f})",
                )
            )
    stalled = results["stalled"]
    whole = not stalled["failure"] and stalled["frames_held"] == STALL_FRAMES and stalled["gaps"] == 0
    found.append(
        (
            whole,
            f"record, writer stopped {STALL_S:.0f} s, default buffer, {STALL_ROWS}-row frames:"
            f" {stalled['frames_held']} of {STALL_FRAMES} frames held, {stalled['gaps']} gaps (all, none)",
        )
    )
    found.append(
        (
            stalled["longest_period_s"] < STALL_S / 10,
            f"record, writer stopped {STALL_S:.0f} s: frames {stalled['longest_period_s'] * 1e3:.1f} ms apart at"
            f" most, {stalled['median_period_s'] * 1e3:.1f} ms median (< {STALL_S / 10 * 1e3:.0f} ms: never the"
            " stop's length)",
        )
    )
    return found


def report(results, out=print):
    out("7. REALISTIC timing: `usb-device record`'s loop (the engine reading, frames handed to the writing")
    out("   process by their slot, progress bar) beside bare loops on the same device, taking turns, medians")
    out(f"   of {ROUNDS} rounds. CPU added: the recording process's CPU per row (engine thread and virtual")
    out("   device included, as in the bare loop) beyond bare read_frame's, and")
    out(
        "   the writer's (less its start, "
        f"{results['writer_start_cpu_s']:.2f} s of CPU once per recording); cores: both at the link"
    )
    out("   rate (4,876 rows/s). Size: file bytes per row over raw 16-bit (8,204 bytes), on the virtual")
    out("   sensor's image.")
    out()
    out(
        f"  {'rows':>6} {'loop':<20} | {'rows/s':>7} {'of bare':>8} {'of +samples':>11} | "
        f"{'CPU us/row':>10} {'writer':>7} {'cores':>6} | {'size':>6}"
    )
    for rows in ROWS:
        entry = results[rows]
        out(
            f"  {rows:>6,} {'read_frame':<20} | {entry['read_frame_rows_per_s']:>7,.0f} {'':>8} {'':>11} |"
            f" {'':>10} {'':>7} {'':>6} |"
        )
        out(
            f"  {rows:>6,} {'read_frame+samples':<20} | {entry['read_frame_samples_rows_per_s']:>7,.0f} "
            f"{entry['read_frame_samples_rows_per_s'] / entry['read_frame_rows_per_s']:>8.1%} {'':>11} |"
            f" {'':>10} {'':>7} {'':>6} |"
        )
        for name in COMPRESSIONS:
            figures = entry[name]
            label = f"record {name}"
            out(
                f"  {rows:>6,} {label:<20} | {figures['rows_per_s']:>7,.0f} {figures['of_read_frame']:>8.1%} "
                f"{figures['of_read_frame_samples']:>11.1%} | {figures['added_cpu_us_per_row']:>10.1f} "
                f"{figures['writer_cpu_us_per_row']:>7.1f} {figures['added_cores_at_link_rate']:>6.2f} | "
                f"{figures['of_raw_size']:>6.1%}"
            )
    out()
    out("   The writer's work alone per compression (compress, write, flush each frame), CPU us per row,")
    out("   and the share of a core it takes at the link rate:")
    for rows in ROWS:
        alone = results[rows]["writing_alone_cpu_us_per_row"]
        out(
            f"  {rows:>6,} "
            + "  ".join(
                f"{name} {us:6.1f} ({us * 1e-6 * link_figures.LINK_RATE / link_figures.ROW_BYTES:.0%})"
                for name, us in alone.items()
            )
        )
    out()
    stalled = results["stalled"]
    out(f"   The writer stopped (SIGSTOP) {STALL_S:.0f} s into a recording of {STALL_FRAMES} frames of {STALL_ROWS}")
    out(f"   rows, the default buffer: {stalled['frames_held']} frames in the file, {stalled['gaps']} gaps,")
    out(f"   {stalled['overruns']} overruns; the sensor idle between frames (one's last byte to the next's")
    out(
        f"   start) {stalled['median_idle_s'] * 1e3:.2f} ms median, {stalled['longest_idle_s'] * 1e3:.2f} ms at most;"
        f" last byte to the next command written"
    )
    out(
        f"   {stalled['longest_between_frames_s'] * 1e3:.2f} ms at most; frames' starts"
        f" {stalled['median_period_s'] * 1e3:.1f} ms apart, {stalled['longest_period_s'] * 1e3:.1f} ms at most."
    )
    out()
    out(f"   Reading a gzip recording of {READ_FRAMES} frames of {READ_ROWS} rows: one frame, and one pixel")
    out("   across all frames, by the chunks' width (a band of pixels, as written; a whole frame):")
    for layout, figures in results["reading"].items():
        out(f"     {layout:<13} frame {figures['frame_s'] * 1e3:7.1f} ms   pixel {figures['pixel_s'] * 1e3:8.1f} ms")
    out()
