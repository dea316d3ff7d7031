"""The live view's figures, on the chip's time rules with 50-row frames.

`usb-device view --virtual` runs as a process of its own, as a user starts
it, and headless Chromium shows its page. Over a few seconds the page counts
the updates it draws and the bytes it receives; /proc gives the server's CPU
time; a client meanwhile fetches a small file and changes the exposure, to
time how the server answers between reads. Beside it, a bare read loop
(read_frame and both arrays, nothing else) at the same exposure: the server
process also runs the virtual device, so the loop's CPU is what the view
would cost with no page at all.
"""

import json
import os
import statistics
import subprocess
import sys
import time
import urllib.request

from websockets.sync.client import connect

import browser
import link_figures
import usb_device
import virtual_device

VENDOR, BARE_PRODUCT = 0x0403, 0x6018
ROWS = 50
EXPOSURES = (100, 300, 600)
WARM_S, MEASURE_S = 2.0, 5.0
FETCH_INTERVAL_S = 0.1
CONTROL_ROUNDS = 10
START_S = 30
TARGET_UPDATES_PER_S = 20
TARGET_ACQUIRED = 0.97  # rows the view acquires while a page is open, of a bare read_frame loop's
ACQUIRED_S = 2.0
COUNTERS = (
    "return {updates: liveView.updates, bytes: liveView.bytes, messages: liveView.messages, "
    "frame: liveView.frame ? liveView.frame.number : 0}"
)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    # utime and stime, the 14th and 15th fields, counted after the command name.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def fetch_times(address, seconds):
    """Times of GET /static/view.css, one every FETCH_INTERVAL_S for seconds."""
    times, end = [], time.monotonic() + seconds
    while time.monotonic() < end:
        start = time.perf_counter()
        with urllib.request.urlopen(f"http://{address}/static/view.css", timeout=START_S) as response:
            response.read()
        times.append(time.perf_counter() - start)
        time.sleep(FETCH_INTERVAL_S)
    return times


def control_times(address, token, exposure):
    """Times from sending an exposure to the status that shows it applied."""
    times = []
    uri = f"ws://{address}/ws?token={token}"
    with connect(uri, origin=f"http://{address}", open_timeout=START_S) as websocket:
        for round_ in range(CONTROL_ROUNDS):
            value = exposure + 1 - round_ % 2
            start = time.perf_counter()
            websocket.send(json.dumps({"type": "exposure", "value": value}))
            while True:
                message = websocket.recv(timeout=START_S)
                if isinstance(message, str) and json.loads(message).get("exposure") == value:
                    break
            times.append(time.perf_counter() - start)
    return times


def acquired_rows_per_s(address, token, seconds):
    """The median of the rows a second the view's status says the device gave, over `seconds`."""
    rates, end = [], time.monotonic() + seconds
    uri = f"ws://{address}/ws?token={token}"
    with connect(uri, origin=f"http://{address}", open_timeout=START_S) as websocket:
        while time.monotonic() < end:
            message = websocket.recv(timeout=START_S)
            if isinstance(message, str):
                status = json.loads(message)
                if status.get("type") == "status" and status.get("state") == "running":
                    rates.append(status["rows_per_s"])
    return statistics.median(rates) if rates else 0.0


def view_run(driver, exposure):
    command = [sys.executable, "-m", "usb_device_cli", "view", "--virtual", "--port", "0"]
    command += ["--rows", str(ROWS), "--exposure", str(exposure)]
    server = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        url = server.stdout.readline().split("open ", 1)[1].split()[0]
        address = url.split("//", 1)[1].split("/", 1)[0]
        token = url.split("#token=", 1)[1]
        driver.get(url)
        deadline = time.monotonic() + START_S
        while driver.execute_script(COUNTERS)["updates"] < 3:
            if time.monotonic() > deadline:
                raise SystemExit("benchmark: the live view's page drew nothing")
            time.sleep(0.1)
        time.sleep(WARM_S)
        before, cpu_before, start = driver.execute_script(COUNTERS), cpu_seconds(server.pid), time.monotonic()
        fetches = fetch_times(address, MEASURE_S)
        after, cpu_after, wall = driver.execute_script(COUNTERS), cpu_seconds(server.pid), time.monotonic() - start
        acquired = acquired_rows_per_s(address, token, ACQUIRED_S)
        controls = control_times(address, token, exposure)
        driver.get("about:blank")
    finally:
        server.terminate()
        server.wait(START_S)
    return {
        "frames_per_s": (after["frame"] - before["frame"]) / wall,
        "acquired_rows_per_s": acquired,
        "updates_per_s": (after["updates"] - before["updates"]) / wall,
        "bytes_per_s": (after["bytes"] - before["bytes"]) / wall,
        "messages_per_s": (after["messages"] - before["messages"]) / wall,
        "server_cpu_over_wall": (cpu_after - cpu_before) / wall,
        "fetch_median_s": statistics.median(fetches),
        "fetch_max_s": max(fetches),
        "control_median_s": statistics.median(controls),
        "control_max_s": max(controls),
    }


