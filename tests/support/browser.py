"""Headless Chromium from Debian (`chromium`, `chromium-driver`), driven by
Selenium through Debian's chromedriver, for the live view's page."""

import os
import shutil

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service

# Chromium reaches nothing but the page it is given.
QUIET = (
    "--headless=new",
    "--disable-gpu",
    "--disable-dev-shm-usage",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    "--no-default-browser-check",
    "--hide-scrollbars",
    "--force-device-scale-factor=1",
)


class BrowserUnavailable(Exception):
    """Chromium cannot start here; the text says why."""


def start(width: int = 1400, height: int = 1000) -> webdriver.Chrome:
    binary, driver = shutil.which("chromium"), shutil.which("chromedriver")
    if binary is None or driver is None:
        raise BrowserUnavailable("chromium or chromium-driver is not installed (scripts/setup installs both)")
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    for argument in (*QUIET, f"--window-size={width},{height}"):
        options.add_argument(argument)
    if os.geteuid() == 0:
        # Chromium's sandbox refuses to run as root.
        options.add_argument("--no-sandbox")
    # The virtual device and a sanitizer runtime are preloaded for the tests' own process, not the browser's.
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    try:
        # With the driver given, Selenium looks for nothing on the internet.
        return webdriver.Chrome(service=Service(driver, env=env), options=options)
    except WebDriverException as error:
        raise BrowserUnavailable(f"Chromium did not start: {error.msg}") from error
