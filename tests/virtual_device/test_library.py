"""The shared library as the dynamic linker sees it, and the loader helpers."""

import ctypes
import pathlib
import subprocess
import sys

import pytest

import virtual_device
from ftdi_ctypes import enumerators
from shell import plain_env
from wire import START

OUT_OF_RANGE = -3  # VD_ERROR_OUT_OF_RANGE
HEADER = pathlib.Path(__file__).parents[2] / "virtual_device/include/virtual_device.h"


def _path_of(soname):
    cache = subprocess.run(["ldconfig", "-p"], check=True, capture_output=True, text=True).stdout
    for line in cache.splitlines():
        if line.strip().startswith(soname + " "):
            return line.split("=>")[-1].strip()
    raise LookupError(soname)


def _symbols(path, kind):
    output = subprocess.run(["nm", "-D", kind, path], check=True, capture_output=True, text=True).stdout
    return {line.split()[-1] for line in output.splitlines() if line.strip()}


def test_defines_every_libusb_symbol_libftdi_imports():
    imported = set()
    for soname in ("libftdi1.so.2", "libftdipp1.so.3"):
        imported |= {s for s in _symbols(_path_of(soname), "--undefined-only") if s.startswith("libusb_")}
    assert "libusb_get_device" in imported and len(imported) >= 29
    assert imported <= _symbols(virtual_device.LIBRARY, "--defined-only")


def test_exports_nothing_but_libusb_and_control_api():
    exported = _symbols(virtual_device.LIBRARY, "--defined-only")
    assert {s for s in exported if not s.startswith(("libusb_", "vd_"))} == set()
    # Only functions the real libusb has: the inline helpers of libusb.h stay the caller's.
    real = _symbols(_path_of("libusb-1.0.so.0"), "--defined-only")
    assert {s for s in exported if s.startswith("libusb_")} <= real


def test_does_not_link_the_real_libusb():
    dynamic = subprocess.run(
        ["readelf", "-d", virtual_device.LIBRARY], check=True, capture_output=True, text=True
    ).stdout
    needed = [line for line in dynamic.splitlines() if "NEEDED" in line]
    assert needed and not any("usb" in line for line in needed)


def test_libusb_resolves_to_the_virtual_device():
    assert virtual_device.is_loaded()
    ours = ctypes.CDLL(virtual_device.LIBRARY).libusb_bulk_transfer
    default = ctypes.CDLL(None).libusb_bulk_transfer
    assert ctypes.cast(default, ctypes.c_void_p).value == ctypes.cast(ours, ctypes.c_void_p).value


@pytest.mark.parametrize(
    "existing, expected_first",
    [
        (None, virtual_device.LIBRARY),
        ("/opt/asan/libasan.so", "/opt/asan/libasan.so"),
        (f"/opt/asan/libasan.so {virtual_device.LIBRARY}", "/opt/asan/libasan.so"),
    ],
)
def test_preload_env_keeps_existing_entries_first(existing, expected_first):
    env = {"PATH": "/bin"} if existing is None else {"PATH": "/bin", "LD_PRELOAD": existing}
    entries = virtual_device.preload_env(env)["LD_PRELOAD"].split()
    assert entries[0] == expected_first
    assert entries.count(virtual_device.LIBRARY) == 1
    assert "LD_PRELOAD" not in env or env["LD_PRELOAD"] == existing


def test_ensure_loaded_reexecutes_a_plain_process(tmp_path):
    script = tmp_path / "probe.py"
    script.write_text("import virtual_device as vd\nvd.ensure_loaded()\nprint(vd.is_loaded())\n")
    result = subprocess.run([sys.executable, str(script)], env=plain_env(), capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True"


def test_control_api_rejects_misuse(device):
    with pytest.raises(virtual_device.VirtualDeviceError):
        virtual_device.Device(9999).pending()
    for bad in (
        lambda: device.set_max_packet_size(70000),
        lambda: device.set_max_packet_size(64, packets=2),
        lambda: device.set_chunk_sizes([0]),
        lambda: device.set_chunk_sizes([70000]),
        lambda: device.set_transfer_limits([-1]),
        lambda: device.inject(virtual_device.Fault.READ_ERROR, nth=0),
        lambda: device.inject(virtual_device.Fault.READ_ERROR, arg=5),
        lambda: device.set_link_rate(0),
    ):
        with pytest.raises(virtual_device.VirtualDeviceError):
            bad()


def test_log_entries_are_read_by_index_within_the_log(device, host):
    host.transact(START, 0)
    lib = virtual_device._library()
    fields = [ctypes.c_int() for _ in range(4)]

    def entry(read, index):
        return read(device.id, index, *(ctypes.byref(f) for f in fields))

    for read, count in ((lib.vd_command, lib.vd_command_count), (lib.vd_control, lib.vd_control_count)):
        last = count(device.id) - 1
        assert last >= 0
        assert [entry(read, index) for index in (0, last, -1, last + 1)] == [0, 0, OUT_OF_RANGE, OUT_OF_RANGE]


def test_the_python_package_numbers_faults_and_counters_as_the_header():
    declared = enumerators(HEADER)
    faults = {name[len("VD_FAULT_") :]: value for name, value in declared.items() if name.startswith("VD_FAULT_")}
    assert {fault.name: fault.value for fault in virtual_device.Fault} == faults
    counters = sorted((value, name) for name, value in declared.items() if name.startswith("VD_COUNTER_"))
    assert [name[len("VD_COUNTER_") :].lower() for _, name in counters] == [*virtual_device.COUNTERS, "count"]
    # Each says what it does where help() shows it.
    assert [f.name for f in virtual_device.Fault if f.name not in virtual_device.Fault.__doc__] == []
    assert [c for c in virtual_device.COUNTERS if c not in virtual_device.Device.counters.__doc__] == []
