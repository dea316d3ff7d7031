"""The live view in headless Chromium against the virtual sensor: what the
page draws, read back from its canvases, and its controls reaching the device.
They run on the normal build; Chromium does not run under the sanitizers."""

import contextlib
import ctypes
import http.server
import signal
import threading
import time

import numpy as np
import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

import browser
import usb_device
import virtual_device
from documented import PRODUCT_ID, VENDOR_ID
from served_view import ServedView, view_process
from usb_device_cli.recording_file import open_recording
from wire import SET_TIMER, timer_value

WAIT_S = 30
TRACE, REFERENCE, CLIP = (79, 195, 247), (150, 150, 150), (255, 59, 48)  # view.js's colours
UNCLIPPED, CLIPPING = 100, 3000  # the virtual sensor's tallest peak near 20,000, and every pixel clipped

# The tallest column of trace colour in each canvas column of the profile's
# plot, and the sensor pixel the page draws there.
PROFILE_TOPS = """
const area = liveView.plotArea("profile");
const data = document.getElementById("profile").getContext("2d").getImageData(area.x, area.y, area.w, area.h).data;
const [r, g, b] = arguments[0];
const tops = [], pixels = [];
for (let x = 0; x < area.w; x += 1) {
  let top = -1;
  for (let y = 0; y < area.h && top < 0; y += 1) {
    const o = 4 * (y * area.w + x);
    if (data[o] === r && data[o + 1] === g && data[o + 2] === b) top = y;
  }
  tops.push(top);
  pixels.push(liveView.pixelAt(area.x + x));
}
return {tops, pixels, height: area.h, bins: liveView.frame.bins};
"""

# A hash of each row of the waterfall's plot, with the count of lines drawn so far.
WATERFALL_ROWS = """
const area = liveView.plotArea("waterfall");
const data = document.getElementById("waterfall").getContext("2d").getImageData(area.x, area.y, area.w, area.h).data;
const rows = [];
for (let y = 0; y < area.h; y += 1) {
  let hash = 0;
  for (let o = 4 * y * area.w; o < 4 * (y + 1) * area.w; o += 1) hash = (Math.imul(hash, 31) + data[o]) | 0;
  rows.push(hash);
}
return {lines: liveView.lines, rows};
"""


def under_asan():
    return hasattr(ctypes.CDLL(None), "__asan_init")


@pytest.fixture(scope="module")
def chromium():
    if under_asan():
        pytest.skip("the browser tests run on the normal build")
    try:
        driver = browser.start()
    except browser.BrowserUnavailable as reason:
        pytest.skip(str(reason))
    yield driver
    driver.quit()


def wait(driver, what, check):
    return WebDriverWait(driver, WAIT_S).until(lambda _: check(), message=what)


def updates(driver):
    return driver.execute_script("return liveView.updates")


@contextlib.contextmanager
def showing(chromium, root):
    """Chromium showing the view of the virtual sensor at an exposure that clips nothing."""
    with ServedView(exposure=UNCLIPPED, root=root) as served:
        chromium.get(served.url)
        wait(chromium, "the page draws frames", lambda: updates(chromium) >= 3)
        yield chromium, served
        chromium.get("about:blank")


@pytest.fixture
def page(chromium, virtual_sensor, tmp_path):
    with showing(chromium, tmp_path) as shown:
        yield shown


def text(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def set_exposure(driver, value):
    field = driver.find_element(By.ID, "exposure")
    field.clear()
    field.send_keys(str(value))
    driver.find_element(By.ID, "exposure-set").click()


def peaks(profile):
    """The columns of the peaks standing well above the background: each run
    above 30 % of the way from the median to the top, at its highest point."""
    floor = np.nanmedian(profile)
    above = np.nan_to_num(profile, nan=floor) > floor + 0.3 * (np.nanmax(profile) - floor)
    edges = np.flatnonzero(np.diff(np.concatenate(([0], above.astype(np.int8), [0]))))
    return [start + int(np.nanargmax(profile[start:end])) for start, end in zip(edges[::2], edges[1::2], strict=True)]


def test_the_page_works_from_the_url_the_view_prints(chromium):
    with view_process() as (process, url):
        chromium.get(url)
        wait(chromium, "the page draws frames", lambda: updates(chromium) >= 3)
        assert text(chromium, "connection") == "connected" and text(chromium, "state") == "running"
        chromium.get("about:blank")
        process.send_signal(signal.SIGINT)
        process.communicate(timeout=WAIT_S)


def test_the_profile_shows_the_peaks_at_their_pixels(chromium, virtual_sensor, tmp_path):
    # The sensor read directly first, for the columns the page must show.
    sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, 1000)
    try:
        sensor.set_timer(UNCLIPPED)
        known = peaks(sensor.read_frame(200).samples.mean(axis=0))
    finally:
        sensor.close()
    with showing(chromium, tmp_path) as (driver, _):
        drawn = driver.execute_script(PROFILE_TOPS, TRACE)
    tops = np.array(drawn["tops"], dtype=float)
    tops[tops < 0] = np.nan
    shown = [drawn["pixels"][column] for column in peaks(drawn["height"] - 1 - tops)]
    tolerance = 3 * 4102 / drawn["bins"]
    assert len(known) >= 3
    assert len(shown) == len(known), (shown, known)
    assert all(abs(a - b) <= tolerance for a, b in zip(shown, known, strict=True)), (shown, known)


