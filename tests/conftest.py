import pathlib

import pytest

import virtual_device

FAKETIME = pathlib.Path("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1")


def pytest_make_parametrize_id(config, val, argname):
    """Cases name their faults and documented failures ("READ_ERROR-Device
    read error"), where pytest would number them ("fault3-expected2")."""
    if isinstance(val, virtual_device.Fault):
        return val.name
    if isinstance(val, tuple) and len(val) == 2 and isinstance(val[0], type) and issubclass(val[0], Exception):
        return val[1]
    return None


@pytest.fixture(autouse=True)
def fresh_virtual_device(virtual_device_library):
    # Through the installed pytest plugin: the run is re-executed with the
    # virtual device preloaded, and the library is reset around every test.
    return virtual_device_library


@pytest.fixture
def device():
    """The default 0x0403/0x6014 device, plugged, in FAST timing."""
    virtual_device.set_timing(False)
    return virtual_device.plug(0x0403, 0x6014)


@pytest.fixture
def faketime_env():
    """Makes the environment of a child process whose wall clock libfaketime
    fakes, with the given FAKETIME_* settings and the virtual device preloaded.
    The monotonic clock stays real, and every clock call reads the settings
    anew. Skips the test where libfaketime is not installed."""
    if not FAKETIME.exists():
        pytest.skip("libfaketime is not installed")

    def make(**settings):
        env = virtual_device.preload_env()
        env["LD_PRELOAD"] = f"{env['LD_PRELOAD']} {FAKETIME}"
        env.pop("FAKETIME", None)
        env.update(FAKETIME_DONT_FAKE_MONOTONIC="1", FAKETIME_NO_CACHE="1", **settings)
        return env

    return make
