"""Where a command may write its result, decided before the device is touched."""

import os
import pathlib
import tempfile


class OutputRefused(ValueError):
    """An output path that would fail or destroy something; the text is one line."""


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
