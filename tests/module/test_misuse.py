"""Plain Python that reaches past the constructor or into a subinterpreter raises; it never crashes."""

import pytest

from documented import PRODUCT_ID, VENDOR_ID
from shell import run_python

NEVER_CONSTRUCTED = f"""
import sys, usb_device, virtual_device
virtual_device.plug({VENDOR_ID}, {PRODUCT_ID})
cls = getattr(usb_device, sys.argv[1])
target = cls.__new__(cls)
if sys.argv[3] == "after a failed __init__":
    try:
        target.__init__({VENDOR_ID}, {PRODUCT_ID} + 1, 100)
    except RuntimeError:
        pass
try:
    eval("target." + sys.argv[2])
except TypeError as error:
    print(error)
"""


MEMBERS = [
    ("UsbDevice", "read_frame(1)"),
    ("UsbDevice", "get_pixel_count()"),
    ("UsbDevice", "set_timer(1)"),
    ("UsbDevice", "close()"),
    ("UsbDevice", "is_opened"),
    ("Frame", "samples"),
    ("Frame", "clipped"),
]


@pytest.mark.parametrize(
    "cls, member, how",
    [(cls, member, "never") for cls, member in MEMBERS]
    + [(cls, member, "after a failed __init__") for cls, member in MEMBERS if cls == "UsbDevice"],
)
def test_members_of_an_object_never_constructed_raise_type_error(cls, member, how):
    result = run_python(NEVER_CONSTRUCTED, cls, member, how)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == f"usb_device.{cls} object was never constructed"


SUBINTERPRETER = f"""
import sys, _interpreters
import virtual_device
if sys.argv[1] == "main first":
    import usb_device
interpreter = _interpreters.create("legacy")
_interpreters.run_string(interpreter, '''
try:
    import usb_device
    print("imported")
except ImportError as error:
    print(type(error).__name__, error)
''')
_interpreters.destroy(interpreter)
import usb_device
virtual_device.plug({VENDOR_ID}, {PRODUCT_ID})
frame = usb_device.UsbDevice({VENDOR_ID}, {PRODUCT_ID}, 100).read_frame(40)
print(frame.samples.shape, frame.clipped.shape)
"""


@pytest.mark.parametrize("order", ["subinterpreter first", "main first"])
def test_a_subinterpreter_is_refused_and_the_main_interpreter_goes_on(order):
    result = run_python(SUBINTERPRETER, order)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "ImportError usb_device cannot be imported in a subinterpreter",
        "(40, 4102) (40, 4102)",
    ]
