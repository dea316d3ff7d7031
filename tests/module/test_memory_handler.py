"""Which NumPy memory handler the arrays come from, and that the host's stays current."""

import asyncio
import contextvars
import ctypes
import importlib.util
import pathlib
import subprocess
import sysconfig

import numpy as np
import pytest

from documented import PIXELS, PRODUCT_ID, VENDOR_ID
from shell import run_python

get_handler_name = np._core.multiarray.get_handler_name

FRAME_MEMORY = "usb_device_frame_memory"
DEFAULT = "default_allocator"
HOST = "host_handler"


@pytest.fixture(scope="session")
def host_handler(tmp_path_factory):
    """A compiled module with a handler of the host program's own and a way to make any handler current."""
    target = tmp_path_factory.mktemp("host_handler") / f"host_handler{sysconfig.get_config_var('EXT_SUFFIX')}"
    command = [
        *sysconfig.get_config_var("CC").split(),
        *sysconfig.get_config_var("CCSHARED").split(),
        "-shared",
        f"-I{sysconfig.get_paths()['include']}",
        f"-I{np.get_include()}",
        str(pathlib.Path(__file__).with_name("host_handler.c")),
        "-o",
        str(target),
    ]
    subprocess.run(command, check=True, capture_output=True)
    found = importlib.util.spec_from_file_location("host_handler", target)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.fixture(params=[DEFAULT, HOST])
def host(request, host_handler):
    """The handler current in the host program while the test runs."""
    if request.param == DEFAULT:
        yield DEFAULT
        return
    previous = host_handler.set_handler(host_handler.handler())
    try:
        yield HOST
    finally:
        host_handler.set_handler(previous)


# Arrays from 128 KiB on take frame memory; rows x 4102 x 4 bytes of samples
# cross that between 7 and 8 rows, rows x 4102 flags between 31 and 32.
@pytest.mark.parametrize(
    "name, rows, large",
    [
        ("samples", 0, False),
        ("samples", 7, False),
        ("samples", 8, True),
        ("clipped", 31, False),
        ("clipped", 32, True),
        ("samples", 1000, True),
    ],
)
def test_large_arrays_come_from_frame_memory_and_small_ones_from_the_current_handler(
    sensor, device, host, name, rows, large
):
    array = getattr(sensor.read_frame(rows), name)
    assert get_handler_name(array) == (FRAME_MEMORY if large else host)
    assert get_handler_name() == host


def read_both(sensor):
    for rows in (1, 40):
        frame = sensor.read_frame(rows)
        assert frame.samples.shape == frame.clipped.shape == (rows, 4102)
    return get_handler_name()


async def read_in_tasks(sensor):
    async def task():
        await asyncio.sleep(0)
        return read_both(sensor)

    first, second = await asyncio.gather(task(), task())
    assert first == second
    return first


CONTEXTS = {
    "here": read_both,
    "asyncio tasks": lambda sensor: asyncio.run(read_in_tasks(sensor)),
    "contextvars copy": lambda sensor: contextvars.copy_context().run(read_both, sensor),
}


@pytest.mark.parametrize("context", CONTEXTS)
def test_the_host_handler_is_current_again_after_every_property_read(sensor, device, host, context):
    assert CONTEXTS[context](sensor) == host
    assert get_handler_name() == host


# Each array is resized through the handler it came from, step by step across
# the 128 KiB threshold, and compared with an ordinary array resized alike.
@pytest.mark.parametrize(
    "name, rows, shapes",
    [
        ("samples", 8, [(1, 10), (40, PIXELS)]),
        ("samples", 40, [(3 * 40 * PIXELS,), (2, 2)]),
        ("clipped", 32, [(31, PIXELS), (33, PIXELS), (0,)]),
        ("clipped", 31, [(500, PIXELS)]),
    ],
)
def test_resizing_across_the_threshold_keeps_data_and_handler(sensor, device, name, rows, shapes):
    device.set_pattern(start=0x7F00)
    array = getattr(sensor.read_frame(rows), name)
    handler = get_handler_name(array)
    model = array.copy()
    for shape in shapes:
        array.resize(shape, refcheck=False)
        model.resize(shape, refcheck=False)
        np.testing.assert_array_equal(array, model)
        assert get_handler_name(array) == handler


DAMAGED_HEADER = f"""
import ctypes, sys, usb_device, virtual_device
virtual_device.plug({VENDOR_ID}, {PRODUCT_ID})
array = usb_device.UsbDevice({VENDOR_ID}, {PRODUCT_ID}, 100).read_frame(8).samples
ctypes.memset(array.ctypes.data - 8, 0, 8)
if sys.argv[1] == "free":
    del array
else:
    array.resize(1, refcheck=False)
print("went on")
"""


@pytest.mark.parametrize("operation", ["free", "resize"])
def test_a_block_without_its_marker_stops_the_process(operation):
    result = run_python(DAMAGED_HEADER, operation)
    assert result.returncode != 0 and "went on" not in result.stdout
    assert f"NumPy asked to {operation} a block without the frame memory marker" in result.stderr


POOLED_BLOCK = f"""
import ctypes, sys, usb_device, virtual_device
virtual_device.plug({VENDOR_ID}, {PRODUCT_ID})
array = usb_device.UsbDevice({VENDOR_ID}, {PRODUCT_ID}, 100).read_frame(8).samples
address = array.ctypes.data
if sys.argv[1] == "freed":
    del array
else:
    address += array.nbytes
ctypes.string_at(address, 16)
print("read")
"""


@pytest.mark.skipif(not hasattr(ctypes.CDLL(None), "__asan_poison_memory_region"), reason="needs the ASan build")
@pytest.mark.parametrize("where", ["freed", "past the end"])
def test_the_sanitized_build_reports_reads_of_frame_memory_nobody_owns(where):
    result = run_python(POOLED_BLOCK, where)
    assert "read" not in result.stdout
    assert "AddressSanitizer: use-after-poison" in result.stderr
