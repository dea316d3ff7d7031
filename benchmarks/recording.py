"""`usb-device record` on the chip's time rules, beside bare read_frame loops.

The recorder's own loop (usb_device_cli.record.record_frames, progress bar
included) and two bare loops take turns on one REALISTIC device: read_frame
alone, and read_frame with its .samples taken. Printed: rows per second of
each, the recorder's share of the bare loops', the CPU it adds (the
recording process's and its writer's, per row and as a share of a core),
and the file's size per row against raw 16-bit samples, per compression.
"""

import contextlib
import io
import os
import pathlib
import resource
import statistics
import tempfile
import time

import link_figures
import usb_device
import virtual_device
from usb_device_cli import open_recording, recording_file
from usb_device_cli.record import record_frames
from usb_device_cli.recording import Recording
from usb_device_cli.recording_file import FrameFile
from usb_device_cli.recording_layout import COMPRESSIONS, FrameTimes
from usb_device_cli.stopping import StopRequest

VENDOR, PRODUCT = 0x0403, 0x6018
ROWS = (100, 1000)
FRAMES = {100: 40, 1000: 6}  # about 1 s of link per loop
ROUNDS = 3
TIMEOUT_MS = 1000
IMAGE_SEED = 1
TARGET_SHARE = 0.97


def _cpu_s(who: int) -> float:
    usage = resource.getrusage(who)
    return usage.ru_utime + usage.ru_stime


def _bare(sensor, rows, frames, take_samples):
    cpu, start = _cpu_s(resource.RUSAGE_SELF), time.perf_counter()
    for _ in range(frames):
        frame = sensor.read_frame(rows)
        if take_samples:
            frame.samples  # noqa: B018 - taken as a user's loop takes it
    wall = time.perf_counter() - start
    return {"rows_per_s": rows * frames / wall, "cpu_s": _cpu_s(resource.RUSAGE_SELF) - cpu, "wall_s": wall}


def _recorded(sensor, rows, frames, compression, folder):
    path = os.path.join(folder, f"{compression}-{rows}.h5")
    stop = StopRequest()
    cpu, children = _cpu_s(resource.RUSAGE_SELF), _cpu_s(resource.RUSAGE_CHILDREN)
    try:
        # The progress bar is drawn as in the command, into a buffer.
        with contextlib.redirect_stderr(io.StringIO()):
            with Recording(path, rows, sensor.get_pixel_count(), {}, overwrite=True, compression=compression) as rec:
                # From the first frame to the last handed over: starting the
                # writer and its tail are not the link's time; their CPU is
                # counted below.
                start = time.perf_counter()
                failure = record_frames(sensor, rec, frames, None, stop)
                wall = time.perf_counter() - start
            if failure is not None:
                raise SystemExit(f"benchmark: recording failed: {failure}")
    finally:
        stop.restore()
    return {
        "rows_per_s": rows * frames / wall,
        "cpu_s": _cpu_s(resource.RUSAGE_SELF) - cpu,
        "writer_cpu_s": _cpu_s(resource.RUSAGE_CHILDREN) - children,
        "wall_s": wall,
        "bytes_per_row": os.path.getsize(path) / (rows * frames),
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
    sensor = usb_device.UsbDevice(VENDOR, PRODUCT, TIMEOUT_MS)
    contenders = ["read_frame", "read_frame+samples", *(f"record {name}" for name in COMPRESSIONS)]
    runs = {rows: {name: [] for name in contenders} for rows in ROWS}
    try:
        with tempfile.TemporaryDirectory(prefix="usb-device-bench-") as folder:
            for _ in range(ROUNDS):
                for rows in ROWS:
                    frames = FRAMES[rows]
                    runs[rows]["read_frame"].append(_bare(sensor, rows, frames, take_samples=False))
                    runs[rows]["read_frame+samples"].append(_bare(sensor, rows, frames, take_samples=True))
                    for name in COMPRESSIONS:
                        runs[rows][f"record {name}"].append(_recorded(sensor, rows, frames, name, folder))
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
        sensor.close()
        virtual_device.set_timing(realistic=False)
    results = {"writer_start_cpu_s": start_cpu, "reading": reading}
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
            found.append(
                (
                    share >= TARGET_SHARE,
                    f"n={rows:>6,}: REALISTIC record ({name}) {share:.1%} of bare read_frame's rows/s (>= 97 %)",
                )
            )
    return found


def report(results, out=print):
    out("7. REALISTIC timing: `usb-device record`'s loop (read_frame, .samples, hand-over to the writing")
    out("   process, progress bar) beside bare loops on the same device, taking turns, medians of")
    out(f"   {ROUNDS} rounds. CPU added: the recording process's CPU per row beyond bare read_frame's, and")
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
    out(f"   Reading a gzip recording of {READ_FRAMES} frames of {READ_ROWS} rows: one frame, and one pixel")
    out("   across all frames, by the chunks' width (a band of pixels, as written; a whole frame):")
    for layout, figures in results["reading"].items():
        out(f"     {layout:<13} frame {figures['frame_s'] * 1e3:7.1f} ms   pixel {figures['pixel_s'] * 1e3:8.1f} ms")
    out()
