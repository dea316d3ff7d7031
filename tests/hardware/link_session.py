"""One session on a sensor's link, printed as JSON: the figures of
benchmarks/link_figures.py, and whether frames came back whole.

    python tests/hardware/link_session.py            # the first 0403:6014 attached
    python tests/hardware/link_session.py --virtual  # the virtual device, on the chip's time rules
"""

import argparse
import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "benchmarks"))

import link_figures  # noqa: E402

VENDOR_ID, PRODUCT_ID, TIMEOUT_MS = 0x0403, 0x6014, 1000
LARGE_ROWS, LARGE_REPS = 1000, 5


def whole_frames(sensor, rows, reps):
    """Frames of the asked shape, each followed by a command that still gets
    its own answer: nothing lost, nothing left over in the link."""
    for _ in range(reps):
        frame = sensor.read_frame(rows)
        samples, clipped = frame.samples, frame.clipped
        if samples.shape != (rows, 4102) or clipped.shape != (rows, 4102):
            return False
        if not ((clipped == 1) == (samples == 65535)).all():
            return False
        sensor.set_timer(link_figures.UNCHANGED_TIMER)
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--virtual", action="store_true")
    args = parser.parse_args()
    if args.virtual:
        import virtual_device

        virtual_device.ensure_loaded()
        virtual_device.set_timing(True)
        virtual_device.plug(VENDOR_ID, PRODUCT_ID).set_image(seed=1)
    import usb_device

    sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, TIMEOUT_MS)
    try:
        round_trip = link_figures.round_trip_s(sensor)
        figures = {
            "round_trip_ms": round_trip * 1e3,
            "one_row_frames_per_s": link_figures.one_row_frames_per_s(sensor),
            "large_frame": link_figures.frame_throughput(sensor, LARGE_ROWS, LARGE_REPS, round_trip),
            "whole_frames": whole_frames(sensor, 1, 20) and whole_frames(sensor, LARGE_ROWS, 3),
        }
    finally:
        sensor.close()
    print(json.dumps(figures))


if __name__ == "__main__":
    main()
