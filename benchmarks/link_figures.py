"""What a sensor's link gives the module in time: the command round trip, the
one-row frame rate, the share of the link rate reached by large frames, and
the CPU spent while a call waits. Measured through usb_device alone, so the
same figures come from the virtual device and from real hardware."""

import gc
import statistics
import time

from usb_device_cli.link import BYTES_PER_PIXEL
from usb_device_cli.link import LINK_BYTES_PER_S as LINK_RATE

# The row the module asks the sensor for; the benchmark checks it against get_pixel_count().
PIXELS = 4102
ROW_BYTES = BYTES_PER_PIXEL * PIXELS
ANSWER_BYTES, CHUNK_HEADER_BYTES = 10, 6
CHUNK_PAYLOAD = 4096  # the sensor's data chunks
# Timer 100 is the start-up exposure, so probing with it changes nothing.
UNCHANGED_TIMER = 100


def arrays(frame):
    """Both arrays of a frame, made as a user's read makes them; a timed call
    that drops the result at once pays for making and freeing them."""
    return frame.samples, frame.clipped


def round_trip_s(sensor, calls=50):
    """Median time of one command and its answer (set_timer)."""
    times = []
    for _ in range(calls):
        start = time.perf_counter()
        sensor.set_timer(UNCHANGED_TIMER)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def one_row_frames_per_s(sensor, seconds=1.0):
    """read_frame(1) calls per second, arrays included."""
    calls, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        arrays(sensor.read_frame(1))
        calls += 1
    return calls / (time.perf_counter() - start)


def link_bytes(rows):
    """Bytes the device sends for one read-rows command."""
    payload = rows * ROW_BYTES
    return ANSWER_BYTES + payload + CHUNK_HEADER_BYTES * -(-payload // CHUNK_PAYLOAD)


def frame_throughput(sensor, rows, reps, round_trip):
    """Median rows/s of read_frame(rows) with both arrays, and its share of
    the link: of the bare link rate, and of the link plus one command round
    trip, which no host can avoid."""
    times, cpu, wall = [], 0.0, 0.0
    gc.disable()
    try:
        for _ in range(reps):
            cpu_start, start = time.process_time(), time.perf_counter()
            frame = sensor.read_frame(rows)
            arrays(frame)
            del frame
            took = time.perf_counter() - start
            times.append(took)
            wall += took
            cpu += time.process_time() - cpu_start
    finally:
        gc.enable()
    rate = rows / statistics.median(times)
    on_link = link_bytes(rows) / LINK_RATE
    return {
        "reps": reps,
        "rows_per_s": rate,
        "mb_per_s": rate * ROW_BYTES / 1e6,
        "of_link": rate * ROW_BYTES / LINK_RATE,
        "of_link_and_round_trip": rate / (rows / (round_trip + on_link)),
        "cpu_over_wall": cpu / wall,
    }


def cpu_while_waiting(call):
    """CPU seconds per second of call(), which waits on the device and then
    ends, by a result or by a RuntimeError."""
    cpu_start, start = time.process_time(), time.perf_counter()
    try:
        call()
    except RuntimeError:
        pass
    wall = time.perf_counter() - start
    return {"wall_s": wall, "cpu_over_wall": (time.process_time() - cpu_start) / wall}
