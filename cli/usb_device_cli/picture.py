"""The acquisition picture: the line profile of one row above a waterfall of all rows, clipped pixels in red."""

import pathlib

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402


def draw(samples: np.ndarray, clipped: np.ndarray, exposure: int, path: pathlib.Path) -> None:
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

    figure.savefig(path, dpi=110)
