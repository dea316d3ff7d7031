"""Child processes for the tests: as a user's shell starts them, or Python
with the virtual device preloaded."""

import os
import pathlib
import subprocess
import sys

import virtual_device

BIN = pathlib.Path(sys.executable).parent


def plain_env(**extra):
    """This environment without the virtual device preloaded, as a user's shell has it.

    Other preloads stay (a sanitizer runtime must stay first).
    """
    env = {k: v for k, v in os.environ.items() if k != "VIRTUAL_DEVICE_REEXECUTED"}
    library = os.path.realpath(virtual_device.LIBRARY)
    preload = [e for e in env.get("LD_PRELOAD", "").replace(":", " ").split() if os.path.realpath(e) != library]
    if any("libasan" in e for e in preload):
        # ASan intercepts C++ throws only if the C++ runtime is there from the
        # start, as the virtual device brought it; usb_device alone loads it late.
        preload.append("libstdc++.so.6")
    env["LD_PRELOAD"] = " ".join(preload)
    env.update(extra)
    return env


def run_python(code, *args, env=None, timeout=60):
    """python -c code args, with the virtual device preloaded unless env says otherwise."""
    return subprocess.run(
        [sys.executable, "-c", code, *args],
        env=env or virtual_device.preload_env(),
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def run(command, cwd=None, stdin=None, timeout=120):
    return subprocess.run(
        command, cwd=cwd, input=stdin, env=plain_env(), capture_output=True, text=True, timeout=timeout
    )
