"""A screenshot of the live view for the demo: `usb-device view --virtual` as
a user starts it, its page in headless Chromium with a reference held at one
exposure and the live trace at a longer one, the change half way down the
waterfall, then Ctrl-C. Writes the PNG named on the command line; says so and
writes nothing where Chromium cannot start."""

import pathlib
import signal
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "support"))

from selenium.webdriver.common.by import By  # noqa: E402

import browser  # noqa: E402

REFERENCE, LIVE = 200, 250  # the live trace clips the tallest peak: the warning shows
WATERFALL_LINES = 320  # about the waterfall's height
WAIT_S = 60


def wait_for(driver, script, what):
    deadline = time.monotonic() + WAIT_S
    while not driver.execute_script(script):
        if time.monotonic() > deadline:
            raise SystemExit(f"view_screenshot: the page never showed {what}")
        time.sleep(0.1)


def set_exposure(driver, value):
    field = driver.find_element(By.ID, "exposure")
    field.clear()
    field.send_keys(str(value))
    driver.find_element(By.ID, "exposure-set").click()
    wait_for(driver, f"return liveView.status && liveView.status.exposure === {value}", f"exposure {value}")


def main():
    out = pathlib.Path(sys.argv[1])
    try:
        driver = browser.start(1400, 1000)
    except browser.BrowserUnavailable as reason:
        print(f"view_screenshot: no screenshot of the live view: {reason}", file=sys.stderr)
        return 0
    command = [str(pathlib.Path(sys.executable).parent / "usb-device"), "view", "--virtual", "--port", "0"]
    server = subprocess.Popen([*command, "--exposure", str(REFERENCE)], stdout=subprocess.PIPE, text=True)
    try:
        url = server.stdout.readline().split("open ", 1)[1].split()[0]
        driver.get(url)
        wait_for(driver, f"return liveView.lines > {WATERFALL_LINES}", "the waterfall filled")
        driver.find_element(By.ID, "hold").click()
        set_exposure(driver, LIVE)
        lines = driver.execute_script("return liveView.lines")
        wait_for(driver, f"return liveView.lines > {lines + WATERFALL_LINES // 2}", "half a waterfall more")
        out.parent.mkdir(parents=True, exist_ok=True)
        driver.save_screenshot(str(out))
    finally:
        driver.quit()
        server.send_signal(signal.SIGINT)
        status = server.wait(WAIT_S)
    print(f"live view: {out}")
    return status


if __name__ == "__main__":
    sys.exit(main())
