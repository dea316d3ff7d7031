"""Where a command may write its result, decided before the device is touched."""

import os
import pathlib
import tempfile
from collections.abc import Callable
from typing import BinaryIO


class OutputRefused(ValueError):
    """An output path that would fail or destroy something; the text is one line."""


class OutputExists(OutputRefused):
    """Something (a file, a link, even a dangling one) appeared at the output's
    path after it was checked; it was left untouched. The text is one line."""


def check_output(path: pathlib.Path, suffixes: tuple[str, ...], overwrite: bool = False, option: str = "--out") -> None:
    """Refuse, with a one-line reason, a path the result could not be written to
    or that would replace a file (unless overwrite). Creates nothing."""
    if path.suffix.lower() not in suffixes:
        raise OutputRefused(f"{option} must end in {' or '.join(suffixes)}, not {path.name!r}")
    parent = path.parent
    if not parent.is_dir():
        raise OutputRefused(f"{option}: the folder {str(parent)!r} does not exist")
    try:
        # A file made and dropped at once: permissions alone do not tell, for
        # root, a read-only mount or /proc.
        with tempfile.TemporaryFile(dir=parent):
            pass
    except OSError as error:
        raise OutputRefused(f"{option}: the folder {str(parent)!r} is not writable ({error.strerror})") from None
    if path.is_dir():
        raise OutputRefused(f"{option}: {str(path)!r} is a folder")
    if path.exists() or path.is_symlink():
        if not path.is_file():
            raise OutputRefused(f"{option}: {str(path)!r} is not a regular file")
        if not overwrite:
            raise OutputRefused(f"{option}: {str(path)!r} exists (--overwrite replaces it)")
        if not os.access(path, os.W_OK):
            raise OutputRefused(f"{option}: {str(path)!r} is not writable")


def write_whole(path: pathlib.Path, write: Callable[[BinaryIO], None], overwrite: bool = False) -> None:
    """Write a file through `write` under a hidden name beside `path`, then put
    it at `path` in one step: never a part of it there, and what was there
    replaced only once the new one is whole (overwrite), or never, whatever
    appeared since it was checked (OutputExists). OSError when writing fails;
    the hidden file is gone either way."""
    fd, hidden = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".partial")
    try:
        mask = os.umask(0)
        os.umask(mask)
        os.fchmod(fd, 0o666 & ~mask)  # as an ordinary new file; mkstemp makes it private
        with os.fdopen(fd, "wb") as file:
            write(file)
        if overwrite:
            os.replace(hidden, path)  # replaces a link itself, never what it points to
        else:
            try:
                os.link(hidden, path)  # fails on anything at path, a dangling link included
            except FileExistsError:
                raise OutputExists(f"{str(path)!r} appeared meanwhile and was left as it is") from None
    finally:
        if os.path.lexists(hidden):
            os.unlink(hidden)