def bare_loop(exposure):
    """frames/s and CPU over wall of read_frame(ROWS) with both arrays, in this process."""
    virtual_device.set_timing(realistic=True)
    device = virtual_device.plug(VENDOR, BARE_PRODUCT)
    device.set_image(seed=1)
    sensor = usb_device.UsbDevice(VENDOR, BARE_PRODUCT, 1000)
    try:
        sensor.set_timer(exposure)
        frames, cpu, start = 0, time.process_time(), time.monotonic()
        while time.monotonic() - start < MEASURE_S:
            link_figures.arrays(sensor.read_frame(ROWS))
            frames += 1
        wall = time.monotonic() - start
        return {
            "frames_per_s": frames / wall,
            "rows_per_s": frames * ROWS / wall,
            "cpu_over_wall": (time.process_time() - cpu) / wall,
        }
    finally:
        sensor.close()
        device.unplug()


def measure():
    try:
        driver = browser.start()
    except browser.BrowserUnavailable as reason:
        return {"not_measured": str(reason)}
    try:
        runs = {exposure: view_run(driver, exposure) for exposure in EXPOSURES}
    finally:
        driver.quit()
    for exposure, run in runs.items():
        run["bare_loop"] = bare_loop(exposure)
    return runs


def targets(live):
    if "not_measured" in live:
        return [(False, f"live view: not measured ({live['not_measured']})")]
    found = []
    for exposure, run in live.items():
        found.append(
            (
                run["updates_per_s"] >= TARGET_UPDATES_PER_S,
                f"REALISTIC: live view, exposure {exposure}, {ROWS}-row frames: {run['updates_per_s']:.1f} screen "
                f"updates per second (>= {TARGET_UPDATES_PER_S})",
            )
        )
        share = run["acquired_rows_per_s"] / run["bare_loop"]["rows_per_s"]
        found.append(
            (
                share >= TARGET_ACQUIRED,
                f"REALISTIC: live view, exposure {exposure}: rows acquired with a page open {share:.1%} of a bare"
                f" read_frame loop's (>= {TARGET_ACQUIRED:.0%})",
            )
        )
    return found


def print_report(live, out):
    out(f"8. The live view on the chip's time rules, {ROWS}-row frames: `usb-device view --virtual` in its own")
    out("   process, its page in headless Chromium. Updates: frames the page drew; bytes: what it received")
    out("   (WebSocket payloads); server CPU: the whole server process, which also runs the virtual device;")
    out("   the bare loop reads the same frames with nothing else. Fetch: GET of the stylesheet every 0.1 s")
    out("   while the view runs; control: an exposure sent until the page is told it is applied. Rows/s:")
    out("   what the view's status says the device gave, against the bare loop's.")
    if "not_measured" in live:
        out(f"   not measured: {live['not_measured']}")
        out()
        return
    out()
    out(
        f"  {'exposure':>8} | {'frames/s':>17} | {'rows/s':>15} | "
        f"{'updates/s':>9} {'kB/s':>5} {'B/update':>8} | {'CPU':>17} | "
        f"{'fetch ms':>13} | {'control ms':>13}"
    )
    out(
        f"  {'':>8} | {'view':>8} {'bare':>8} | {'view':>7} {'bare':>7} | "
        f"{'':>9} {'':>5} {'':>8} | {'server':>8} {'bare':>8} | "
        f"{'median':>6} {'max':>6} | {'median':>6} {'max':>6}"
    )
    for exposure, run in live.items():
        bare = run["bare_loop"]
        per_update = run["bytes_per_s"] / max(run["updates_per_s"], 1e-9)
        out(
            f"  {exposure:>8} | {run['frames_per_s']:>8.1f} {bare['frames_per_s']:>8.1f} | "
            f"{run['acquired_rows_per_s']:>7,.0f} {bare['rows_per_s']:>7,.0f} | "
            f"{run['updates_per_s']:>9.1f} {run['bytes_per_s'] / 1e3:>5,.0f} {per_update:>8,.0f} | "
            f"{run['server_cpu_over_wall']:>8.1%} {bare['cpu_over_wall']:>8.1%} | "
            f"{run['fetch_median_s'] * 1e3:>6.1f} {run['fetch_max_s'] * 1e3:>6.1f} | "
            f"{run['control_median_s'] * 1e3:>6.1f} {run['control_max_s'] * 1e3:>6.1f}"
        )
    out()
