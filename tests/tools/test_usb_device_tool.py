"""usb-device, run as a user would: from the shell, without the virtual device
preloaded, or in-process where a fault must be armed first."""

import importlib.metadata
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest

import usb_device
import usb_device_cli
import virtual_device
from shell import BIN, plain_env, run
from usb_device_cli import link, timer
from usb_device_cli.doctor import shipped_rules, udev_rule
from virtual_device import Fault

TOOL = str(BIN / "usb-device")
ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.mark.parametrize("name", ["frame.npz", "frame.npy"])
def test_acquire_writes_the_rows_and_a_picture(tmp_path, name):
    out, picture = tmp_path / name, tmp_path / "frame.png"
    result = run(
        [
            TOOL,
            "acquire",
            "--virtual",
            "--rows",
            "250",
            "--piece-rows",
            "100",
            "--exposure",
            "300",
            "--out",
            str(out),
            "--plot",
            str(picture),
        ]
    )
    assert result.returncode == 0, result.stderr
    assert "250 rows of 4102 pixels" in result.stdout
    assert picture.stat().st_size > 10_000
    if name.endswith(".npz"):
        with np.load(out) as arrays:
            samples, clipped = arrays["samples"], arrays["clipped"]
        assert clipped.dtype == np.uint8
        np.testing.assert_array_equal(clipped, samples == 65535)
        assert clipped.any(), "exposure 300 clips the peaks"
    else:
        samples = np.load(out)
    assert samples.dtype == np.int32 and samples.shape == (250, 4102)
    # Rows from several pieces are distinct rows, not one piece repeated.
    assert not np.array_equal(samples[0], samples[100])


