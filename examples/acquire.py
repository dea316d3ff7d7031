"""Acquire a frame from the virtual line sensor and draw it.

Opens the device, sets an exposure, reads a frame of rows, prints a short
summary and writes a PNG: the line profile of one row above a waterfall of
all rows, clipped pixels marked in red.
"""

import argparse
import pathlib

import virtual_device

virtual_device.ensure_loaded()

import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import usb_device  # noqa: E402

VENDOR_ID, PRODUCT_ID = 0x0403, 0x6014


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rows", type=int, default=200, help="rows to acquire (default 200)")
    parser.add_argument("--exposure", type=int, default=300, help="timer value (default 300: the peaks just clip)")
    parser.add_argument("--timeout-ms", type=int, default=1000, help="read deadline (default 1000)")
    parser.add_argument("--out", type=pathlib.Path, default=pathlib.Path("out/frame.png"))
    return parser.parse_args()


def acquire(rows, exposure, timeout_ms):
    virtual_device.reset()
    virtual_device.set_timing(realistic=True)
    virtual_device.plug(VENDOR_ID, PRODUCT_ID)
    device = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, timeout_ms)
    try:
        device.set_timer(exposure)
        frame = device.read_frame(rows)
    finally:
        device.close()
    return frame.samples, frame.clipped


def draw(samples, clipped, exposure, path):
    rows = samples.shape[0]
    figure, (profile, waterfall) = plt.subplots(
        2, 1, figsize=(11, 7), height_ratios=(1, 2), sharex=True, constrained_layout=True
    )
    row = rows // 2
    profile.plot(samples[row], lw=0.6, color="tab:blue")
    hits = np.flatnonzero(clipped[row])
    profile.plot(hits, samples[row, hits], ".", ms=3, color="red", label="clipped")
    profile.set_ylim(0, 70000)
    profile.set_ylabel("sample")
    profile.set_title(f"row {row} of {rows}, exposure {exposure}")
    if hits.size:
        profile.legend(loc="upper right")

    image = waterfall.imshow(samples, aspect="auto", cmap="gray", vmin=0, vmax=65535, interpolation="nearest")
    marked = np.ma.masked_where(clipped == 0, clipped)
    red = matplotlib.colors.ListedColormap(["red"])
    waterfall.imshow(marked, aspect="auto", cmap=red, interpolation="nearest")
    waterfall.set_title("all rows, clipped pixels in red")
    waterfall.set_xlabel("pixel")
    waterfall.set_ylabel("row")
    figure.colorbar(image, ax=waterfall, label="sample")

    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=110)


def main():
    args = parse_args()
    samples, clipped = acquire(args.rows, args.exposure, args.timeout_ms)
    print(f"frame: shape {samples.shape}, dtype {samples.dtype}")
    print(f"samples: min {samples.min()}, mean {samples.mean():.1f}, max {samples.max()}")
    print(f"clipped: {int(clipped.sum())} of {clipped.size} pixels")
    draw(samples, clipped, args.exposure, args.out)
    print(f"picture: {args.out}")


if __name__ == "__main__":
    main()
