"""Speed and memory of usb_device beside a pure-Python driver and the transport floor.

Run by scripts/benchmark, which builds the floor and preloads the virtual
device. Everything is measured side by side in one run and printed with the
project's targets marked PASS or FAIL; the figures also go to
build/benchmarks/results.json. Nothing here fails on a figure.
"""

import argparse
import datetime
import gc
import json
import os
import pathlib
import platform
import re
import resource
import statistics
import subprocess
import sys
import time

import virtual_device

virtual_device.ensure_loaded()
# The pure-Python driver binds libftdi1 through the tests' ctypes binding.
sys.path.insert(1, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "support"))

import numpy as np  # noqa: E402

import back_in_step  # noqa: E402
import engine  # noqa: E402
import facility  # noqa: E402
import link_figures  # noqa: E402
import recording  # noqa: E402
import usb_device  # noqa: E402
import view  # noqa: E402
import view_sharing  # noqa: E402
from python_driver import PythonDriver  # noqa: E402
from transport_floor import TransportFloor  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "benchmarks"
VENDOR = 0x0403
PRODUCTS = {"module": 0x6014, "driver": 0x6015, "floor": 0x6016}
CONTENDERS = tuple(PRODUCTS)
REALISTIC_PRODUCT = 0x6017
PIXELS, ROW_BYTES = link_figures.PIXELS, link_figures.ROW_BYTES
ROWS = (1, 10, 100, 1000, 10000)
PEAK_ROWS = (1000, 10000)
REALISTIC_ROWS = (100, 1000, 10000)
TIMEOUT_MS = 1000
IMAGE_SEED = 1

MIN_REPS, MAX_REPS = 5, 300
PROBED_REPS = 20
REALISTIC_REPS = {100: 20, 1000: 8, 10000: 3}


# -- memory probes ---------------------------------------------------------


def status_kb(field):
    with open("/proc/self/status") as status:
        return int(re.search(rf"^{field}:\s+(\d+) kB", status.read(), re.M).group(1))


def reset_peak_mark():
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def peak_mark_resets():
    """True if writing 5 to clear_refs brings VmHWM back down to VmRSS here."""
    try:
        touched = np.ones(8 << 20)  # 64 MiB, every page written
        del touched
        reset_peak_mark()
        return status_kb("VmHWM") - status_kb("VmRSS") < 16 << 10
    except OSError:
        return False


# -- contenders ------------------------------------------------------------
# One call: read a frame and take what a user gets from it; everything is
# dropped on return, so freeing the frame counts too, as in a read loop.


def arrays_call(reader, rows):
    link_figures.arrays(reader.read_frame(rows))


def floor_call(floor, rows):
    floor.read_frame(rows)


CALLS = {"module": arrays_call, "driver": arrays_call, "floor": floor_call}


def timed_call(call, handle, rows):
    start = time.perf_counter()
    call(handle, rows)
    return time.perf_counter() - start


def probed_call(call, handle, rows, track_peak):
    """(minor faults, peak RSS added in bytes or None) of one call."""
    if track_peak:
        reset_peak_mark()
        rss_kb = status_kb("VmRSS")
    faults = minor_faults()
    call(handle, rows)
    faults = minor_faults() - faults
    added = (status_kb("VmHWM") - rss_kb) * 1024 if track_peak else None
    return faults, added


def open_contenders(floor_library):
    virtual_device.reset()
    virtual_device.set_timing(False)
    devices = {name: virtual_device.plug(VENDOR, product) for name, product in PRODUCTS.items()}
    handles = {
        "module": usb_device.UsbDevice(VENDOR, PRODUCTS["module"], TIMEOUT_MS),
        "driver": PythonDriver(VENDOR, PRODUCTS["driver"], TIMEOUT_MS),
        "floor": TransportFloor(floor_library, VENDOR, PRODUCTS["floor"], TIMEOUT_MS),
    }
    pixels = handles["module"].get_pixel_count()
    if pixels != PIXELS:
        raise SystemExit(f"the module reads rows of {pixels} pixels, the benchmark's contenders {PIXELS}")
    return devices, handles


def check_same_frames(devices, handles):
    """The three read the same image identically, or the comparison means nothing."""
    for device in devices.values():
        device.set_image(seed=7)
    rows = 3
    module = handles["module"].read_frame(rows)
    driver = handles["driver"].read_frame(rows)
    floor = np.frombuffer(handles["floor"].read_frame(rows), dtype="<u2").reshape(rows, PIXELS) ^ 0x8000
    same = (
        np.array_equal(module.samples, driver.samples)
        and np.array_equal(module.clipped, driver.clipped)
        and np.array_equal(module.samples, floor)
        and driver.samples.dtype == module.samples.dtype
        and driver.clipped.dtype == module.clipped.dtype
    )
    if not same:
        raise SystemExit("benchmark: the contenders read different frames from the same image")
    for device in devices.values():
        device.set_image(seed=IMAGE_SEED)


