"""The pytest plugin in a user's own project: no conftest code, nothing preloaded."""

import sys
import textwrap

import pytest

from shell import run

USES_FIXTURE = """
    import pytest
    import usb_device

    @pytest.mark.parametrize("rows", [1, 3])
    def test_read(virtual_sensor, rows):
        assert virtual_sensor.counters()["opens"] == 0  # a fresh device for each test
        d = usb_device.UsbDevice(0x0403, 0x6014, 1000)
        assert d.read_frame(rows).samples.shape == (rows, 4102)
        d.close()
"""

LEAVES_ALONE = """
    import os
    import virtual_device

    def test_untouched():
        assert not virtual_device.is_loaded()
        assert "VIRTUAL_DEVICE_REEXECUTED" not in os.environ
"""

PLAIN = """
    def test_plain():
        pass
"""

# What a user's conftest.py tends to do; it used to give a run with no output.
CONFTEST_LOADS = """
    import virtual_device

    virtual_device.ensure_loaded()
"""

USES_LOADED = """
    import virtual_device

    def test_loaded():
        assert virtual_device.is_loaded()
        virtual_device.plug()
"""


@pytest.mark.parametrize(
    "files, passed, rerun",
    [
        ({"test_x.py": USES_FIXTURE}, 2, True),
        ({"test_x.py": USES_FIXTURE, "test_y.py": PLAIN}, 3, True),
        ({"test_y.py": LEAVES_ALONE}, 1, False),
        ({"conftest.py": CONFTEST_LOADS, "test_z.py": USES_LOADED}, 1, True),
    ],
    ids=["fixture", "mixed", "no-fixture", "conftest-ensure-loaded"],
)
def test_user_project(tmp_path, files, passed, rerun):
    for name, text in files.items():
        (tmp_path / name).write_text(textwrap.dedent(text))
    result = run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", str(tmp_path)], cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"{passed} passed" in result.stdout
    assert ("re-running pytest with the virtual device preloaded" in result.stdout) == rerun
    assert "virtual_device: " in result.stdout


NEEDS_REAL_USB = """
    import pytest
    import virtual_device

    @pytest.mark.real_usb
    def test_real():
        assert not virtual_device.is_loaded()
"""


# A run mixing both kinds: the real_usb test is skipped with the way to run it,
# and runs, untouched, in a run of its own.
@pytest.mark.parametrize(
    "arguments, summary, rerun",
    [
        ([], "2 passed, 1 skipped", True),
        (["-m", "real_usb"], "1 passed, 2 deselected", False),
        (["-n", "2"], "2 passed, 1 skipped", True),
    ],
    ids=["mixed", "real-usb-apart", "xdist"],
)
def test_mixed_runs(tmp_path, arguments, summary, rerun):
    (tmp_path / "test_x.py").write_text(textwrap.dedent(USES_FIXTURE))
    (tmp_path / "test_y.py").write_text(textwrap.dedent(NEEDS_REAL_USB))
    result = run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-rs", *arguments, str(tmp_path)], cwd=tmp_path
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert summary in result.stdout
    assert ("re-running pytest with the virtual device preloaded" in result.stdout) == rerun
    if "skipped" in summary:
        assert "run it apart with `pytest -m real_usb`" in result.stdout


def test_only_deselected_fixture_users_leave_the_run_alone(tmp_path):
    (tmp_path / "test_x.py").write_text(textwrap.dedent(USES_FIXTURE + LEAVES_ALONE))
    result = run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-k", "untouched", str(tmp_path)], cwd=tmp_path
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "1 passed, 2 deselected" in result.stdout
