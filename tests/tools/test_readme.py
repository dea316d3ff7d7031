"""The README's first steps, run as a newcomer runs them: the first example
saved as a file, the command of the getting-started section, the extras it
lists against those the package declares, and the links from it and docs/."""

import pathlib
import re
import shlex
import subprocess
import sys
import tomllib

from shell import BIN, plain_env

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text()


def section(heading):
    return README.split(f"\n{heading}\n", 1)[1].split("\n## ", 1)[0]


def blocks(text, language):
    return re.findall(rf"```{language}\n(.*?)```", text, re.S)


def test_the_first_example_runs_as_written(tmp_path):
    (example,) = blocks(section("## In Python"), "python")
    script = tmp_path / "first.py"
    script.write_text(example)
    result = subprocess.run(
        [sys.executable, str(script)], cwd=tmp_path, env=plain_env(), capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr


def test_the_getting_started_command_draws_a_frame(tmp_path):
    commands = [line for block in blocks(section("## Getting started"), "sh") for line in block.splitlines()]
    (acquire,) = [line.split("#")[0] for line in commands if line.startswith("usb-device ")]
    arguments = shlex.split(acquire)
    result = subprocess.run(
        [str(BIN / arguments[0]), *arguments[1:]],
        cwd=tmp_path,
        env=plain_env(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "frame.png").stat().st_size > 0


def test_the_extras_listed_are_those_the_package_declares():
    declared = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["optional-dependencies"]
    listed = re.findall(r"^\| `(\w+)` \|", section("### The wheel"), re.M)
    assert sorted(listed) == sorted(declared)


def anchor(heading):
    """The fragment a heading gets, as the forges make it."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def test_every_link_leads_somewhere():
    pages = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
    broken = []
    for page in pages:
        for target in re.findall(r"\]\(([^)\s]+)\)", page.read_text()):
            if re.match(r"\w+:", target):
                continue
            path, _, fragment = target.partition("#")
            linked = (page.parent / path).resolve() if path else page
            if not linked.exists():
                broken.append(f"{page.name}: {target}")
            elif fragment and linked.suffix == ".md":
                headings = re.findall(r"^#+ (.+)$", linked.read_text(), re.M)
                if fragment not in {anchor(h) for h in headings}:
                    broken.append(f"{page.name}: {target}")
    assert broken == []
