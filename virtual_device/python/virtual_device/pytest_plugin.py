"""pytest plugin: the fixture `virtual_sensor`, a freshly plugged virtual device per test.

Installed with the package and registered through the pytest11 entry point.
libftdi binds to the virtual device only when it is preloaded, so a run that
uses one of the fixtures below is re-executed once, right after collection,
with the library preloaded; every other run is left as it is. A run spread
over pytest-xdist workers is re-executed before the workers start, so they
inherit the library.

The library cannot be unloaded from a process: in a preloaded run, a test
marked `real_usb` (one that needs the machine's real libusb: real hardware,
or a check that the library is absent) is skipped with the command that runs
it apart, `pytest -m real_usb`, where nothing is preloaded.
"""

from collections.abc import Callable, Iterator
from types import ModuleType

import pytest

import virtual_device
from virtual_device import loading

FIXTURES = ("virtual_sensor", "virtual_device_library")
REAL_USB = "real_usb"

# Takes back the run's hand-over of the terminal, once the run is over.
_UNREGISTER = pytest.StashKey[Callable[[], None]]()


@pytest.hookimpl(tryfirst=True)
def pytest_load_initial_conftests(early_config: pytest.Config) -> None:
    # Registered this early because a conftest.py may call ensure_loaded() as it is imported.
    early_config.stash[_UNREGISTER] = loading.before_reexecute(lambda: release_terminal(early_config))


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers",
        f"{REAL_USB}: needs the real libusb (real hardware, or no virtual device); skipped in a run "
        f"preloaded with the virtual device: run these apart with `pytest -m {REAL_USB}`",
    )


@pytest.hookimpl(tryfirst=True)
def pytest_sessionstart(session: pytest.Session) -> None:
    # pytest-xdist's workers collect, each in a process the controller starts:
    # only the controller can still be re-executed, and they inherit from it.
    if session.config.pluginmanager.has_plugin("dsession") and not virtual_device.is_loaded():
        virtual_device.ensure_loaded()


def pytest_unconfigure(config: pytest.Config) -> None:
    unregister = config.stash.get(_UNREGISTER, None)
    if unregister is not None:
        unregister()
        del config.stash[_UNREGISTER]


def pytest_report_header(config: pytest.Config) -> str:
    if virtual_device.is_loaded():
        return f"virtual_device: loaded from {virtual_device.LIBRARY}"
    return "virtual_device: not loaded (a run with tests using virtual_sensor re-runs itself with it preloaded)"


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    # trylast: after -k and -m have deselected what will not run.
    if virtual_device.is_loaded():
        reason = (
            f"marked {REAL_USB}: this run is preloaded with the virtual device, for the tests that use it; "
            f"run it apart with `pytest -m {REAL_USB}`"
        )
        for item in items:
            if item.get_closest_marker(REAL_USB) is not None:
                item.add_marker(pytest.mark.skip(reason=reason))
        return
    if config.option.collectonly:
        return
    if any(name in FIXTURES for item in items for name in getattr(item, "fixturenames", ())):
        if hasattr(config, "workerinput"):
            # A pytest-xdist worker, started by a controller that was not re-executed.
            raise pytest.UsageError(
                "the virtual device is not preloaded in this pytest-xdist worker: "
                "start the run with `virtual-device run -- pytest ...`"
            )
        virtual_device.ensure_loaded()


def release_terminal(config: pytest.Config) -> None:
    """Stop pytest's output capture before the run is re-executed, or the new
    process would write into the files pytest captures output in."""
    capture = config.pluginmanager.getplugin("capturemanager")
    if capture is not None:
        capture.stop_global_capturing()
    reporter = config.pluginmanager.getplugin("terminalreporter")
    line = "virtual_device: re-running pytest with the virtual device preloaded"
    if reporter is not None:
        reporter.write_line(line, bold=True)
    else:
        print(line, flush=True)


@pytest.fixture
def virtual_device_library() -> Iterator[ModuleType]:
    """The virtual_device module with its library loaded and reset before and after the test."""
    if not virtual_device.is_loaded():
        pytest.fail(
            "the virtual device is not loaded: request `virtual_sensor` or `virtual_device_library` "
            "as a test argument (not through getfixturevalue), so the run is re-executed with it"
        )
    virtual_device.reset()
    yield virtual_device
    virtual_device.reset()


@pytest.fixture
def virtual_sensor(virtual_device_library: ModuleType) -> virtual_device.Device:
    """A virtual FT232H with the line sensor, plugged as 0x0403/0x6014: the object plug() returns."""
    device: virtual_device.Device = virtual_device_library.plug(0x0403, 0x6014)
    return device
