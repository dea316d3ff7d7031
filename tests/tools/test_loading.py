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


def _install_kernel(prefix, *extra):
    return run([str(BIN / "virtual-device"), "install-kernel", "--prefix", str(prefix), "--name", "vd", *extra])


def test_install_kernel_writes_a_kernel_that_preloads_the_device(tmp_path):
    result = _install_kernel(tmp_path)
    assert result.returncode == 0, result.stderr
    kernel = json.loads((tmp_path / "share/jupyter/kernels/vd/kernel.json").read_text())
    assert kernel["argv"][0] == sys.executable and "ipykernel_launcher" in kernel["argv"]
    assert kernel["env"] == {"LD_PRELOAD": virtual_device.LIBRARY}


def test_install_kernel_keeps_another_environments_kernel(tmp_path):
    kernel_file = tmp_path / "share/jupyter/kernels/vd/kernel.json"
    kernel_file.parent.mkdir(parents=True)
    other = {"argv": ["/opt/other-env/bin/python", "-m", "ipykernel_launcher", "-f", "{connection_file}"]}
    kernel_file.write_text(json.dumps(other))
    result = _install_kernel(tmp_path)
    assert result.returncode == 1
    assert "/opt/other-env/bin/python" in result.stderr and sys.executable in result.stderr
    assert json.loads(kernel_file.read_text()) == other
    assert _install_kernel(tmp_path, "--replace").returncode == 0
    assert json.loads(kernel_file.read_text())["argv"][0] == sys.executable


def test_install_kernel_refuses_without_ipykernel(tmp_path):
    code = (
        "import sys; sys.modules['ipykernel'] = None\n"
        "from virtual_device.launcher import main\n"
        f"sys.exit(main(['install-kernel', '--prefix', {str(tmp_path)!r}]))"
    )
    result = run([sys.executable, "-c", code])
    assert result.returncode == 1
    assert f"ipykernel is not installed in this environment ({sys.prefix})" in result.stderr
    assert not (tmp_path / "share").exists()
