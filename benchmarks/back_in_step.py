"""What failures and fresh memory cost on the chip's time rules: the time
from a failed call to the next good frame against the deadline, and the
first frame of each size in a process beside the ones after it, with the
time the virtual sensor was held off while the host was not reading."""

import json
import signal
import statistics
import time

import link_figures
import usb_device
import virtual_device

VENDOR, PRODUCT = 0x0403, 0x6018
SETTLE_TIMEOUTS_MS = (20, 100, 1000)
RECOVERY_ROWS = 10
FIRST_FRAMES = 3
FIRST_FRAMES_TIMEOUT_MS = 1000


def _open(timeout_ms):
    virtual_device.set_timing(realistic=True)
    device = virtual_device.plug(VENDOR, PRODUCT)
    device.set_image(seed=1)
    return device, usb_device.UsbDevice(VENDOR, PRODUCT, timeout_ms)


def _frame_s(sensor):
    start = time.perf_counter()
    link_figures.arrays(sensor.read_frame(RECOVERY_ROWS))
    return time.perf_counter() - start


def recovery(reps=5):
    """For each deadline: a frame in step, and the next frame after a call
    that failed mid-frame (a bad chunk tag, the rest of a 100-row frame still
    coming), medians of reps."""
    results = {}
    for timeout_ms in SETTLE_TIMEOUTS_MS:
        device, sensor = _open(timeout_ms)
        try:
            in_step = statistics.median(_frame_s(sensor) for _ in range(reps))
            after = []
            for _ in range(reps):
                device.inject(virtual_device.Fault.BAD_CHUNK_TAG, arg=0)
                try:
                    sensor.read_frame(100)
                except RuntimeError:
                    pass
                after.append(_frame_s(sensor))
            results[timeout_ms] = {"in_step_s": in_step, "after_failure_s": statistics.median(after)}
        finally:
            sensor.close()
            device.unplug()
    return results


def first_frames_child(rows):
    """In a process of its own: the first frames of `rows` rows, each with
    the time it took, the time the sensor was held off, and the time its
    .samples took."""
    device, sensor = _open(FIRST_FRAMES_TIMEOUT_MS)
    # The virtual device builds its noise table on its first frame, which is
    # its own time, not the host's; one row stays below the frame memory
    # that is recycled, so the frames below still get fresh memory.
    sensor.read_frame(1)
    frames = []
    for _ in range(FIRST_FRAMES):
        held_off = device.counters()["held_off_us"]
        start = time.perf_counter()
        frame = sensor.read_frame(rows)
        took = time.perf_counter() - start
        start = time.perf_counter()
        samples = frame.samples
        samples_s = time.perf_counter() - start
        frames.append(
            {
                "read_frame_s": took,
                "held_off_s": (device.counters()["held_off_us"] - held_off) / 1e6,
                "samples_s": samples_s,
            }
        )
        del frame, samples
    sensor.close()
    print(json.dumps(frames))


BUSY_ROWS = 600  # 123 ms at the link rate
BUSY_EVERY_S, BUSY_FOR_S = 0.005, 0.002


def busy_host(reps=3):
    """A frame at the full link rate while the host's thread is busy 2 ms in
    every 5 (a signal handler the read runs between transfers): the time the
    sensor was held off, with the transfers waiting in the host controller
    covering the host's absences. Medians of reps."""

    def busy(number, frame):
        end = time.monotonic() + BUSY_FOR_S
        while time.monotonic() < end:
            pass

    device, sensor = _open(FIRST_FRAMES_TIMEOUT_MS)
    previous = signal.signal(signal.SIGALRM, busy)
    held_off, took = [], []
    try:
        sensor.read_frame(BUSY_ROWS)  # the frame's memory, once
        for _ in range(reps):
            before = device.counters()["held_off_us"]
            start = time.perf_counter()
            signal.setitimer(signal.ITIMER_REAL, BUSY_EVERY_S, BUSY_EVERY_S)
            sensor.read_frame(BUSY_ROWS)
            signal.setitimer(signal.ITIMER_REAL, 0)
            took.append(time.perf_counter() - start)
            held_off.append((device.counters()["held_off_us"] - before) / 1e6)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        sensor.close()
        device.unplug()
    return {"rows": BUSY_ROWS, "read_frame_s": statistics.median(took), "held_off_s": statistics.median(held_off)}


def report(out, settle, firsts, busy):
    out("5. Back in step after a failure, REALISTIC: read_frame(10) with its arrays in step, and right after a")
    out("   read_frame(100) that failed on a bad chunk tag with the rest of its rows still coming (medians).")
    out("   The difference is what the settle costs: at least the deadline, as the rule says.")
    out()
    out(f"  {'timeout_ms':>10} | {'in step, ms':>11} {'after a failure, ms':>19} {'difference, ms':>14}")
    for timeout_ms, entry in settle.items():
        difference = entry["after_failure_s"] - entry["in_step_s"]
        out(
            f"  {timeout_ms:>10,} | {entry['in_step_s'] * 1e3:>11.1f} {entry['after_failure_s'] * 1e3:>19.1f} "
            f"{difference * 1e3:>14.1f}"
        )
    out()
    out("6. The first frames of a process, REALISTIC, one fresh process per n: read_frame(n), the time the")
    out("   virtual sensor was held off while the host was not reading (the chip's 1 KiB buffer full),")
    out("   and the first .samples. Frame 1 is the first in the process, its memory fresh.")
    out()
    out(f"  {'rows':>6} {'frame':>5} | {'read_frame, ms':>14} {'held off, ms':>12} {'.samples, ms':>12}")
    for rows, frames in firsts.items():
        for index, frame in enumerate(frames, start=1):
            out(
                f"  {rows:>6,} {index:>5} | {frame['read_frame_s'] * 1e3:>14.1f} {frame['held_off_s'] * 1e3:>12.1f} "
                f"{frame['samples_s'] * 1e3:>12.1f}"
            )
    out()
    out(f"   A host busy {BUSY_FOR_S * 1e3:.0f} ms in every {BUSY_EVERY_S * 1e3:.0f} (a signal handler in the read):")
    out(
        f"   read_frame({busy['rows']}) took {busy['read_frame_s'] * 1e3:.1f} ms and held the sensor off "
        f"{busy['held_off_s'] * 1e3:.1f} ms (median)."
    )
    out()


def targets(firsts, busy):
    """The first frame holds the sensor off no longer than the ones after it
    (within a millisecond, or 0.5 % of the frame); a briefly busy host holds
    it off under 10 % of the frame."""
    found = [
        (
            busy["held_off_s"] < 0.1 * busy["read_frame_s"],
            f"host busy 2 ms in 5: sensor held off {busy['held_off_s'] * 1e3:.1f} ms of a "
            f"{busy['read_frame_s'] * 1e3:.0f} ms frame (< 10 %)",
        )
    ]
    for rows, frames in firsts.items():
        first, later = frames[0], max(frame["held_off_s"] for frame in frames[1:])
        allowance = max(1e-3, 0.005 * first["read_frame_s"])
        found.append(
            (
                first["held_off_s"] <= later + allowance,
                f"n={rows:>6,}: first frame held the sensor off {first['held_off_s'] * 1e3:.1f} ms, "
                f"later ones at most {later * 1e3:.1f} ms (+ {allowance * 1e3:.1f} ms)",
            )
        )
    return found