def fast_run(handles, budget, track_peak):
    results = {}
    for rows in ROWS:
        gc.collect()
        # A first call per contender maps its buffers; the timed ones are the steady state.
        started = time.perf_counter()
        for name in CONTENDERS:
            CALLS[name](handles[name], rows)
        round_seconds = time.perf_counter() - started
        reps = max(MIN_REPS, min(MAX_REPS, int(budget / max(round_seconds, 1e-9))))
        # Timed rounds and probed rounds are apart: reading /proc between
        # calls would evict the caches a steady read loop keeps warm.
        timed = {name: [] for name in CONTENDERS}
        probed = {name: [] for name in CONTENDERS}
        # The collector would otherwise run at random points inside timed calls.
        gc.disable()
        try:
            for _ in range(reps):
                for name in CONTENDERS:
                    timed[name].append(timed_call(CALLS[name], handles[name], rows))
            for _ in range(min(reps, PROBED_REPS)):
                for name in CONTENDERS:
                    probed[name].append(probed_call(CALLS[name], handles[name], rows, track_peak))
        finally:
            gc.enable()
        results[rows] = {"reps": reps}
        for name in CONTENDERS:
            median = statistics.median(timed[name])
            faults, added = zip(*probed[name], strict=True)
            results[rows][name] = {
                "median_s": median,
                "rows_per_s": rows / median,
                "mb_per_s": rows * ROW_BYTES / median / 1e6,
                "minor_faults_per_call": statistics.median(faults),
                "peak_rss_added_bytes": statistics.median(added) if track_peak else None,
            }
        speed = {name: results[rows][name]["rows_per_s"] for name in CONTENDERS}
        results[rows]["module_over_driver"] = speed["module"] / speed["driver"]
        results[rows]["module_over_floor"] = speed["module"] / speed["floor"]
        results[rows]["floor_over_driver"] = speed["floor"] / speed["driver"]
    return results


# -- peak memory inside read_frame, one fresh process per frame size -------


def peak_child(rows):
    virtual_device.reset()
    virtual_device.set_timing(False)
    virtual_device.plug(VENDOR, PRODUCTS["module"]).set_image(seed=IMAGE_SEED)
    device = usb_device.UsbDevice(VENDOR, PRODUCTS["module"], TIMEOUT_MS)
    # The virtual device builds its noise table on its first frame: that is
    # the device's memory, not the host's. One row (8 KiB) stays below the
    # 128 KiB from which frame memory is recycled, so it leaves none behind.
    device.read_frame(1)
    gc.collect()
    reset_peak_mark()
    rss_kb = status_kb("VmRSS")
    faults = minor_faults()
    frame = device.read_frame(rows)
    hwm_kb = status_kb("VmHWM")
    faults = minor_faults() - faults
    del frame
    device.close()
    print(
        json.dumps(
            {
                "vmrss_before_kb": rss_kb,
                "vmhwm_kb": hwm_kb,
                "minor_faults": faults,
                "bytes_per_pixel": (hwm_kb - rss_kb) * 1024 / (rows * PIXELS),
            }
        )
    )


def child_results(flag, rows_list):
    """{rows: the JSON a child run of this script with flag and rows printed last}."""
    results = {}
    for rows in rows_list:
        child = subprocess.run([sys.executable, __file__, flag, str(rows)], capture_output=True, text=True, check=True)
        results[rows] = json.loads(child.stdout.strip().splitlines()[-1])
    return results


def peak_memory():
    return child_results("--peak-child", PEAK_ROWS)


# -- REALISTIC timing: the module on the chip's time rules -----------------


