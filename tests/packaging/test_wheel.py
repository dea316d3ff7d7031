"""The wheel as a user gets it: built once per run by scripts/build-wheel,
installed into a fresh virtual environment, and run in a private mount
namespace where /dev/null is bound over the system's libftdi1, libftdipp1,
libusb and libudev, so that only the copies inside the wheel can serve it."""

import ctypes
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import textwrap
import zipfile

import numpy as np
import pytest

from documented import NOT_OPENED, PIXELS, PRODUCT_ID, VENDOR_ID
from shell import BIN, run

ROOT = pathlib.Path(__file__).resolve().parents[2]
HIDDEN = ("libftdi1.so.2", "libftdipp1.so.3", "libusb-1.0.so.0", "libudev.so.1")

pytestmark = pytest.mark.skipif(
    hasattr(ctypes.CDLL(None), "__asan_init"),
    reason="the wheel is the normal build: the sanitized run would build, install and run the same wheel again",
)


def user_env(venv, home, **extra):
    """The environment of a user's shell with the wheel's environment active:
    nothing of this test run's preloads, paths or settings."""
    dropped = ("LD_PRELOAD", "LD_LIBRARY_PATH", "PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV")
    env = {
        name: value
        for name, value in os.environ.items()
        if name not in dropped and not name.startswith(("VIRTUAL_DEVICE_", "PYTEST_", "JUPYTER_", "ASAN_", "UBSAN_"))
    }
    env.update(PATH=f"{venv / 'bin'}:{env['PATH']}", VIRTUAL_ENV=str(venv), HOME=str(home), **extra)
    return env


@pytest.fixture(scope="session")
def wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("dist")
    built = subprocess.run(
        [ROOT / "scripts" / "build-wheel", "--out", out], capture_output=True, text=True, timeout=1800
    )
    assert built.returncode == 0, built.stdout + built.stderr
    (found,) = out.glob("usb_device-*.whl")
    return found


@pytest.fixture(scope="module")
def venv(wheel, tmp_path_factory):
    """A fresh environment with the wheel, and what a user brings for its pytest plugin and its kernel."""
    venv = tmp_path_factory.mktemp("wheel-venv")
    subprocess.run([sys.executable, "-m", "venv", venv], check=True, timeout=300)
    installed = subprocess.run(
        [venv / "bin" / "python", "-m", "pip", "install", wheel, "pytest", "ipykernel"],
        env=user_env(venv, venv),
        capture_output=True,
        text=True,
        timeout=900,
    )
    assert installed.returncode == 0, installed.stdout + installed.stderr
    return venv


@pytest.fixture(scope="module")
def hidden_files():
    """The system's files of the hidden libraries, as the loader's cache names them."""
    if os.geteuid() != 0:
        pytest.skip("hiding the system's libraries needs a private mount namespace, which needs root")
    trial = subprocess.run(["unshare", "--mount", "true"], capture_output=True, text=True)
    if trial.returncode != 0:
        pytest.skip(f"a private mount namespace is not allowed here: {trial.stderr.strip()}")
    cache = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    found = set()
    for line in cache.splitlines():
        name, arrow, path = line.strip().partition(" => ")
        if arrow and name.split()[0] in HIDDEN:
            found.add(os.path.realpath(path))
    assert found, "none of the libraries to hide is installed: the test would prove nothing"
    return sorted(found)


def run_hidden(command, hidden_files, cwd, env):
    binds = "".join(f"mount --bind /dev/null {shlex.quote(path)} && " for path in hidden_files)
    return subprocess.run(
        ["unshare", "--mount", "--", "sh", "-c", f'{binds}exec "$@"', "sh", *map(str, command)],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )


# -- what each command's result must show ----------------------------------

LOAD_SYSTEM_COPIES = f"""
import ctypes
for name in {HIDDEN!r}:
    try:
        ctypes.CDLL(name)
        print(name, "loads")
    except OSError:
        print(name, "hidden")
"""


def system_copies_are_hidden(result, work, venv, source_frame):
    assert result.stdout.split() == [word for name in HIDDEN for word in (name, "hidden")]


def the_source_build_s_frame(result, work, venv, source_frame):
    assert result.returncode == 0, result.stderr
    with np.load(work / "f.npz") as arrays, np.load(source_frame) as expected:
        assert arrays["samples"].shape == (20, PIXELS) and arrays["samples"].dtype == np.int32
        assert arrays["clipped"].dtype == np.uint8
        np.testing.assert_array_equal(arrays["samples"], expected["samples"])
        np.testing.assert_array_equal(arrays["clipped"], expected["clipped"])


