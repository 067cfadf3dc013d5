#!/usr/bin/env python3
"""Checks that no source includes a folder its layer may not use.

The layers and what each may include are the table under "## Layers" in README.md; this
script reads them from there, so the table and the check cannot drift apart. A folder's
own subfolders that are not layers of their own belong to it (volume/dos/ is volume/).
tests/, bench/, fuzz/, gui/bench/ and gui/tests/ (the window's benchmark and tests) may include any layer. Nothing outside gui/ includes Qt.
Exit 1 with one line per offending include.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def read_layers():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = re.search(r"^## Layers\n(.*?)(?=^## )", text, re.S | re.M)
    if not section:
        sys.exit("check_layers: README.md has no '## Layers' section")
    layers = {}
    for line in section.group(1).splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 3 or not cells[0].startswith("`"):
            continue
        folder = cells[0].strip("`").rstrip("/")
        allowed = {m.rstrip("/") for m in re.findall(r"`([^`]+)`", cells[2])}
        layers[folder] = allowed | {folder}
    return layers


def layer_of(path, layers):
    """The deepest layer folder that holds `path` (a path relative to the root)."""
    best = None
    for folder in layers:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def main():
    layers = read_layers()
    include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
    qt_include = re.compile(r'^\s*#\s*include\s+<Q')
    problems = []
    for source in sorted(ROOT.rglob("*")):
        if source.suffix not in (".cpp", ".h", ".inc") or not source.is_file():
            continue
        rel = source.relative_to(ROOT).as_posix()
        if rel.startswith("build/"):
            continue
        # Only the window uses Qt: the core and the CLI build without it.
        if not rel.startswith("gui/"):
            for number, line in enumerate(source.read_text(encoding="utf-8").splitlines(), 1):
                if qt_include.match(line):
                    problems.append(f"{rel}:{number}: Qt outside gui/: {line.strip()}")
        if rel.startswith(("tests/", "bench/", "fuzz/", "gui/bench/", "gui/tests/")):
            continue
        own = layer_of(rel, layers)
        if own is None:
            problems.append(f"{rel}: in no layer of README.md's table")
            continue
        for number, line in enumerate(source.read_text(encoding="utf-8").splitlines(), 1):
            m = include.match(line)
            if not m or "/" not in m.group(1):
                continue  # a file beside the source, or a generated one
            target = layer_of(m.group(1), layers)
            if target is None or target not in layers[own]:
                problems.append(f"{rel}:{number}: {own}/ includes {m.group(1)}")
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} include(s) against the layers", file=sys.stderr)
        return 1
    print(f"check_layers: {len(layers)} layers, no include goes upward")
    return 0


if __name__ == "__main__":
    sys.exit(main())
