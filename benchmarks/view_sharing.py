"""The live view shared by several pages, on the chip's time rules with 50-row
frames: `usb-device view --virtual` in its own process, its pages WebSocket
clients in this one, each reading on a thread of its own as a page does.

Three runs of MEASURE_S each: one page alone; that page beside one that asks
for the most a page may (8,192 bins, a waterfall line a row) and never reads;
and as many pages as the view serves, all reading. The updates a page gets
and the frames the view reads (the frame numbers its updates carry) are
counted over the same seconds.
"""

import contextlib
import json
import pathlib
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

from websockets.sync.client import connect

# The stalled page is the tests' own (the benchmark puts their support folder on the path too).
sys.path.insert(1, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "support"))
from stalled_page import stalled_page  # noqa: E402

ROWS, EXPOSURE = 50, 300
WARM_S, MEASURE_S = 2.0, 6.0
START_S = 30
NORMAL = {"type": "layout", "bins": 1000, "rows_per_line": 50, "profile_row": None}
GREEDY = {"type": "layout", "bins": 8192, "rows_per_line": 1, "profile_row": None}
BESIDE_SHARE, ACQUISITION_SHARE, LEAST_SHARED_UPDATES_PER_S = 0.8, 0.95, 5.0
MOST_STOP_S = 2.0


class ReadingPage:
    """A page that reads every message: counts its updates and the latest frame number."""

    def __init__(self, stack, address, token):
        self.updates, self.frame = 0, 0
        uri, origin = f"ws://{address}/ws?token={token}", f"http://{address}"
        self._socket = stack.enter_context(connect(uri, origin=origin, open_timeout=START_S, max_size=None))
        self._socket.send(json.dumps(NORMAL))
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        with contextlib.suppress(Exception):
            for message in self._socket:
                if isinstance(message, bytes):
                    self.updates += 1
                    self.frame = struct.unpack_from("<I", message)[0]

    def counts(self):
        return self.updates, self.frame


@contextlib.contextmanager
def served_view(timing=None, cwd=None):
    """The view's address and token; on leaving, Ctrl-C, and timing["stop_s"]
    the time from it until the process has ended."""
    command = [sys.executable, "-m", "usb_device_cli", "view", "--virtual", "--port", "0"]
    command += ["--rows", str(ROWS), "--exposure", str(EXPOSURE)]
    server = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, cwd=cwd)
    try:
        url = server.stdout.readline().split("open ", 1)[1].split()[0]
        yield url.split("//", 1)[1].split("/", 1)[0], url.split("#token=", 1)[1]
    finally:
        start = time.monotonic()
        server.send_signal(signal.SIGINT)
        server.wait(START_S)
        if timing is not None:
            timing["stop_s"] = time.monotonic() - start


def rates(pages):
    """Updates a second of each page, and frames a second the view read, over MEASURE_S."""
    time.sleep(WARM_S)
    before, start = [page.counts() for page in pages], time.monotonic()
    time.sleep(MEASURE_S)
    after, wall = [page.counts() for page in pages], time.monotonic() - start
    updates = [(a[0] - b[0]) / wall for a, b in zip(after, before, strict=True)]
    frames = (after[0][1] - before[0][1]) / wall
    return updates, frames


def run(pages=1, stalled=False):
    with served_view() as (address, token), contextlib.ExitStack() as stack:
        if stalled:
            stack.callback(stalled_page(address, int(address.rsplit(":", 1)[1]), token, GREEDY).close)
        updates, frames = rates([ReadingPage(stack, address, token) for _ in range(pages)])
    return {"updates_per_s": updates, "frames_per_s": frames}


def stop_time():
    """Seconds from Ctrl-C to the end of the process, with three pages that
    never read, one reading, and a recording under way."""
    timing = {}
    with tempfile.TemporaryDirectory() as folder:
        with served_view(timing, cwd=folder) as (address, token), contextlib.ExitStack() as stack:
            port = int(address.rsplit(":", 1)[1])
            for _ in range(3):
                stack.callback(stalled_page(address, port, token, GREEDY).close)
            uri, origin = f"ws://{address}/ws?token={token}", f"http://{address}"
            page = stack.enter_context(connect(uri, origin=origin, open_timeout=START_S))
            page.send(json.dumps({"type": "record", "file": "run.h5"}))
            while json.loads(page.recv(timeout=START_S)).get("recording_message") != "recording to run.h5":
                pass
            time.sleep(WARM_S)
    return timing["stop_s"]


def measure():
    from usb_device_cli.view.hub import MOST_PAGES

    return {
        "alone": run(),
        "beside_stalled": run(stalled=True),
        "most_pages": {"pages": MOST_PAGES, **run(pages=MOST_PAGES)},
        "stop_s": stop_time(),
    }


def targets(shared):
    alone, beside, most = shared["alone"], shared["beside_stalled"], shared["most_pages"]
    page_share = beside["updates_per_s"][0] / max(alone["updates_per_s"][0], 1e-9)
    frame_share = beside["frames_per_s"] / max(alone["frames_per_s"], 1e-9)
    least = min(most["updates_per_s"])
    return [
        (
            page_share >= BESIDE_SHARE,
            f"REALISTIC: live view, a page beside one that never reads keeps {page_share:.0%} of its updates "
            f"alone (>= {BESIDE_SHARE:.0%})",
        ),
        (
            frame_share >= ACQUISITION_SHARE,
            f"REALISTIC: live view, the view's frames/s beside a page that never reads: {frame_share:.0%} of "
            f"one page's (>= {ACQUISITION_SHARE:.0%})",
        ),
        (
            least >= LEAST_SHARED_UPDATES_PER_S,
            f"REALISTIC: live view, {most['pages']} pages reading: the slowest gets {least:.1f} updates/s "
            f"(>= {LEAST_SHARED_UPDATES_PER_S:.0f})",
        ),
        (
            shared["stop_s"] <= MOST_STOP_S,
            f"REALISTIC: live view, Ctrl-C with three stalled pages and a recording: ended in "
            f"{shared['stop_s']:.2f} s (<= {MOST_STOP_S:.0f})",
        ),
    ]


def report(shared, out):
    out(f"9. The live view shared, {ROWS}-row frames at exposure {EXPOSURE}: pages are WebSocket clients reading")
    out("   in the benchmark's process; the stalled page asks for 8,192 bins and a line a row, and never reads.")
    out()
    out(f"  {'pages':<44} | {'updates/s of each page':>32} | {'frames/s':>8}")
    rows = (
        ("one page", shared["alone"]),
        ("one page beside a stalled one", shared["beside_stalled"]),
        (f"{shared['most_pages']['pages']} pages, all reading", shared["most_pages"]),
    )
    for name, run_ in rows:
        each = " ".join(f"{rate:.1f}" for rate in run_["updates_per_s"])
        out(f"  {name:<44} | {each:>32} | {run_['frames_per_s']:>8.1f}")
    out()
    out(f"  Ctrl-C with three stalled pages, one reading and a recording: ended in {shared['stop_s']:.2f} s")
    out()


if __name__ == "__main__":
    figures = measure()
    report(figures, print)
    for ok, text in targets(figures):
        print(("PASS " if ok else "FAIL ") + text)