def realistic_run(budget):
    """The module on a device that keeps the FT232H's time rules (latency
    timer, packets, 1 KiB buffer, rows at the link rate)."""
    # A device of its own: one that has just streamed in FAST timing would
    # still owe its backlog at the paced rate.
    virtual_device.set_timing(realistic=True)
    device = virtual_device.plug(VENDOR, REALISTIC_PRODUCT)
    device.set_image(seed=IMAGE_SEED)
    sensor = usb_device.UsbDevice(VENDOR, REALISTIC_PRODUCT, TIMEOUT_MS)
    try:
        round_trip = link_figures.round_trip_s(sensor)
        results = {
            "round_trip_s": round_trip,
            "one_row_frames_per_s": link_figures.one_row_frames_per_s(sensor),
        }
        planned, skipped = 0.0, []
        for rows in REALISTIC_ROWS:
            cost = REALISTIC_REPS[rows] * link_figures.link_bytes(rows) / link_figures.LINK_RATE
            if rows != REALISTIC_ROWS[0] and planned + cost > budget:
                skipped.append(rows)
                continue
            planned += cost
            results[rows] = link_figures.frame_throughput(sensor, rows, REALISTIC_REPS[rows], round_trip)
        results["skipped_rows"] = skipped

        device.inject(virtual_device.Fault.NO_ANSWER)
        results["waiting"] = link_figures.cpu_while_waiting(lambda: sensor.set_timer(link_figures.UNCHANGED_TIMER))
        return results
    finally:
        sensor.close()
        virtual_device.set_timing(realistic=False)


# -- report ----------------------------------------------------------------


def machine_facts():
    model = "unknown"
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as thp:
            huge_pages = thp.read().strip()
    except OSError:
        huge_pages = "unknown"
    return {
        "cpu": model,
        "cores": os.cpu_count(),
        "usable_cores": len(os.sched_getaffinity(0)),
        "kernel": f"{platform.system()} {platform.release()}",
        "python": platform.python_version(),
        "numpy": np.__version__,
        "module": usb_device.__file__,
        "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "load_average": os.getloadavg(),
        "transparent_hugepages": huge_pages,
    }


def verdict(ok):
    return "PASS" if ok else "FAIL"


def targets(fast, peaks, realistic):
    found = []
    for rows in ROWS:
        entry = fast[rows]
        if entry["floor_over_driver"] >= 3:
            found.append(
                (
                    entry["module_over_driver"] >= 3,
                    f"n={rows:>6,}: module/driver {entry['module_over_driver']:.2f} (>= 3)",
                )
            )
        else:
            found.append(
                (
                    entry["module_over_floor"] >= 0.8,
                    f"n={rows:>6,}: floor/driver {entry['floor_over_driver']:.2f} < 3, so module/floor "
                    f"{entry['module_over_floor']:.2f} (>= 0.8)",
                )
            )
    module_1000 = fast[1000]["module"]
    found.append((module_1000["mb_per_s"] >= 400, f"n= 1,000: module {module_1000['mb_per_s']:,.0f} MB/s (>= 400)"))
    per_row = fast[10000]["module"]["rows_per_s"] / module_1000["rows_per_s"]
    found.append(
        (
            per_row >= 1,
            f"n=10,000: module rows/s {fast[10000]['module']['rows_per_s']:,.0f} vs "
            f"{module_1000['rows_per_s']:,.0f} at n=1,000, ratio {per_row:.2f} (>= 1)",
        )
    )
    for rows in ROWS:
        entry = fast[rows]
        found.append(
            (
                entry["module_over_driver"] >= 1.5,
                f"n={rows:>6,}: module/driver {entry['module_over_driver']:.2f} (>= 1.5)",
            )
        )
        if rows >= 100:
            found.append(
                (
                    entry["module_over_floor"] >= 0.5,
                    f"n={rows:>6,}: module/floor {entry['module_over_floor']:.2f} (>= 0.5)",
                )
            )
        faults = entry["module"]["minor_faults_per_call"]
        found.append((faults == 0, f"n={rows:>6,}: module {faults:,.0f} minor page faults per call (0)"))
    for rows, peak in peaks.items():
        found.append(
            (
                peak["bytes_per_pixel"] <= 2.2,
                f"n={rows:>6,}: peak inside read_frame {peak['bytes_per_pixel']:.2f} bytes/pixel (<= 2.2)",
            )
        )
    found.append(
        (
            realistic["round_trip_s"] <= 3e-3,
            f"REALISTIC: command round trip {realistic['round_trip_s'] * 1e3:.2f} ms (<= 3 ms)",
        )
    )
    found.append(
        (
            realistic["one_row_frames_per_s"] >= 250,
            f"REALISTIC: read_frame(1) {realistic['one_row_frames_per_s']:,.0f} per second (>= 250)",
        )
    )
    for rows in REALISTIC_ROWS:
        if rows in realistic:
            share = realistic[rows]["of_link_and_round_trip"]
            found.append(
                (share >= 0.97, f"n={rows:>6,}: REALISTIC {share:.1%} of the link rate with one round trip (>= 97 %)")
            )
    waiting = realistic["waiting"]["cpu_over_wall"]
    found.append((waiting <= 0.05, f"REALISTIC: CPU while waiting {waiting:.1%} of the wall time (<= 5 %)"))
    return found


