"""The streaming engine (usb_device_engine) on the chip's time rules, beside bare read_frame.

Taking turns on one REALISTIC device: a bare read_frame loop, and the engine
with one lossless Python reader that takes and releases every frame. Printed:
rows per second of each and the engine's share; the reading side's CPU per
row (the engine's thread alone, and the Python reader's); the time from a
frame's last byte to the next one's first byte beside the round trip of a
command (written to answered); and a 3 s stop of the reader with the default
buffer at 100-row frames: frames lost, overruns, and the longest time the
sensor stood idle between frames.
"""

import resource
import statistics
import time

import usb_device
import usb_device_engine
import virtual_device

# The recorder's section's row counts, frames, rounds and image, so the two compare.
from recording import FRAMES, IMAGE_SEED, ROUNDS, ROWS, TIMEOUT_MS

VENDOR, PRODUCT = 0x0403, 0x601A
# The sensor's row period follows the exposure; at this one the link, not the
# sensor, sets the pace (8,204 bytes a row at 40 MB/s take 205 us).
EXPOSURE = 100
TARGET_SHARE = 0.995
TARGET_CPU_US_PER_ROW = 3.0
# The engine writes the next command once the last byte is in: between two
# frames there is the round trip and no more than this of the host's own.
TARGET_HOST_BETWEEN_US = 100
STOP_S = 3.0
STOP_ROWS = 100


def _cpu_s() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def _bare(rows, frames):
    sensor = usb_device.UsbDevice(VENDOR, PRODUCT, TIMEOUT_MS)
    try:
        sensor.set_timer(EXPOSURE)
        cpu, start = _cpu_s(), time.perf_counter()
        for _ in range(frames):
            sensor.read_frame(rows)
        wall = time.perf_counter() - start
        return {"rows_per_s": rows * frames / wall, "cpu_us_per_row": (_cpu_s() - cpu) * 1e6 / (rows * frames)}
    finally:
        sensor.close()


def _engine(rows, frames, stop_after=None):
    """The engine's figures over `frames` frames; with stop_after, the reader
    sleeps STOP_S after taking that many."""
    with usb_device_engine.Engine(VENDOR, PRODUCT, TIMEOUT_MS, rows=rows, exposure=EXPOSURE) as engine:
        reader = engine.reader()
        taken, events = [], []
        cpu = _cpu_s()
        engine.start()
        while len(taken) < frames:
            item = reader.next(10)
            if item is None:
                raise SystemExit("benchmark: the engine stopped early")
            if isinstance(item, usb_device_engine.StreamEvent):
                events.append(item.kind)
                continue
            taken.append((item.number, item.command_monotonic_ns, item.first_byte_monotonic_ns, item.end_monotonic_ns))
            item.release()
            if len(taken) == stop_after:
                time.sleep(STOP_S)
        engine.pause()
        cpu = _cpu_s() - cpu
        figures = engine.statistics()
    wall_ns = taken[-1][3] - taken[0][1]
    round_trips = [first_byte - command for _, command, first_byte, _ in taken]
    betweens = [after[2] - before[3] for before, after in zip(taken, taken[1:], strict=False)]
    host_betweens = [after[1] - before[3] for before, after in zip(taken, taken[1:], strict=False)]
    engine_cpu_ns = figures["cpu_ns"]
    return {
        "rows_per_s": rows * len(taken) / (wall_ns / 1e9),
        "engine_cpu_us_per_row": engine_cpu_ns / 1e3 / figures["rows"],
        "reader_cpu_us_per_row": max(0.0, cpu * 1e9 - engine_cpu_ns) / 1e3 / (rows * len(taken)),
        "round_trip_us": statistics.median(round_trips) / 1e3,
        "between_us": statistics.median(betweens) / 1e3,
        "host_between_us": statistics.median(host_betweens) / 1e3,
        "longest_between_us": max(betweens) / 1e3,
        "lost": taken[-1][0] - taken[0][0] + 1 - len(taken),
        "overruns": figures["overruns"],
        "events": events,
    }


