"""virtual-device: run programs with the virtual device preloaded, or add a Jupyter kernel that has it."""

import argparse
import importlib.util
import json
import os
import pathlib
import sys

import virtual_device
from virtual_device import trace

KERNEL_NAME = "usb-device-virtual"


def _kernels_folder(args: argparse.Namespace) -> pathlib.Path:
    if args.prefix is not None:
        base = pathlib.Path(args.prefix) / "share" / "jupyter"
    elif args.sys_prefix:
        base = pathlib.Path(sys.prefix) / "share" / "jupyter"
    else:
        data = os.environ.get("JUPYTER_DATA_DIR")
        base = pathlib.Path(data) if data else pathlib.Path.home() / ".local" / "share" / "jupyter"
    return base / "kernels"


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
    folder = _kernels_folder(args) / args.name
    folder.mkdir(parents=True, exist_ok=True)
    kernel = {
        "argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
        "display_name": args.display_name,
        "language": "python",
        "env": {"LD_PRELOAD": virtual_device.LIBRARY},
        "metadata": {"debugger": True},
    }
    (folder / "kernel.json").write_text(json.dumps(kernel, indent=1) + "\n")
    print(f"installed kernel {args.name!r} ({args.display_name}) in {folder}")
    if importlib.util.find_spec("ipykernel") is None:
        print(f"note: ipykernel is not installed in {sys.prefix}; the kernel needs it: pip install ipykernel")
    return 0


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
        description="Write a Jupyter kernel (kernel.json) that runs this Python with the virtual device preloaded.",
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
