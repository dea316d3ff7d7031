"""A real sensor on a real USB port, beside the virtual device. Runs only when
the test run opts in with USB_DEVICE_HARDWARE=1 and a 0403:6014 is attached;
the session runs in a process of its own, without the virtual device."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

import virtual_device
from shell import plain_env

SESSION = pathlib.Path(__file__).with_name("link_session.py")


def attached(vendor="0403", product="6014"):
    for device in pathlib.Path("/sys/bus/usb/devices").glob("*"):
        try:
            ids = ((device / "idVendor").read_text().strip(), (device / "idProduct").read_text().strip())
        except OSError:
            continue
        if ids == (vendor, product):
            return True
    return False


pytestmark = [
    pytest.mark.skipif(
        os.environ.get("USB_DEVICE_HARDWARE") != "1", reason="real hardware: opt in with USB_DEVICE_HARDWARE=1"
    ),
    pytest.mark.skipif(not attached(), reason="no 0403:6014 device is attached"),
]


def session(*args, env):
    result = subprocess.run([sys.executable, str(SESSION), *args], env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_real_device_beside_the_virtual_one(capsys):
    real = session(env=plain_env())
    virtual = session("--virtual", env=virtual_device.preload_env())
    rows = [
        ("command round trip, ms", "round_trip_ms", "{:.2f}"),
        ("read_frame(1) per second", "one_row_frames_per_s", "{:,.0f}"),
    ]
    with capsys.disabled():
        print(f"\n{'':<34}{'real':>12}{'virtual':>12}")
        for title, key, form in rows:
            print(f"{title:<34}{form.format(real[key]):>12}{form.format(virtual[key]):>12}")
        for title, key in (("read_frame(1000), MB/s", "mb_per_s"), ("share of 40 MB/s", "of_link")):
            print(f"{title:<34}{real['large_frame'][key]:>12.3g}{virtual['large_frame'][key]:>12.3g}")
    assert real["whole_frames"]
    assert virtual["whole_frames"]