def print_report(facts, fast, track_peak, peaks, realistic, sections, found, json_path):
    out = print
    out("usb_device benchmark: the module, a pure-Python driver and the transport floor on the virtual device")
    out(
        f"machine: {facts['cpu']}, {facts['cores']} cores ({facts['usable_cores']} usable), {facts['kernel']}, "
        f"Python {facts['python']}, NumPy {facts['numpy']}"
    )
    out(f"module: {facts['module']}")
    out(
        f"date: {facts['date']}   load average: {', '.join(f'{v:.2f}' for v in facts['load_average'])}   "
        f"transparent huge pages: {facts['transparent_hugepages']}"
    )
    out("These figures come from one noisy shared machine: trust the ratios measured side by side in this run,")
    out("not absolute figures compared across runs or machines.")
    out()
    out("1. FAST timing, image mode. One call = read_frame(n), take .samples and .clipped, drop them")
    out("   (floor: read the frame's pixel bytes into its one reused buffer). Contenders alternate")
    out("   module, driver, floor, ...; figures are medians of per-call times. MB = 10^6 bytes of")
    out(f"   pixel data ({ROW_BYTES:,} bytes a row).")
    out()
    out(
        f"  {'rows':>6} {'reps':>4} | {'module rows/s':>13} {'MB/s':>7} | {'driver rows/s':>13} {'MB/s':>7} | "
        f"{'floor rows/s':>12} {'MB/s':>7} | {'mod/drv':>7} {'mod/floor':>9} {'floor/drv':>9}"
    )
    for rows in ROWS:
        entry = fast[rows]
        cells = " | ".join(
            f"{entry[name]['rows_per_s']:>{13 if name != 'floor' else 12},.0f} {entry[name]['mb_per_s']:>7,.0f}"
            for name in CONTENDERS
        )
        out(
            f"  {rows:>6,} {entry['reps']:>4} | {cells} | {entry['module_over_driver']:>7.2f} "
            f"{entry['module_over_floor']:>9.2f} {entry['floor_over_driver']:>9.2f}"
        )
    out()
    out(f"2. Memory per call (medians over up to {PROBED_REPS} more alternating calls, after the timed ones):")
    out("   minor page faults (ru_minflt), and peak RSS added (VmHWM after the call minus VmRSS before")
    out("   it, the peak mark reset before each call).")
    out("   A module call includes the .samples and .clipped arrays; memory still resident from earlier")
    out("   calls (recycled frame buffers, the allocator's heap) is not counted again.")
    if not track_peak:
        out("   The peak mark does not reset on this kernel (/proc/self/clear_refs): peak RSS not measured.")
    out()
    out(f"  {'rows':>6} | {'minor faults/call':^26} | {'peak RSS added/call, MB':^26} | {'module, per':>11}")
    out(
        f"  {'':>6} | {'module':>8} {'driver':>8} {'floor':>8} | {'module':>8} {'driver':>8} {'floor':>8} | "
        f"{'pixel, bytes':>11}"
    )
    for rows in ROWS:
        entry = fast[rows]
        faults = " ".join(f"{entry[name]['minor_faults_per_call']:>8,.0f}" for name in CONTENDERS)
        if track_peak:
            added = " ".join(f"{entry[name]['peak_rss_added_bytes'] / 1e6:>8.2f}" for name in CONTENDERS)
            per_pixel = f"{entry['module']['peak_rss_added_bytes'] / (rows * PIXELS):>11.2f}"
        else:
            added, per_pixel = f"{'n/a':>26}", f"{'n/a':>11}"
        out(f"  {rows:>6,} | {faults} | {added} | {per_pixel}")
    out()
    out("3. Peak memory inside read_frame, module, one fresh process per n (no recycled frame memory):")
    out(f"   (VmHWM after one read_frame(n) - VmRSS before it) / (n x {PIXELS}). Frames of n <= 100 are not")
    out("   measured: they are served from memory the allocator already holds and round to whole pages,")
    out("   so the figure would mean nothing.")
    if peaks:
        for rows, peak in peaks.items():
            out(
                f"  n={rows:>6,}: {peak['bytes_per_pixel']:.2f} bytes/pixel  "
                f"(VmRSS before {peak['vmrss_before_kb']:,} kB, VmHWM {peak['vmhwm_kb']:,} kB, "
                f"{peak['minor_faults']:,} minor faults)"
            )
    else:
        out("   not measured: the peak mark does not reset on this kernel.")
    out()
    out("4. REALISTIC timing: the FT232H's time rules (latency timer 1 ms as the module sets it, 510-byte")
    out(f"   packets, 1 KiB buffer, link at {link_figures.LINK_RATE:,.0f} bytes/s), module only.")
    out(
        f"   Command round trip (median of set_timer calls): {realistic['round_trip_s'] * 1e3:.2f} ms;"
        f" read_frame(1) with its arrays: {realistic['one_row_frames_per_s']:,.0f} per second."
    )
    link_rate = f"{link_figures.LINK_RATE:g}"
    out(f"   Share of the link: pixel bytes per second / {link_rate}, and the rate / (n / (one round trip + the")
    out(f"   device's bytes / {link_rate})), the best any host can do with one command per frame.")
    out()
    out(
        f"  {'rows':>6} {'reps':>4} | {'rows/s':>8} {'MB/s':>6} | {'of link':>8} {'of link + round trip':>20} | "
        f"{'CPU/wall':>8}"
    )
    for rows in REALISTIC_ROWS:
        if rows not in realistic:
            continue
        entry = realistic[rows]
        out(
            f"  {rows:>6,} {entry['reps']:>4} | {entry['rows_per_s']:>8,.0f} {entry['mb_per_s']:>6,.1f} | "
            f"{entry['of_link']:>8.1%} {entry['of_link_and_round_trip']:>20.1%} | {entry['cpu_over_wall']:>8.1%}"
        )
    if realistic["skipped_rows"]:
        out(f"   not run (would not fit the time budget): n = {realistic['skipped_rows']}")
    waiting = realistic["waiting"]
    out(
        f"   Waiting: a command with no answer, {waiting['wall_s']:.2f} s to its deadline, used "
        f"{waiting['cpu_over_wall']:.1%} of a core."
    )
    out()
    for section in sections:
        section(out)
    out("Targets")
    for ok, text in found:
        out(f"  {verdict(ok)}  {text}")
    out()
    out(f"figures written to {json_path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument(
        "--budget",
        type=float,
        default=2.0,
        help="seconds of timed calls per n in FAST timing (default 2; at least 5 rounds)",
    )
    parser.add_argument(
        "--realistic-budget",
        type=float,
        default=10.0,
        help="seconds of paced transfer the REALISTIC run may take (default 10)",
    )
    parser.add_argument("--floor-library", type=pathlib.Path, default=BUILD / "libtransport_floor.so")
    parser.add_argument("--json", type=pathlib.Path, default=BUILD / "results.json")
    parser.add_argument("--peak-child", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--first-frames-child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.peak_child is not None:
        peak_child(args.peak_child)
        return
    if args.first_frames_child is not None:
        back_in_step.first_frames_child(args.first_frames_child)
        return

    facts = machine_facts()
    track_peak = peak_mark_resets()
    devices, handles = open_contenders(args.floor_library)
    try:
        check_same_frames(devices, handles)
        fast = fast_run(handles, args.budget, track_peak)
    finally:
        handles["module"].close()
        handles["driver"].close()
        handles["floor"].close()
    realistic = realistic_run(args.realistic_budget)
    settle = back_in_step.recovery()
    firsts = child_results("--first-frames-child", REALISTIC_ROWS)
    busy = back_in_step.busy_host()
    recorded = recording.run()
    live = view.measure()
    shared = view_sharing.measure()
    served = facility.measure()
    streamed = engine.run()
    peaks = peak_memory() if track_peak else {}
    found = (
        targets(fast, peaks, realistic)
        + back_in_step.targets(firsts, busy)
        + recording.targets(recorded)
        + view.targets(live)
        + view_sharing.targets(shared)
        + facility.targets(served)
        + engine.targets(streamed)
    )
    # Sections after the module's own figures, each printing itself.
    sections = [
        lambda out: back_in_step.report(out, settle, firsts, busy),
        lambda out: recording.report(recorded, out),
        lambda out: view.print_report(live, out),
        lambda out: view_sharing.report(shared, out),
        lambda out: facility.report(served, out),
        lambda out: engine.report(streamed, out),
    ]

    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(
        json.dumps(
            {
                "machine": facts,
                "fast": fast,
                "peak_rss_tracked": track_peak,
                "peak_inside_read_frame": peaks,
                "realistic": realistic,
                "back_in_step": settle,
                "first_frames": firsts,
                "busy_host": busy,
                "recording": recorded,
                "view": live,
                "view_sharing": shared,
                "serve": served,
                "engine": {str(key): value for key, value in streamed.items()},
                "targets": [{"pass": ok, "target": text} for ok, text in found],
            },
            indent=2,
        )
        + "\n"
    )
    print_report(facts, fast, track_peak, peaks, realistic, sections, found, args.json)


if __name__ == "__main__":
    main()
