#!/usr/bin/env python3
"""Checks the library's include graph: the sources both editions share
(src/common) include only the public headers, the platform seam and each
other, never an edition's own files; no header of the library reaches itself
through its includes.

    include_graph_check.py [SOURCE_DIR]
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2])
SHARED = ["include", "platform", "src/common"]
# Where each folder's sources find their quoted includes, in the build's order.
SEARCH = {
    "src/common": SHARED,
    "src/tavro_dll": SHARED + ["src/tavro_dll"],
    "src/legacy": SHARED + ["src/legacy"],
    "include": ["include"],
    "platform": SHARED,
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path: pathlib.Path) -> str:
    rel = path.relative_to(ROOT).as_posix()
    for folder in sorted(SEARCH, key=len, reverse=True):
        if rel.startswith(folder + "/"):
            return folder
    raise ValueError(rel)


def resolve(name: str, including: pathlib.Path):
    """The file a quoted include names: beside the including file first, then
    along its folder's search path; None for one the build generates or the
    platform gives (tavro_version.h, windows.h through platform.h)."""
    beside = including.parent / name
    if beside.is_file():
        return beside
    for folder in SEARCH[folder_of(including)]:
        candidate = ROOT / folder / name
        if candidate.is_file():
            return candidate
    return None


def main() -> int:
    files = [p for folder in SEARCH for p in (ROOT / folder).glob("*") if p.suffix in (".h", ".cpp", ".c")]
    edges = {}
    problems = []
    for f in files:
        targets = []
        for name in INCLUDE.findall(f.read_text()):
            target = resolve(name, f)
            if target is None:
                editions = ("src/tavro_dll", "src/legacy")
                if folder_of(f) == "src/common" and any((ROOT / e / name).is_file() for e in editions):
                    problems.append("%s includes %s, an edition's own file" % (f.relative_to(ROOT), name))
                continue
            targets.append(target)
            if folder_of(f) == "src/common" and folder_of(target) not in SHARED:
                problems.append("%s includes %s, an edition's own file" % (f.relative_to(ROOT), name))
        edges[f] = targets

    # A cycle: a file reached again from itself along its includes.
    state = {}

    def visit(f, trail):
        state[f] = "on"
        for t in edges.get(f, []):
            if state.get(t) == "on":
                cycle = trail[trail.index(t):] + [t] if t in trail else [f, t]
                problems.append("include cycle: " + " -> ".join(str(p.relative_to(ROOT)) for p in cycle))
            elif t not in state:
                visit(t, trail + [t])
        state[f] = "done"

    for f in files:
        if f not in state:
            visit(f, [f])
    for p in problems:
        print(p)
    print("include graph: %d files, %d includes, %s" % (len(files), sum(len(v) for v in edges.values()),
                                                         "%d problems" % len(problems) if problems else "no cycle, "
                                                         "shared code includes no edition's file"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
