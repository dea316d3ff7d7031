"""The scripted leak session, checked by LeakSanitizer on the ASan build and by
valgrind's memcheck on the normal one: nothing definitely lost, no invalid
memory access."""

import ctypes
import pathlib
import shutil
import subprocess
import sys

import pytest

import virtual_device

SESSION = pathlib.Path(__file__).with_name("leak_session.py")


def under_asan():
    return hasattr(ctypes.CDLL(None), "__lsan_do_recoverable_leak_check")


def session_env(**extra):
    env = virtual_device.preload_env()
    # Python objects in the C heap, where the checkers follow pointers through them.
    env["PYTHONMALLOC"] = "malloc"
    env.update(extra)
    return env


@pytest.mark.skipif(not under_asan(), reason="LeakSanitizer runs on the ASan build")
def test_leak_sanitizer_finds_nothing():
    env = session_env()
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=1:leak_check_at_exit=0"
    result = subprocess.run([sys.executable, str(SESSION)], env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0 and "LeakSanitizer" not in result.stderr, result.stderr[-5000:]
    assert "leak session done" in result.stdout


@pytest.mark.skipif(under_asan(), reason="valgrind does not run sanitized code")
@pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed (scripts/setup --sanitize)")
def test_valgrind_finds_nothing_definitely_lost():
    command = [
        "valgrind",
        "--leak-check=full",
        "--errors-for-leak-kinds=definite",
        "--error-exitcode=99",
        "--num-callers=40",
        sys.executable,
        str(SESSION),
    ]
    result = subprocess.run(command, env=session_env(), capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr[-5000:]
    assert "leak session done" in result.stdout
    assert "definitely lost: 0 bytes" in result.stderr
    assert "ERROR SUMMARY: 0 errors" in result.stderr