def test_ctrl_c_stops_between_pieces_and_keeps_the_rows(tmp_path):
    out, rows = tmp_path / "frame.npz", 40_000
    process = subprocess.Popen(
        [
            TOOL,
            "acquire",
            "--virtual",
            "--rows",
            str(rows),
            "--piece-rows",
            "50",
            "--exposure",
            "1000",
            "--out",
            str(out),
        ],
        env=plain_env(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    progress, seen = [], threading.Event()

    def watch():
        for chunk in iter(lambda: process.stderr.read(1), ""):
            progress.append(chunk)
            if re.search(r"\b[1-9]\d*/40000", "".join(progress[-40:])):
                seen.set()

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    assert seen.wait(120), "".join(progress)
    process.send_signal(signal.SIGINT)
    stdout, _ = process.communicate(timeout=120)
    watcher.join(10)
    assert process.returncode == 130, "".join(progress)
    with np.load(out) as arrays:
        kept = arrays["samples"].shape[0]
        assert arrays["clipped"].shape[0] == kept
    assert 0 < kept < rows and kept % 50 == 0
    assert f"{kept} rows of 4102 pixels" in stdout


def test_a_device_failure_keeps_the_rows_read_before_it(device, tmp_path, capsys):
    # Commands: three at start-up, the exposure, then one per piece: the second piece fails.
    device.inject(Fault.BAD_CHUNK_TAG, nth=6, arg=0)
    out = tmp_path / "frame.npz"
    status = usb_device_cli.main(["acquire", "--rows", "300", "--piece-rows", "100", "--out", str(out)])
    assert status == 1
    assert "Received bad #DAT magic from device after 100 rows" in capsys.readouterr().err
    with np.load(out) as arrays:
        assert arrays["samples"].shape == (100, 4102)


def test_doctor_prints_the_udev_rule_the_package_ships():
    shipped = pathlib.Path(shipped_rules())
    source = ROOT / "cli" / "usb_device_cli" / "udev" / shipped.name
    assert shipped.read_text() == source.read_text()
    assert udev_rule(0x0403, 0x6014) in shipped.read_text().splitlines()
    result = run([TOOL, "doctor", "--udev-rule", "--vendor-id", "1234", "--product-id", "0xABCD"])
    assert result.returncode == 0, result.stderr
    assert str(shipped) in result.stdout
    assert 'ATTRS{idVendor}=="1234", ATTRS{idProduct}=="abcd"' in result.stdout.splitlines()[-1]


# Ids as lsusb prints them, with or without 0x; another vendor's device is found too.
@pytest.mark.parametrize("ids", [("0403", "6014"), ("0x0403", "0x6014"), ("1234", "5678")])
def test_doctor_reports_the_virtual_device(ids):
    result = run([TOOL, "doctor", "--virtual", "--vendor-id", ids[0], "--product-id", ids[1]])
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    vendor, product = (int(i, 16) for i in ids)
    assert re.match(rf"Bus \d{{3}} Device \d{{3}}: ID {vendor:04x}:{product:04x} [^,]+, serial VD\d+", lines[0])
    assert "  open: yes, this user may open it" in lines
    assert "  kernel driver: none" in lines
    assert "  EEPROM: channel A in FIFO mode, as synchronous FIFO needs" in lines
    assert lines[-1].startswith(f"  -> UsbDevice({vendor:#06x}, {product:#06x}, ...) opens this one")


@pytest.mark.skipif(bool(os.path.isdir("/dev/bus/usb") and os.listdir("/dev/bus/usb")), reason="a USB bus is visible")
def test_doctor_says_when_no_usb_bus_is_visible():
    result = run([TOOL, "doctor"])
    assert result.returncode == 1
    assert result.stdout.startswith("No USB bus is visible")


def test_list_and_doctor_show_several_sensors_in_opening_order(capsys):
    first, second, third = (virtual_device.plug() for _ in range(3))
    first.set_held_elsewhere()
    held = usb_device.UsbDevice(0x0403, 0x6014, 1000)  # takes the second: the first is held
    assert usb_device_cli.main(["list", "--json"]) == 0
    listed = json.loads(capsys.readouterr().out)
    assert [d["busy"] for d in listed] == [True, True, False]
    assert [d["opened_first"] for d in listed] == [False, False, True]
    assert len({d["serial"] for d in listed}) == 3
    assert usb_device_cli.main(["list"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert [("busy" in line, line.endswith("opens this one")) for line in lines] == [
        (True, False),
        (True, False),
        (False, True),
    ]
    assert usb_device_cli.main(["doctor"]) == 0
    assert capsys.readouterr().out.count("interface: BUSY") == 2
    # The program's own sensors, through the Python call and through --virtual, which leaves them plugged.
    assert [d.as_json() for d in usb_device_cli.list_devices()] == [
        {k: v for k, v in d.items() if k != "opened_first"} for d in listed
    ]
    assert usb_device_cli.main(["list", "--virtual", "--json"]) == 0
    assert json.loads(capsys.readouterr().out) == listed
    assert all(sensor.plugged for sensor in (first, second, third))
    held.close()


# libusb's own name of the error, and the udev rule where it is permission.
@pytest.mark.parametrize(
    "error, says",
    [
        (-3, "  open: NO, permission denied on /dev/bus/usb/"),
        (-1, "  open: NO, LIBUSB_ERROR_IO (LIBUSB_DEBUG=3 makes libusb say more)"),
        (-6, "  open: NO, LIBUSB_ERROR_BUSY (LIBUSB_DEBUG=3 makes libusb say more)"),
    ],
)
def test_doctor_says_why_a_device_cannot_be_opened(device, capsys, error, says):
    device.inject(Fault.OPEN_ERROR, arg=error)
    assert usb_device_cli.main(["doctor"]) == 1
    assert any(line.startswith(says) for line in capsys.readouterr().out.splitlines())


def test_the_tool_loads_the_virtual_device_only_for_virtual():
    listed = run(
        [sys.executable, "-c", "import sys, usb_device_cli; usb_device_cli.main(['list']); print(sorted(sys.modules))"]
    )
    assert "'virtual_device'" not in listed.stdout


# The tools' figures of the link are the module's and the virtual chip's, read from their C++.
@pytest.mark.parametrize(
    "header, pattern, value",
    [
        ("device/wire_format.h", r"kBytesPerPixel = (\d+);", link.BYTES_PER_PIXEL),
        ("virtual_device/src/device_stream.h", r"kDefaultLinkRate = ([\d.e]+);", link.LINK_BYTES_PER_S),
    ],
)
def test_the_tools_count_the_link_as_the_cpp_does(header, pattern, value):
    (found,) = re.findall(pattern, (ROOT / header).read_text())
    assert float(found) == value


@pytest.mark.parametrize("command", [["list", "--virtual"], ["doctor", "--virtual"]])
def test_a_closed_standard_output_ends_the_tool_quietly(command):
    # A reader that has gone, as `usb-device list | head -1` leaves it once head exits.
    reader, writer = os.pipe()
    os.close(reader)
    try:
        result = subprocess.run(
            [TOOL, *command],
            stdout=writer,
            capture_output=False,
            stderr=subprocess.PIPE,
            env=plain_env(),
            text=True,
            timeout=120,
        )
    finally:
        os.close(writer)
    assert (result.returncode, result.stderr) == (1, "")


def test_every_command_that_reads_frames_starts_at_one_exposure():
    defaults = {
        usb_device_cli.parser().parse_args([command, *arguments]).exposure
        for command, arguments in [("acquire", []), ("record", ["--rows", "1", "--out", "r.h5"]), ("view", [])]
    }
    assert defaults == {timer.DEFAULT_EXPOSURE}


# Without --virtual the tool meets the machine's real USB buses, which have no sensor here.
@pytest.mark.parametrize(
    "arguments, status, message",
    [
        (["--version"], 0, f"usb-device {importlib.metadata.version('usb_device')}\n"),
        (["acquire", "--virtual", "--rows", "1"], 0, "frame: 1 row of 4102 pixels"),
        (["acquire"], 1, "Failed to open device (run `usb-device doctor` to learn why)"),
        (["acquire", "--virtual", "--out", "x.txt"], 2, "--out must end in .npz or .npy"),
        (["acquire", "--virtual", "--vendor-id", "4O3"], 2, "'4O3' is not a USB id: 4 hex digits"),
        (["acquire", "--virtual", "--exposure", "-1"], 2, "--exposure must be 0 to 102399"),
        (
            ["acquire", "--virtual", "--rows", "200000000"],
            2,
            "`usb-device record` writes frames to a file as they come",
        ),
        (["acquire", "--virtual", "--timeout-ms", "0"], 2, "'0': the deadline must be 1 to 2147483647 ms"),
        (["record", "--virtual", "--rows", "1", "--out", "r.h5", "--timeout-ms", "-1"], 2, "the deadline must be 1"),
        (["view", "--virtual", "--timeout-ms", "2147483648"], 2, "the deadline must be 1 to 2147483647 ms"),
        (["record", "--virtual", "--rows", "1", "--frames", "0", "--out", "x.h5"], 2, "--frames must be 1 or more"),
        (["record", "--virtual", "--rows", "1", "--duration", "-1", "--out", "x.h5"], 2, "--duration must be more"),
        (["record", "--virtual", "--rows", "1", "--buffer", "0", "--out", "x.h5"], 2, "--buffer must be more than 0"),
        (["doctor"], 1, 'UsbDevice(0x0403, 0x6014, ...) would fail with "Failed to open device"'),
    ],
)
def test_what_the_tool_says(tmp_path, arguments, status, message):
    result = run([TOOL, *arguments], cwd=tmp_path)
    assert result.returncode == status
    assert message in result.stdout + result.stderr
    assert "Traceback" not in result.stderr
