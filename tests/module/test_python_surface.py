"""The Python surface: signatures, argument conversion, properties and arrays."""

import gc
import os
import pathlib
import subprocess

import numpy as np
import pytest

import usb_device
from documented import PIXELS, PRODUCT_ID, VENDOR_ID
from probes import TIMEOUT_MS
from shell import run_python


def incompatible(member):
    return pytest.raises(TypeError, match=f"^{member}\\(\\): incompatible (function|constructor) arguments")


def test_module_contents_and_signatures():
    assert [name for name in vars(usb_device) if not name.startswith("__")] == ["UsbDevice", "Frame"]
    assert usb_device.__doc__ is None
    U = usb_device.UsbDevice
    assert U.__init__.__doc__ == "__init__(self: usb_device.UsbDevice, arg0: int, arg1: int, arg2: int) -> None\n"
    assert U.read_frame.__doc__ == "read_frame(self: usb_device.UsbDevice, arg0: int) -> Frame\n"
    assert U.get_pixel_count.__doc__ == "get_pixel_count(self: usb_device.UsbDevice) -> int\n"
    assert U.set_timer.__doc__ == "set_timer(self: usb_device.UsbDevice, arg0: int) -> None\n"
    assert U.close.__doc__ == "close(self: usb_device.UsbDevice) -> None\n"
    assert U.is_opened.fget.__doc__ == "(arg0: usb_device.UsbDevice) -> bool\n"
    assert usb_device.Frame.samples.fget.__doc__ == "(arg0: usb_device.Frame) -> numpy.ndarray[numpy.int32]\n"
    assert usb_device.Frame.clipped.fget.__doc__ == "(arg0: usb_device.Frame) -> numpy.ndarray[numpy.uint8]\n"


@pytest.mark.parametrize(
    "args",
    [
        (VENDOR_ID, PRODUCT_ID, 1000.0),
        (float(VENDOR_ID), PRODUCT_ID, TIMEOUT_MS),
        (VENDOR_ID, PRODUCT_ID, 2**31),
        (VENDOR_ID, PRODUCT_ID, -(2**31) - 1),
        (VENDOR_ID, PRODUCT_ID),
        (VENDOR_ID, PRODUCT_ID, TIMEOUT_MS, 0),
    ],
)
def test_constructor_refuses_arguments_before_touching_the_device(device, args):
    with incompatible("__init__"):
        usb_device.UsbDevice(*args)
    assert device.counters()["control_calls"] == 0


@pytest.mark.parametrize("timeout", [2**31 - 1, np.int64(100), np.uint8(100), -5, 0])
def test_constructor_accepts_int32_and_integer_like(device, timeout):
    assert usb_device.UsbDevice(np.int32(VENDOR_ID), PRODUCT_ID, timeout).is_opened


def test_keywords_never_match(sensor, device):
    with incompatible("__init__"):
        usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, timeout_ms=TIMEOUT_MS)
    with incompatible("read_frame"):
        sensor.read_frame(rows=1)
    with incompatible("set_timer"):
        sensor.set_timer(arg0=1)


@pytest.mark.parametrize(
    "call, member",
    [
        (lambda s: s.set_timer(-1), "set_timer"),
        (lambda s: s.set_timer(2**64), "set_timer"),
        (lambda s: s.set_timer(10.0), "set_timer"),
        (lambda s: s.set_timer(), "set_timer"),
        (lambda s: s.read_frame(1.0), "read_frame"),
        (lambda s: s.read_frame(2**31), "read_frame"),
        (lambda s: s.read_frame(), "read_frame"),
        (lambda s: s.read_frame(1, 2), "read_frame"),
        (lambda s: s.get_pixel_count(1), "get_pixel_count"),
        (lambda s: s.close(None), "close"),
    ],
)
def test_methods_refuse_arguments_before_any_traffic(sensor, device, call, member):
    with incompatible(member):
        call(sensor)
    assert len(device.commands()) == 3


def test_integer_like_arguments_are_accepted(sensor, device):
    sensor.set_timer(np.uint64(1000))
    assert device.commands()[-1].value == 66536
    assert sensor.read_frame(np.int16(2)).samples.shape == (2, PIXELS)


