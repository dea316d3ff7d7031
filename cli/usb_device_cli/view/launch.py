"""Opening the page in this user's browser without showing the token to
other users: a browser's command line is readable by every user of the
machine (/proc/PID/cmdline), so the browser is given a file, readable by this
user only, that sends it on to the page's URL."""

import contextlib
import html
import os
import pathlib
import shutil
import tempfile
import webbrowser
from collections.abc import Iterator

PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="referrer" content="no-referrer">
<meta http-equiv="refresh" content="0;url={url}"><title>usb-device view</title></head>
<body><p><a href="{url}">Open the view</a></p></body></html>
"""


@contextlib.contextmanager
def launch_file(url: str) -> Iterator[pathlib.Path]:
    """A file that sends a browser on to url, in a folder of this user's only
    (mode 0700, the file 0600), removed on leaving the block.
    Raises OSError when it cannot be made; leaves nothing behind."""
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    folder = pathlib.Path(tempfile.mkdtemp(prefix="usb-device-view-", dir=runtime if runtime else None))
    try:
        path = folder / "open.html"
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
        with open(descriptor, "w", encoding="utf-8") as file:
            file.write(PAGE.format(url=html.escape(url, quote=True)))
        yield path
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def open_in_browser(path: pathlib.Path) -> bool:
    """Asks this user's browser to open the file; False when none would."""
    return webbrowser.open(path.as_uri())