def doctor_finds_the_virtual_sensor(result, work, venv, source_frame):
    assert result.returncode == 0, result.stderr
    assert f"ID {VENDOR_ID:04x}:{PRODUCT_ID:04x} FT232H" in result.stdout
    assert result.stdout.splitlines()[-1].startswith(f"  -> UsbDevice({VENDOR_ID:#06x}, {PRODUCT_ID:#06x}, ...) opens")


def fails_to_open(message):
    def check(result, work, venv, source_frame):
        assert result.returncode == 1, result.stderr
        assert message in result.stdout + result.stderr

    return check


PLUGGED_TEST = f"""
import usb_device

def test_reads_a_frame(virtual_sensor):
    device = usb_device.UsbDevice({VENDOR_ID:#06x}, {PRODUCT_ID:#06x}, 1000)
    assert device.read_frame(2).samples.shape == (2, {PIXELS})
    device.close()
"""


def one_test_passed(result, work, venv, source_frame):
    assert result.returncode == 0, result.stdout + result.stderr
    assert "1 passed" in result.stdout


TYPED_USE = f"""
import usb_device
import virtual_device

reveal_type(usb_device.UsbDevice({VENDOR_ID:#06x}, {PRODUCT_ID:#06x}, 1000).read_frame(2))
reveal_type(virtual_device.plug({VENDOR_ID:#06x}, {PRODUCT_ID:#06x}))
"""


def stubs_type_the_calls(result, work, venv, source_frame):
    assert result.returncode == 0, result.stdout
    assert 'Revealed type is "usb_device.Frame"' in result.stdout
    assert 'Revealed type is "virtual_device.Device"' in result.stdout


# A kernel that virtual-device install-kernel added runs a frame from the wheel.
KERNEL_SESSION = f"""
import os
import pathlib

kernels = pathlib.Path("kernels/share/jupyter").resolve()
os.environ["JUPYTER_PATH"] = str(kernels)
from jupyter_client.manager import start_new_kernel

(kernel,) = (kernels / "kernels").iterdir()
manager, client = start_new_kernel(kernel_name=kernel.name)
try:
    client.execute_interactive(
        "import virtual_device, usb_device\\n"
        "virtual_device.plug({VENDOR_ID:#06x}, {PRODUCT_ID:#06x})\\n"
        "print(usb_device.UsbDevice({VENDOR_ID:#06x}, {PRODUCT_ID:#06x}, 1000).read_frame(2).samples.shape)",
        timeout=120,
    )
finally:
    client.stop_channels()
    manager.shutdown_kernel()
"""


def the_kernel_reads_a_frame(result, work, venv, source_frame):
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"(2, {PIXELS})" in result.stdout.splitlines()


RULE_PATH = "import importlib.resources as r; print(r.files('usb_device_cli') / 'udev' / '60-usb-device.rules')"


def the_shipped_rule(result, work, venv, source_frame):
    installed = pathlib.Path(result.stdout.strip())
    assert installed.is_relative_to(venv)
    assert installed.read_bytes() == (ROOT / "cli" / "usb_device_cli" / "udev" / "60-usb-device.rules").read_bytes()


# Replacing a bundled library is how a user brings their own build of it: here
# the virtual device's libusb takes the place of the bundled libusb, in a copy
# of the installed module, with nothing preloaded.
SWAPPED_SESSION = f"""
import os
import sys

# The module's libraries then serve the whole process, as a preloaded one would,
# so that virtual_device finds the libusb the module uses.
sys.setdlopenflags(os.RTLD_NOW | os.RTLD_GLOBAL)
import usb_device
import virtual_device

print(usb_device.__file__)
virtual_device.plug({VENDOR_ID:#06x}, {PRODUCT_ID:#06x})
print(usb_device.UsbDevice({VENDOR_ID:#06x}, {PRODUCT_ID:#06x}, 1000).read_frame(2).samples.shape)
"""


def swap_libusb(work, venv):
    (site,) = venv.glob("lib/python3.*/site-packages")
    swapped = work / "swapped"
    shutil.copytree(site / "usb_device.libs", swapped / "usb_device.libs")
    for module in site.glob("usb_device.cpython-*.so"):
        shutil.copy(module, swapped)
    (bundled,) = swapped.glob("usb_device.libs/libusb-*.so*")
    shutil.copy(site / "virtual_device" / "libvirtual_usb.so", bundled)
    return {"PYTHONPATH": str(swapped), "VIRTUAL_DEVICE_LIBRARY": str(bundled)}


def the_replacement_serves(result, work, venv, source_frame):
    assert result.returncode == 0, result.stderr
    (module,) = (work / "swapped").glob("usb_device.cpython-*.so")
    assert result.stdout.splitlines() == [str(module), f"(2, {PIXELS})"]


