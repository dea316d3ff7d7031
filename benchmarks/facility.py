"""usb-device serve's figures, on the chip's time rules with 50-row frames.

`usb-device serve --virtual` runs as a process of its own, on loopback, and
four PVAccess clients in this process monitor its frames. Each client's
frames/s and the frames it missed (gaps in uniqueId) are set beside the
server's frames/s (uniqueId's advance) and a bare read loop's; /proc gives
the server's CPU time, which includes the virtual device's.
"""

import os
import socket
import subprocess
import sys
import threading
import time

from view import bare_loop, cpu_seconds


def _free_port(kind):
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


ROWS = 50
EXPOSURES = (100, 300)
CLIENTS = 4
WARM_S, MEASURE_S = 2.0, 5.0
START_S = 30
PREFIX = "BENCH:"


def _environment():
    return {
        **os.environ,
        "EPICS_PVA_ADDR_LIST": "127.0.0.1",
        "EPICS_PVA_AUTO_ADDR_LIST": "NO",
        "EPICS_PVAS_INTF_ADDR_LIST": "127.0.0.1",
        "EPICS_PVA_SERVER_PORT": str(_free_port(socket.SOCK_STREAM)),
        "EPICS_PVA_BROADCAST_PORT": str(_free_port(socket.SOCK_DGRAM)),
    }


class Counter:
    """One client's monitor: frames received, and frames missed between them."""

    def __init__(self, context):
        self.lock = threading.Lock()
        self.received = self.missed = 0
        self.last = None
        self.subscription = context.monitor(PREFIX + "Frame", self._on_frame)

    def _on_frame(self, frame):
        number = frame.raw.uniqueId
        with self.lock:
            if self.last is not None and number > self.last + 1:
                self.missed += number - self.last - 1
            self.last = number
            self.received += 1

    def snapshot(self):
        with self.lock:
            return self.received, self.missed, self.last or 0


def serve_run(exposure):
    environment = _environment()
    os.environ.update({name: environment[name] for name in environment if name.startswith("EPICS_")})
    from p4p.client.thread import Context

    command = [sys.executable, "-m", "usb_device_cli", "serve", "--virtual", "--prefix", PREFIX]
    command += ["--rows", str(ROWS), "--exposure", str(exposure)]
    server = subprocess.Popen(command, env=environment, stderr=subprocess.DEVNULL)
    contexts = [Context("pva") for _ in range(CLIENTS)]
    try:
        contexts[0].get(PREFIX + "Frame", timeout=START_S)
        counters = [Counter(context) for context in contexts]
        time.sleep(WARM_S)
        before, cpu_before, start = [c.snapshot() for c in counters], cpu_seconds(server.pid), time.monotonic()
        time.sleep(MEASURE_S)
        after, cpu_after, wall = [c.snapshot() for c in counters], cpu_seconds(server.pid), time.monotonic() - start
        for counter in counters:
            counter.subscription.close()
    finally:
        for context in contexts:
            context.close()
        server.terminate()
        server.wait(START_S)
    served = max(last for _, _, last in after) - max(last for _, _, last in before)
    return {
        "server_frames_per_s": served / wall,
        "client_frames_per_s": [(a[0] - b[0]) / wall for a, b in zip(after, before, strict=True)],
        "client_missed": [a[1] - b[1] for a, b in zip(after, before, strict=True)],
        "server_cpu_over_wall": (cpu_after - cpu_before) / wall,
    }


def measure():
    try:
        import p4p  # noqa: F401
    except ImportError:
        return {"not_measured": "p4p is not installed (the extra `facility`)"}
    runs = {exposure: serve_run(exposure) for exposure in EXPOSURES}
    for exposure, run in runs.items():
        run["bare_loop"] = bare_loop(exposure)
    return runs


def targets(results):
    if "not_measured" in results:
        return [(False, f"serve: not measured ({results['not_measured']})")]
    found = []
    for exposure, run in results.items():
        slowest = min(run["client_frames_per_s"])
        found.append(
            (
                slowest >= 0.99 * run["server_frames_per_s"] and not any(run["client_missed"]),
                f"REALISTIC: serve, exposure {exposure}, {ROWS}-row frames: each of {CLIENTS} monitors gets every "
                f"frame ({slowest:.1f} of {run['server_frames_per_s']:.1f} frames/s, "
                f"{sum(run['client_missed'])} missed)",
            )
        )
        found.append(
            (
                run["server_frames_per_s"] >= 0.9 * run["bare_loop"]["frames_per_s"],
                f"REALISTIC: serve, exposure {exposure}: serving keeps the link rate "
                f"({run['server_frames_per_s']:.1f} frames/s >= 90% of the bare loop's "
                f"{run['bare_loop']['frames_per_s']:.1f})",
            )
        )
    return found


def report(results, out):
    out(f"9. usb-device serve on the chip's time rules, {ROWS}-row frames: `usb-device serve --virtual` in its own")
    out(f"   process on loopback, {CLIENTS} PVAccess monitors of PREFIX:Frame in this one. Server CPU: the whole")
    out("   server process, which also runs the virtual device; the bare loop reads the same frames with nothing else.")
    if "not_measured" in results:
        out(f"   not measured: {results['not_measured']}")
        out()
        return
    out()
    out(f"  {'exposure':>8} | {'frames/s':>17} | {'slowest client':>14} {'missed':>6} | {'CPU':>17}")
    out(f"  {'':>8} | {'served':>8} {'bare':>8} | {'frames/s':>14} {'':>6} | {'server':>8} {'bare':>8}")
    for exposure, run in results.items():
        bare = run["bare_loop"]
        out(
            f"  {exposure:>8} | {run['server_frames_per_s']:>8.1f} {bare['frames_per_s']:>8.1f} | "
            f"{min(run['client_frames_per_s']):>14.1f} {sum(run['client_missed']):>6} | "
            f"{run['server_cpu_over_wall']:>8.1%} {bare['cpu_over_wall']:>8.1%}"
        )
    out()
