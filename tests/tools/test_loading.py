"""ensure_loaded() re-executes only where that loses nothing; the launcher and kernel cover the rest."""

import json
import sys

import pytest

import virtual_device
from shell import BIN, run

PROBE = (
    "import virtual_device as vd\nprint('before', flush=True)\nvd.ensure_loaded()\nprint('loaded', vd.is_loaded())\n"
)


@pytest.mark.parametrize(
    "command, stdin, hint",
    [
        ([sys.executable, "-"], PROBE, "virtual-device run -- python -"),
        ([sys.executable], PROBE, "virtual-device run -- python -"),
        ([sys.executable, "-c", PROBE], None, "virtual-device run -- python -c"),
        (
            [
                sys.executable,
                "-c",
                "import sys, types; sys.modules['ipykernel'] = types.ModuleType('ipykernel')\n" + PROBE,
            ],
            None,
            "virtual-device install-kernel",
        ),
    ],
    ids=["stdin-dash", "stdin", "dash-c", "jupyter-kernel"],
)
def test_refuses_where_reexecuting_loses_work(command, stdin, hint):
    result = run(command, stdin=stdin)
    assert result.returncode == 1
    assert result.stdout == "before\n", "ran once, and nothing after the call"
    assert "ReexecRefused" in result.stderr and hint in result.stderr


def test_interactive_session_survives_the_refusal():
    result = run([sys.executable, "-i", "-q"], stdin=PROBE + "print('still here')\n")
    assert "ReexecRefused" in result.stderr and "virtual-device run -- python" in result.stderr
    assert result.stdout.endswith("still here\n")


def test_plug_refuses_without_the_library():
    result = run([sys.executable, "-c", "import virtual_device\nvirtual_device.plug()"])
    assert result.returncode == 1
    assert "VirtualDeviceError: the virtual device library is not loaded" in result.stderr


@pytest.mark.parametrize(
    "command, stdin",
    [
        ([sys.executable, "-"], PROBE),
        ([sys.executable, "-c", PROBE], None),
    ],
)
def test_launcher_runs_unmodified_programs_with_the_device(command, stdin):
    result = run([str(BIN / "virtual-device"), "run", "--", *command], stdin=stdin)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "before\nloaded True\n"


def test_install_kernel_writes_a_kernel_that_preloads_the_device(tmp_path):
    result = run([str(BIN / "virtual-device"), "install-kernel", "--prefix", str(tmp_path), "--name", "vd"])
    assert result.returncode == 0, result.stderr
    kernel = json.loads((tmp_path / "share/jupyter/kernels/vd/kernel.json").read_text())
    assert kernel["argv"][:3] == [sys.executable, "-m", "ipykernel_launcher"]
    assert kernel["env"] == {"LD_PRELOAD": virtual_device.LIBRARY}
