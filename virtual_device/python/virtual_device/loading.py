"""When ensure_loaded() may re-execute the process, and when that would lose work.

Re-executing starts the program again from its first line, with the virtual
device preloaded. That is harmless for a script or a test run started from a
file, but loses the session of an interactive interpreter or a Jupyter kernel,
cannot reread a program that came on standard input, and repeats whatever
code given with -c had already done.
"""

import os
import sys
import threading
from collections.abc import Callable

LAUNCHER_HINT = "virtual-device run -- COMMAND..."
KERNEL_HINT = "a Jupyter kernel added by `virtual-device install-kernel`"

NOT_LOADED = (
    "the virtual device library is not loaded in this process, so libftdi would use the real libusb "
    "and never see a virtual device. Call virtual_device.ensure_loaded() at the top of the script, "
    f"start the program with `{LAUNCHER_HINT}`, use the pytest fixture `virtual_sensor`, or in "
    f"Jupyter {KERNEL_HINT}"
)

UNDER_REPLAY = (
    "this program runs under `virtual-device replay`, whose libusb answers from the trace: it must not load "
    "the virtual device itself. Replay it without --virtual, or without its ensure_loaded() and plug() calls"
)


class ReexecRefused(RuntimeError):
    """ensure_loaded() found the library missing where re-executing would lose work."""


# What must happen just before the process is replaced, such as a test runner giving its terminal back.
_before_reexecute: list[Callable[[], None]] = []


def before_reexecute(callback: Callable[[], None]) -> Callable[[], None]:
    """Have callback run just before reexecute() replaces the process; returns
    the function that takes it back."""
    _before_reexecute.append(callback)
    return lambda: _before_reexecute.remove(callback)


def _in_ipython() -> bool:
    ipython = sys.modules.get("IPython")
    get_ipython = getattr(ipython, "get_ipython", None)
    return get_ipython is not None and get_ipython() is not None


def refusal() -> str | None:
    """Why re-executing this process would lose work; None when it would not."""
    if "ipykernel" in sys.modules:
        return (
            "this is a Jupyter kernel: re-executing it would lose every variable and leave the cell "
            f"without an answer. Choose {KERNEL_HINT}, or start Jupyter with "
            "`virtual-device run -- jupyter lab`"
        )
    if hasattr(sys, "ps1") or sys.flags.interactive or _in_ipython():
        return (
            "this is an interactive session: re-executing it would lose everything typed so far. "
            "Start it with `virtual-device run -- python` (or ipython)"
        )
    program = sys.argv[0] if sys.argv else ""
    if program in ("", "-"):
        return (
            "the program was read from standard input, which cannot be read again. "
            "Run it with `virtual-device run -- python - ...`, or from a file"
        )
    if program == "-c":
        return (
            "the code given with -c before this call has already run and would run twice. "
            "Run it with `virtual-device run -- python -c ...`"
        )
    if threading.active_count() > 1:
        return (
            "other threads are running, and their work would be lost. Call ensure_loaded() first "
            f"thing, or start the program with `{LAUNCHER_HINT}`"
        )
    return None


def reexecute(env: dict[str, str]) -> None:
    """Replace this process by a fresh run of the same command line under env."""
    reason = refusal()
    if reason is not None:
        raise ReexecRefused(
            f"the virtual device library is not loaded, and ensure_loaded() does not re-execute here: {reason}."
        )
    for callback in list(_before_reexecute):
        callback()
    sys.stdout.flush()
    sys.stderr.flush()
    os.execve(sys.executable, sys.orig_argv, env)