def run():
    virtual_device.set_timing(realistic=True)
    device = virtual_device.plug(VENDOR, PRODUCT)
    device.set_image(seed=IMAGE_SEED)
    runs = {rows: {"bare": [], "engine": []} for rows in ROWS}
    try:
        for _ in range(ROUNDS):
            for rows in ROWS:
                runs[rows]["bare"].append(_bare(rows, FRAMES[rows]))
                runs[rows]["engine"].append(_engine(rows, FRAMES[rows]))
        frames_in_stop = int(STOP_S * 1.5 * 4876 / STOP_ROWS)  # the stop, and as long again after it
        stopped = _engine(STOP_ROWS, 20 + frames_in_stop, stop_after=20)
    finally:
        virtual_device.set_timing(realistic=False)
    results = {"stop": stopped}
    for rows in ROWS:
        engine_runs = runs[rows]["engine"]
        entry = {key: statistics.median(run[key] for run in engine_runs) for key in engine_runs[0] if key != "events"}
        entry["read_frame_rows_per_s"] = statistics.median(run["rows_per_s"] for run in runs[rows]["bare"])
        entry["of_read_frame"] = entry["rows_per_s"] / entry["read_frame_rows_per_s"]
        # The virtual chip runs inside the reading thread's libusb calls, in
        # both loops alike: the engine's own cost is what it adds.
        bare_cpu = statistics.median(run["cpu_us_per_row"] for run in runs[rows]["bare"])
        entry["read_frame_cpu_us_per_row"] = bare_cpu
        entry["added_cpu_us_per_row"] = entry["engine_cpu_us_per_row"] + entry["reader_cpu_us_per_row"] - bare_cpu
        results[rows] = entry
    return results


def targets(results):
    found = []
    for rows in ROWS:
        entry = results[rows]
        found.append(
            (
                entry["of_read_frame"] >= TARGET_SHARE,
                f"n={rows:>6,}: REALISTIC engine {entry['of_read_frame']:.1%} of bare read_frame's rows/s (>= 99.5 %)",
            )
        )
        added = entry["added_cpu_us_per_row"]
        found.append(
            (
                added <= TARGET_CPU_US_PER_ROW,
                f"n={rows:>6,}: engine and reader add {added:.2f} us of CPU a row to bare read_frame's (<= 3)",
            )
        )
        host = entry["host_between_us"]
        found.append(
            (
                host <= TARGET_HOST_BETWEEN_US,
                f"n={rows:>6,}: engine's last byte to next command {host:.0f} us (<= {TARGET_HOST_BETWEEN_US})",
            )
        )
    stop = results["stop"]
    idle_beyond = stop["longest_between_us"] - stop["round_trip_us"]
    found.append(
        (
            stop["lost"] == 0 and stop["overruns"] == 0 and idle_beyond <= 1000 * TARGET_HOST_BETWEEN_US / 100,
            f"reader stopped {STOP_S:.0f} s at {STOP_ROWS}-row frames: {stop['lost']} frames lost, "
            f"{stop['overruns']} overruns, sensor idle {idle_beyond / 1000:.2f} ms beyond the round trip "
            "(0, 0, <= 1 ms)",
        )
    )
    return found


def report(results, out=print):
    out("9. REALISTIC timing: the streaming engine (usb_device_engine) with one lossless Python reader,")
    out(f"   beside bare read_frame loops on the same device, taking turns, medians of {ROUNDS} rounds.")
    out("   CPU a row: bare read_frame's; the engine's reading thread and the Python reader's (taking and")
    out("   releasing each frame); what the two add to bare read_frame's (the virtual chip runs in the")
    out("   reading thread's libusb calls, in both loops alike).")
    out("   Between frames: last byte of one to first byte of the next (the round trip included),")
    out("   and to the next command written (the host's own share).")
    out()
    out(
        f"  {'rows':>6} | {'bare rows/s':>11} {'engine':>7} {'share':>6} | {'CPU us/row bare':>15} {'engine':>7} "
        f"{'reader':>7} {'added':>6} | {'round trip us':>13} {'between':>8} {'host':>6}"
    )
    for rows in ROWS:
        entry = results[rows]
        out(
            f"  {rows:>6,} | {entry['read_frame_rows_per_s']:>11,.0f} {entry['rows_per_s']:>7,.0f} "
            f"{entry['of_read_frame']:>6.1%} | {entry['read_frame_cpu_us_per_row']:>15.2f} "
            f"{entry['engine_cpu_us_per_row']:>7.2f} {entry['reader_cpu_us_per_row']:>7.2f} "
            f"{entry['added_cpu_us_per_row']:>6.2f} | {entry['round_trip_us']:>13.0f} {entry['between_us']:>8.0f} "
            f"{entry['host_between_us']:>6.0f}"
        )
    stop = results["stop"]
    out()
    out(
        f"  reader stopped for {STOP_S:.0f} s (default buffer, {STOP_ROWS}-row frames): {stop['lost']} frames lost, "
        f"{stop['overruns']} overruns, longest last byte to first byte {stop['longest_between_us']:.0f} us "
        f"(round trip {stop['round_trip_us']:.0f} us)"
    )
    out()
