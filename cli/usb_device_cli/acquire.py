"""usb-device acquire: rows read in pieces behind a progress bar, kept when interrupted."""

import argparse
import sys
import time

import numpy as np
from tqdm import tqdm

import usb_device

from . import timer
from .counts import counted
from .link import READ_FAILURES
from .outputs import OutputExists, OutputRefused, check_output, write_whole
from .stopping import StopRequest, end

SUFFIXES = (".npz", ".npy")
PICTURE_SUFFIXES = (".png", ".pdf", ".svg")
# Bytes a row takes here: the int32 samples and the uint8 flags.
ROW_BYTES_PER_PIXEL = np.dtype(np.int32).itemsize + np.dtype(np.uint8).itemsize


def _check(args: argparse.Namespace) -> str | None:
    if args.rows < 0:
        return "--rows must be 0 or more"
    if args.piece_rows < 1:
        return "--piece-rows must be 1 or more"
    if not 0 <= args.exposure <= timer.LARGEST_VALUE:
        return f"--exposure must be 0 to {timer.LARGEST_VALUE}"
    try:
        if args.out is not None:
            check_output(args.out, SUFFIXES, args.overwrite)
        if args.plot is not None:
            check_output(args.plot, PICTURE_SUFFIXES, args.overwrite, option="--plot")
    except OutputRefused as refusal:
        return str(refusal)
    if args.plot is not None:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            return "--plot needs matplotlib: install usb_device with its plot extra (pip install '...whl[plot]')"
    return None


def _read(
    device: usb_device.UsbDevice, args: argparse.Namespace, samples: np.ndarray, clipped: np.ndarray, stop: StopRequest
) -> tuple[int, Exception | None]:
    """The rows read, and the failure that ended the reading early if one did:
    the rows before a failure or a second Ctrl-C are kept."""
    done = 0
    with tqdm(total=args.rows, unit="row", file=sys.stderr, dynamic_ncols=True) as bar:
        try:
            while done < args.rows and not stop.requested:
                count = min(args.piece_rows, args.rows - done)
                with stop.reading():
                    frame = device.read_frame(count)
                samples[done : done + count] = frame.samples
                clipped[done : done + count] = frame.clipped
                done += count
                bar.update(count)
        except READ_FAILURES as error:
            return done, error
        except KeyboardInterrupt:
            stop.requested = True
    return done, None


def _available_memory() -> int | None:
    """The memory the kernel can give without swapping (MemAvailable); None where it does not say."""
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def _too_big(rows: int, pixels: int) -> str:
    needed = rows * pixels * ROW_BYTES_PER_PIXEL
    return (
        f"{counted(rows, 'row')} of {pixels} pixels need {needed / 1e9:,.1f} GB of memory, which this machine "
        "cannot give: `usb-device record` writes frames to a file as they come"
    )


def _allocate(rows: int, pixels: int) -> tuple[np.ndarray, np.ndarray] | None:
    """The arrays for every row, or None when they would not fit: acquire holds
    every row until the end, and memory the kernel promised but cannot give
    would end the process midway."""
    available = _available_memory()
    if available is not None and rows * pixels * ROW_BYTES_PER_PIXEL > available:
        return None
    try:
        return np.empty((rows, pixels), dtype=np.int32), np.empty((rows, pixels), dtype=np.uint8)
    except MemoryError:
        return None


def _failure_text(failure: BaseException) -> str:
    if isinstance(failure, MemoryError):
        return f"a frame did not fit in memory ({failure})"
    return str(failure)


def _save(args: argparse.Namespace, samples: np.ndarray, clipped: np.ndarray) -> None:
    """Writes nothing when no row was read. Raises OSError when a file cannot
    be written (the disk filled up meanwhile), OutputExists when one appeared."""
    if args.out is not None and len(samples):
        if args.out.suffix == ".npz":
            write_whole(args.out, lambda file: np.savez(file, samples=samples, clipped=clipped), args.overwrite)
        else:
            write_whole(args.out, lambda file: np.save(file, samples), args.overwrite)
        print(f"saved: {args.out}")
    if args.plot is not None and len(samples):
        from .picture import draw

        draw(samples, clipped, args.exposure, args.plot)
        print(f"picture: {args.plot}")


def run(args: argparse.Namespace) -> int:
    problem = _check(args)
    if problem is not None:
        print(f"usb-device acquire: {problem}", file=sys.stderr)
        return 2
    try:
        device = usb_device.UsbDevice(args.vendor_id, args.product_id, args.timeout_ms)
    except RuntimeError as error:
        print(f"usb-device acquire: {error} (run `usb-device doctor` to learn why)", file=sys.stderr)
        return 1
    pixels = device.get_pixel_count()
    arrays = _allocate(args.rows, pixels)
    if arrays is None:
        device.close()
        print(f"usb-device acquire: {_too_big(args.rows, pixels)}", file=sys.stderr)
        return 2
    samples, clipped = arrays
    stop = StopRequest()
    print(
        f"acquiring {counted(args.rows, 'row')} at exposure {timer.applied(args.exposure)} "
        "(Ctrl-C stops and keeps the rows read so far)",
        file=sys.stderr,
        flush=True,
    )
    failure: BaseException | None = None
    done = 0
    started = time.monotonic()
    try:
        device.set_timer(args.exposure)
        done, failure = _read(device, args, samples, clipped, stop)
    except READ_FAILURES as error:
        failure = error
    finally:
        failure = end(stop, device, failure)
    seconds = time.monotonic() - started
    samples, clipped = samples[:done], clipped[:done]
    if done:
        print(f"frame: {counted(done, 'row')} of {pixels} pixels in {seconds:.2f} s ({done / seconds:,.0f} rows/s)")
        print(f"samples: min {samples.min()}, mean {samples.mean():.1f}, max {samples.max()}")
        print(f"clipped: {int(clipped.sum())} of {clipped.size} pixels")
    try:
        _save(args, samples, clipped)
    except OSError as error:
        print(f"usb-device acquire: cannot write {error.filename or 'the output'}: {error.strerror}", file=sys.stderr)
        return 1
    except OutputExists as refusal:
        print(f"usb-device acquire: {refusal}", file=sys.stderr)
        return 1
    if args.out is not None and not done:
        print(f"usb-device acquire: no row was read: {args.out} was not written", file=sys.stderr)
    if failure is not None:
        print(
            f"usb-device acquire: {_failure_text(failure)} after {counted(done, 'row')}. The rows read are "
            "kept; the next acquisition first discards what the sensor still sends of this one.",
            file=sys.stderr,
        )
        return 1
    if stop.requested:
        print(f"usb-device acquire: interrupted after {done:,} of {counted(args.rows, 'row')}", file=sys.stderr)
        return stop.exit_status
    return 0