def test_read_only_members(sensor):
    with pytest.raises(AttributeError):
        sensor.is_opened = False
    with pytest.raises(TypeError):
        sensor.is_opened()
    with pytest.raises(AttributeError):
        sensor.anything = 1
    frame = sensor.read_frame(1)
    for name in ("samples", "clipped"):
        with pytest.raises(AttributeError):
            setattr(frame, name, None)
        with pytest.raises(AttributeError):
            delattr(frame, name)
    with pytest.raises(TypeError, match=r"^usb_device\.Frame: No constructor defined!$"):
        usb_device.Frame()


def test_second_init_is_ignored(sensor, device):
    before = device.counters()
    assert sensor.__init__(VENDOR_ID, PRODUCT_ID, TIMEOUT_MS) is None
    assert device.counters() == before


@pytest.mark.parametrize("rows", [0, 1, 5])
def test_arrays_are_new_owned_copies(sensor, device, rows):
    frame = sensor.read_frame(rows)
    for name, dtype, strides in (("samples", np.int32, (4 * PIXELS, 4)), ("clipped", np.uint8, (PIXELS, 1))):
        first, second = getattr(frame, name), getattr(frame, name)
        assert first is not second
        assert first.dtype == dtype and first.shape == (rows, PIXELS)
        # NumPy 2 gives every empty array zero strides, whatever it was built with.
        assert first.strides == (strides if rows else (0, 0))
        for array in (first, second):
            assert array.base is None
            assert array.flags.owndata and array.flags.writeable and array.flags.c_contiguous
        np.testing.assert_array_equal(first, second)
        first[...] = 7
        np.testing.assert_array_equal(getattr(frame, name), second)


def test_arrays_outlive_frame_and_device(sensor, device):
    device.set_pattern(start=5)
    frame = sensor.read_frame(2)
    samples, clipped = frame.samples, frame.clipped
    kept = samples.copy(), clipped.copy()
    late_frame = sensor.read_frame(1)
    sensor.close()
    del frame, sensor
    gc.collect()
    np.testing.assert_array_equal(samples, kept[0])
    np.testing.assert_array_equal(clipped, kept[1])
    assert late_frame.samples.shape == (1, PIXELS)


NO_NUMPY_SESSION = """
import sys

class RefuseNumpy:
    def find_spec(self, name, path=None, target=None):
        if name == "numpy" or name.startswith("numpy."):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)

sys.meta_path.insert(0, RefuseNumpy())
import virtual_device, usb_device
virtual_device.plug(0x0403, 0x6014)
device = usb_device.UsbDevice(0x0403, 0x6014, 100)
frame = device.read_frame(2)
assert "numpy" not in sys.modules
try:
    frame.samples
except ModuleNotFoundError:
    print("refused")
"""


def test_import_and_acquisition_work_without_numpy():
    result = run_python(NO_NUMPY_SESSION)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "refused"


def other_pythons():
    root = pathlib.Path(os.environ.get("PYENV_ROOT", pathlib.Path.home() / ".pyenv"))
    found = sorted(root.glob("versions/3.*/bin/python3"))
    return [str(p) for p in found if not p.parent.parent.name.startswith("3.13")]


# Lazy binding lets the entry point run and refuse the interpreter before the
# loader trips over C API functions that older interpreters lack.
VERSION_PROBE = """
import importlib.machinery, importlib.util, os, sys
sys.setdlopenflags(os.RTLD_LAZY)
loader = importlib.machinery.ExtensionFileLoader("usb_device", sys.argv[1])
found = importlib.util.spec_from_file_location("usb_device", sys.argv[1], loader=loader)
try:
    importlib.util.module_from_spec(found)
except ImportError as error:
    print(error)
"""


def test_other_interpreter_versions_are_refused():
    pythons = other_pythons()
    if not pythons:
        pytest.skip("no interpreter other than 3.13 at hand")
    python = pythons[-1]
    version = subprocess.run([python, "-c", "import sys; print(sys.version)"], capture_output=True, text=True)
    result = subprocess.run([python, "-c", VERSION_PROBE, usb_device.__file__], capture_output=True, text=True)
    assert result.stdout.strip() == (
        "Python version mismatch: module was compiled for Python 3.13, "
        f"but the interpreter version is incompatible: {version.stdout.strip()}."
    ), result.stderr
