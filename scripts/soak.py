"""Soak on the virtual device: many frames, then many open/close/delete cycles,
printing resident memory and open file descriptors at intervals. Both must
stay flat once the first frames have filled the module's pool of recycled
frame buffers; the exit status says whether they did.

    python scripts/soak.py [--frames 10000] [--rows 100] [--cycles 1000] [--record-minutes 10]

The recording phase prints both processes' private memory every 30 s; the
buffer they share is apart, bounded by its size.
"""

import argparse
import gc
import os
import sys
import tempfile
import time

import virtual_device as vd

vd.ensure_loaded()  # before libftdi is loaded, so that it binds to the virtual device
import usb_device  # noqa: E402

VENDOR_ID, PRODUCT_ID = 0x0403, 0x6014


def resident_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def open_fds():
    return len(os.listdir("/proc/self/fd"))


class Readings:
    def __init__(self):
        self.started = time.monotonic()
        self.rows = []

    def take(self, phase, done):
        gc.collect()
        reading = (phase, done, resident_mib(), open_fds())
        self.rows.append(reading)
        print(
            f"{phase:<7} {done:>6}   RSS {reading[2]:8.1f} MiB   open fds {reading[3]:3d}"
            f"   {time.monotonic() - self.started:6.1f} s",
            flush=True,
        )

    def growth(self, phase):
        """RSS (MiB) and open fds gained from the phase's first reading to its last."""
        readings = [row for row in self.rows if row[0] == phase]
        first, last = readings[0], readings[-1]
        return last[2] - first[2], last[3] - first[3]


def frames(count, rows, every, readings):
    vd.reset()
    device = vd.plug(VENDOR_ID, PRODUCT_ID)
    device.set_pattern(0)
    sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, 1000)
    pixels = sensor.get_pixel_count()
    last_word = (rows * pixels - 1) & 0xFFFF
    for done in range(1, count + 1):
        frame = sensor.read_frame(rows)
        samples, clipped = frame.samples, frame.clipped
        # Pattern words count up from 0 in every frame.
        assert samples[0, 0] == 0x8000 and samples[-1, -1] == last_word ^ 0x8000
        assert clipped.shape == (rows, pixels)
        # The first interval fills the pool of recycled buffers: measure from there.
        if done == min(every, count) or done % every == 0:
            device.clear_logs()  # the virtual device logs every command: not ours to measure
            readings.take("frames", done)
    sensor.close()


def cycles(count, every, readings):
    vd.reset()
    device = vd.plug(VENDOR_ID, PRODUCT_ID)
    for done in range(1, count + 1):
        sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, 1000)
        sensor.set_timer(100)
        assert sensor.read_frame(1).samples.shape == (1, sensor.get_pixel_count())
        if done % 10 == 0:
            # Failures that leave nothing behind in the link.
            device.inject(vd.Fault.BAD_ANSWER_TAG)
            try:
                sensor.set_timer(200)
            except RuntimeError:
                pass
            else:
                raise AssertionError("the bad answer was accepted")
        sensor.close()
        del sensor
        if done == min(every, count) or done % every == 0:
            device.clear_logs()
            readings.take("cycles", done)


def _status_mib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise RuntimeError(f"no {field} in /proc/{pid}/status")


def recording(minutes, rows, every_s=30.0):
    """A recording at the link's rate for `minutes`; the recording process's and
    the writer's private memory (RssAnon: the shared buffer, bounded by its size,
    is apart) every `every_s`. Returns the growth of each from the first reading
    after a minute of warm-up to the last, in MiB."""
    from usb_device_cli.recording import Recording, read_timed

    vd.reset()
    vd.set_timing(realistic=True)
    vd.plug(VENDOR_ID, PRODUCT_ID)
    sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, 1000)
    marks = []
    with tempfile.TemporaryDirectory(prefix="usb-device-soak-") as folder:
        with Recording(os.path.join(folder, "soak.h5"), rows, sensor.get_pixel_count(), {}) as recorder:
            writer = recorder._writer.pid
            started = time.monotonic()
            next_mark = started + every_s
            while time.monotonic() - started < minutes * 60:
                recorder.append(*read_timed(sensor, rows))
                if time.monotonic() >= next_mark:
                    next_mark += every_s
                    mark = (time.monotonic() - started, *(_status_mib(p, "RssAnon") for p in (os.getpid(), writer)))
                    marks.append(mark)
                    print(
                        f"record  {mark[0]:6.0f} s   recording process {mark[1]:7.1f} MiB   writer {mark[2]:7.1f} MiB"
                        f"   frames on disk {recorder.frames:,}, dropped {recorder.dropped:,}",
                        flush=True,
                    )
            saved = recorder.close()
            print(f"record: {saved:,} frames of {rows} rows on disk, {recorder.dropped:,} dropped")
    sensor.close()
    vd.set_timing(realistic=False)
    warm = [mark for mark in marks if mark[0] >= 60] or marks
    return warm[-1][1] - warm[0][1], warm[-1][2] - warm[0][2]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=10_000)
    parser.add_argument("--rows", type=int, default=100)
    parser.add_argument("--cycles", type=int, default=1_000)
    parser.add_argument(
        "--record-minutes", type=float, default=10.0, help="a recording at the link's rate this long (0: none)"
    )
    parser.add_argument(
        "--tolerance-mib", type=float, default=8.0, help="growth of RSS within a phase still counted as flat"
    )
    args = parser.parse_args()

    readings = Readings()
    readings.take("start", 0)
    frames(args.frames, args.rows, max(args.frames // 10, 1), readings)
    cycles(args.cycles, max(args.cycles // 10, 1), readings)

    verdicts = []
    if args.record_minutes > 0:
        grown = recording(args.record_minutes, args.rows)
        for process, rss in zip(("recording process", "writer"), grown, strict=True):
            flat = rss <= args.tolerance_mib
            verdicts.append(flat)
            print(f"record: {process} RssAnon {rss:+.1f} MiB after the first minute: {'flat' if flat else 'GROWING'}")
    for phase in ("frames", "cycles"):
        rss, fds = readings.growth(phase)
        flat = rss <= args.tolerance_mib and fds == 0
        verdicts.append(flat)
        print(
            f"{phase}: RSS {rss:+.1f} MiB, open fds {fds:+d} from the first reading to the last: "
            f"{'flat' if flat else 'GROWING'}"
        )
    return 0 if all(verdicts) else 1


if __name__ == "__main__":
    sys.exit(main())