def test_the_waterfall_scrolls_down_with_new_lines(page):
    driver, _ = page
    before = driver.execute_script(WATERFALL_ROWS)
    wait(driver, "more lines", lambda: driver.execute_script("return liveView.lines") >= before["lines"] + 20)
    after = driver.execute_script(WATERFALL_ROWS)
    moved = after["lines"] - before["lines"]
    height = len(before["rows"])
    assert 20 <= moved < height // 2
    # Each row has moved down by the lines drawn in between; frames differ by
    # the sensor's noise, so the rows did not stay where they were.
    assert after["rows"][moved:] == before["rows"][: height - moved]
    assert after["rows"][moved:] != before["rows"][moved:]


def test_an_exposure_set_on_the_page_reaches_the_device_and_shows_back(page, virtual_sensor):
    driver, _ = page
    # It travels as three significant digits: the device applies 1230.
    set_exposure(driver, 1234)
    wait(driver, "the applied exposure", lambda: text(driver, "exposure-applied") == "1230")
    assert timer_value(virtual_sensor.timer_word) == 1230
    assert timer_value([c for c in virtual_sensor.commands() if c.code == SET_TIMER][-1].value) == 1230


def drawn_columns(driver, colour):
    return sum(top >= 0 for top in driver.execute_script(PROFILE_TOPS, colour)["tops"])


def test_clipping_turns_the_warning_on_and_marks_the_pixels_red_above_the_held_reference(page):
    driver, _ = page
    assert not driver.find_element(By.ID, "saturation").is_displayed()
    driver.find_element(By.ID, "hold").click()
    set_exposure(driver, CLIPPING)
    wait(driver, "the saturation warning", lambda: driver.find_element(By.ID, "saturation").is_displayed())
    assert text(driver, "saturation") == "SATURATED: 4,102 of 4,102 pixels clipped"
    columns = driver.execute_script("return liveView.plotArea('profile').w")
    # Every pixel clips, and the reference held at the short exposure stays below.
    assert drawn_columns(driver, CLIP) > columns * 0.9
    assert drawn_columns(driver, REFERENCE) > columns * 0.9


def test_pause_stops_the_frames_and_resume_brings_them_back(page):
    driver, served = page
    driver.find_element(By.ID, "pause").click()
    wait(driver, "paused", lambda: text(driver, "state") == "paused")
    # A second without frames, then half a second more in which none comes.
    served.wait_for(lambda status: status.frames_per_s == 0, what="no frames")
    frame = driver.execute_script("return liveView.frame.number")
    time.sleep(0.5)
    assert driver.execute_script("return liveView.frame.number") == frame
    driver.find_element(By.ID, "pause").click()
    wait(driver, "frames again", lambda: driver.execute_script("return liveView.frame.number") > frame + 3)
    assert text(driver, "state") == "running"


def test_an_unplug_shows_an_error_and_a_replug_recovers(page, virtual_sensor, capsys):
    driver, served = page
    set_exposure(driver, 250)
    wait(driver, "the applied exposure", lambda: text(driver, "exposure-applied") == "250")
    virtual_sensor.unplug()
    wait(driver, "the failure shown", lambda: "Failed to open device" in text(driver, "failure"))
    assert text(driver, "state") == "failed"
    drawn = updates(driver)
    assert "usb-device view: RuntimeError: Device" in capsys.readouterr().err

    replugged = virtual_device.plug(VENDOR_ID, PRODUCT_ID)
    wait(driver, "running again", lambda: text(driver, "state") == "running")
    wait(driver, "frames again", lambda: updates(driver) > drawn + 3)
    assert not driver.find_element(By.ID, "failure").is_displayed()
    # The device opened anew runs the exposure the page set, not its start-up one.
    assert timer_value(replugged.timer_word) == 250
    assert "the device answers again" in capsys.readouterr().err
    served.wait_for(lambda status: status.state == "running")


def test_the_record_button_records_to_the_file_named_and_stops(page, tmp_path):
    driver, _ = page
    field = driver.find_element(By.ID, "record-file")
    field.clear()
    field.send_keys("aligned.h5")
    driver.find_element(By.ID, "record").click()
    wait(driver, "recording", lambda: text(driver, "recording") == "● recording to aligned.h5")
    wait(driver, "frames recorded", lambda: updates(driver) > 10)
    driver.find_element(By.ID, "record").click()
    wait(driver, "stopped", lambda: text(driver, "record") == "record")
    wait(driver, "closed", lambda: " frames of " in text(driver, "recording"))
    frames = len(open_recording(tmp_path / "aligned.h5").samples)
    assert frames > 0 and text(driver, "recording") == f"{frames:,} frames of 50 rows in aligned.h5"


@contextlib.contextmanager
def another_server():
    """Another web server of this machine, on a port of its own: the headers of each request it gets."""
    seen = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802 (the name http.server calls)
            seen.append({name.lower(): value for name, value in self.headers.items()})
            self.send_response(204)
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, name="another server")
    thread.start()
    try:
        yield server.server_address[1], seen
    finally:
        server.shutdown()
        thread.join()
        server.server_close()


def test_the_token_stays_in_the_tab_and_reaches_no_other_port(page):
    driver, served = page
    # Taken out of the address bar, kept by the tab, in no cookie.
    assert "token" not in driver.current_url
    assert driver.get_cookies() == []
    # / and /?token= in the same tab keep the page connected.
    for path in ("/?token=", "/"):
        driver.get(served.origin + path)
        wait(driver, f"frames from {path}", lambda: updates(driver) >= 3)
    with another_server() as (port, seen):
        for host in ("127.0.0.1", "localhost"):
            driver.get(f"http://{host}:{port}/")
        wait(driver, "both requests", lambda: len(seen) == 2)
    assert not any("cookie" in headers or served.access.token in str(headers) for headers in seen), seen
    # A tab without the token is told where to find it.
    driver.get(served.origin + "/")
    driver.execute_script("sessionStorage.clear(); location.reload()")
    wait(driver, "the token asked for", lambda: "a token is needed" in text(driver, "connection"))