# What the installed wheel must do with the system's copies hidden: the
# command (run in a fresh folder with the wheel's environment active), the
# files it needs there (or a function that makes them and returns more
# environment), and what its result must show.
MUST = [
    pytest.param(["python", "-c", LOAD_SYSTEM_COPIES], {}, system_copies_are_hidden, id="system-copies-are-hidden"),
    pytest.param(
        ["usb-device", "acquire", "--virtual", "--rows", "20", "--out", "f.npz"],
        {},
        the_source_build_s_frame,
        id="acquire-virtual",
    ),
    pytest.param(["usb-device", "doctor", "--virtual"], {}, doctor_finds_the_virtual_sensor, id="doctor-virtual"),
    pytest.param(
        ["usb-device", "acquire"],
        {},
        fails_to_open(f"{NOT_OPENED[1]} (run `usb-device doctor` to learn why)"),
        id="acquire-on-the-real-buses",
    ),
    pytest.param(
        ["usb-device", "doctor"],
        {},
        fails_to_open(f'UsbDevice({VENDOR_ID:#06x}, {PRODUCT_ID:#06x}, ...) would fail with "{NOT_OPENED[1]}"'),
        id="doctor-on-the-real-buses",
    ),
    pytest.param(
        ["python", "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_plugged.py"],
        {"test_plugged.py": PLUGGED_TEST},
        one_test_passed,
        id="pytest-plugin",
    ),
    pytest.param(
        [sys.executable, "-m", "mypy", "--python-executable", "{python}", "--cache-dir", "mypy-cache", "typed.py"],
        {"typed.py": TYPED_USE},
        stubs_type_the_calls,
        id="type-stubs",
    ),
    pytest.param(
        ["sh", "-c", "virtual-device install-kernel --prefix kernels && python kernel_session.py"],
        {"kernel_session.py": KERNEL_SESSION},
        the_kernel_reads_a_frame,
        id="jupyter-kernel",
    ),
    pytest.param(
        ["python", "-c", RULE_PATH],
        {},
        the_shipped_rule,
        id="udev-rule",
    ),
    pytest.param(["python", "-c", SWAPPED_SESSION], swap_libusb, the_replacement_serves, id="swapped-libusb"),
]


@pytest.fixture(scope="module")
def source_frame(tmp_path_factory):
    """The same acquisition from the source build, for comparison."""
    out = tmp_path_factory.mktemp("source") / "f.npz"
    result = run([BIN / "usb-device", "acquire", "--virtual", "--rows", "20", "--out", out])
    assert result.returncode == 0, result.stderr
    return out


@pytest.mark.parametrize("command, beside, check", MUST)
def test_the_installed_wheel(command, beside, check, venv, hidden_files, source_frame, tmp_path):
    extra = {}
    if callable(beside):
        extra = beside(tmp_path, venv)
    else:
        for name, text in beside.items():
            (tmp_path / name).write_text(textwrap.dedent(text))
    command = [part.replace("{python}", str(venv / "bin" / "python")) for part in map(str, command)]
    result = run_hidden(command, hidden_files, tmp_path, user_env(venv, tmp_path, **extra))
    check(result, tmp_path, venv, source_frame)


def test_the_readme_names_the_wheel_as_it_is_built(wheel):
    # The getting-started commands install it by this name on another machine.
    readme = (ROOT / "README.md").read_text()
    assert f"dist/{wheel.name}" in readme and f"pip install '{wheel.name}[plot,view]'" in readme


def test_auditwheel_finds_nothing_outside_the_manylinux_policy(wheel):
    shown = subprocess.run(
        [ROOT / "build" / "wheel" / "venv" / "bin" / "auditwheel", "show", wheel],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    tag = re.search(r'consistent with the following platform tag: "([^"]+)"', " ".join(shown.split()))
    assert tag is not None, shown
    assert tag.group(1).startswith("manylinux_") and wheel.name.endswith(f"-{tag.group(1)}.whl"), shown


def test_every_bundled_library_comes_with_its_licence(wheel):
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        (bundled,) = {name.rpartition("/")[0] for name in names if name.endswith(".dist-info/licenses/bundled/README")}
        listing = archive.read(f"{bundled}/README").decode()
        libraries = [name.partition("/")[2] for name in names if name.startswith("usb_device.libs/")]
        assert libraries
        for library in filter(None, libraries):
            package = re.search(rf"^usb_device\.libs/{re.escape(library)}: \S+ from (\S+) ", listing, re.M)
            assert package is not None, listing
            copyright_file = archive.read(f"{bundled}/{package.group(1)}/copyright").decode()
            for text in re.findall(r"/usr/share/common-licenses/([\w.+-]*[\w+])", copyright_file):
                assert f"{bundled}/common-licenses/{text}" in names
