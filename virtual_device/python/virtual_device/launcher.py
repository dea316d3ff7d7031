"""virtual-device: run programs with the virtual device preloaded, or add a Jupyter kernel that has it."""

import argparse
import importlib.util
import json
import os
import pathlib
import subprocess
import sys

import virtual_device
from virtual_device import trace

KERNEL_NAME = "usb-device-virtual"


def _kernels_folder(args: argparse.Namespace) -> pathlib.Path:
    """Where `ipykernel install` puts kernels for these options."""
    if args.prefix is not None:
        base = pathlib.Path(args.prefix) / "share" / "jupyter"
    elif args.sys_prefix:
        base = pathlib.Path(sys.prefix) / "share" / "jupyter"
    else:
        from jupyter_core.paths import jupyter_data_dir

        base = pathlib.Path(jupyter_data_dir())
    return base / "kernels"


def _other_environment(kernel_file: pathlib.Path) -> str | None:
    """The Python of an existing kernel, when it is not this environment's."""
    try:
        python = json.loads(kernel_file.read_text())["argv"][0]
    except (OSError, ValueError, KeyError, IndexError, TypeError):
        return None
    return None if python == sys.executable else str(python)


def run(command: list[str]) -> int:
    if command[:1] == ["--"]:
        command = command[1:]
    if not command:
        print("usage: virtual-device run -- COMMAND [ARGUMENT...]", file=sys.stderr)
        return 2
    if not os.path.exists(virtual_device.LIBRARY):
        print(f"virtual-device: library not found: {virtual_device.LIBRARY}", file=sys.stderr)
        return 1
    try:
        os.execvpe(command[0], command, virtual_device.preload_env())
    except OSError as error:
        print(f"virtual-device: cannot run {command[0]}: {error.strerror}", file=sys.stderr)
        return 127


def install_kernel(args: argparse.Namespace) -> int:
    if importlib.util.find_spec("ipykernel") is None:
        print(
            f"virtual-device: ipykernel is not installed in this environment ({sys.prefix}), and the kernel "
            f"runs on it: {sys.executable} -m pip install ipykernel",
            file=sys.stderr,
        )
        return 1
    folder = _kernels_folder(args) / args.name
    other = _other_environment(folder / "kernel.json")
    if other is not None and not args.replace:
        print(
            f"virtual-device: the kernel {args.name!r} in {folder} runs another environment's Python ({other}); "
            f"choose another --name, or --replace it with this environment's ({sys.executable})",
            file=sys.stderr,
        )
        return 1
    where = (
        ["--prefix", args.prefix] if args.prefix is not None else ["--sys-prefix"] if args.sys_prefix else ["--user"]
    )
    command = [sys.executable, "-m", "ipykernel", "install", "--name", args.name, "--display-name", args.display_name]
    command += ["--env", "LD_PRELOAD", virtual_device.LIBRARY, *where]
    return subprocess.run(command).returncode


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="virtual-device", description="Use the virtual USB line-sensor device with unmodified programs."
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    run_parser = commands.add_parser(
        "run",
        help="run a command with the virtual device preloaded",
        usage="virtual-device run -- COMMAND [ARGUMENT...]",
        description="Run COMMAND with the virtual device in LD_PRELOAD; its child processes inherit it "
        "(e.g. the kernels of `virtual-device run -- jupyter lab`).",
    )
    run_parser.add_argument("program", nargs=argparse.REMAINDER, help=argparse.SUPPRESS)
    kernel_parser = commands.add_parser(
        "install-kernel",
        help="add a Jupyter kernel that starts with the virtual device",
        description="Install, with ipykernel, a Jupyter kernel that runs this Python with the virtual device "
        "preloaded. Refuses to replace a kernel of the same name that runs another environment.",
    )
    kernel_parser.add_argument("--name", default=KERNEL_NAME, help=f"kernel name (default {KERNEL_NAME})")
    kernel_parser.add_argument(
        "--display-name",
        default=f"Python {sys.version_info.major}.{sys.version_info.minor} (virtual USB device)",
        help="the name shown in Jupyter",
    )
    where = kernel_parser.add_mutually_exclusive_group()
    where.add_argument("--user", action="store_true", help="for this user (the default)")
    where.add_argument("--sys-prefix", action="store_true", help=f"into this environment ({sys.prefix})")
    where.add_argument("--prefix", help="under PREFIX/share/jupyter/kernels")
    kernel_parser.add_argument(
        "--replace", action="store_true", help="replace a kernel of the same name that runs another environment"
    )
    commands.add_parser("library", help="print the path of the library to preload")
    trace.register(commands)
    args = parser.parse_args(argv)
    if args.command in trace.COMMANDS:
        return trace.main(args)
    if args.command == "run":
        return run(args.program)
    if args.command == "install-kernel":
        return install_kernel(args)
    print(virtual_device.LIBRARY)
    return 0


if __name__ == "__main__":
    sys.exit(main())
