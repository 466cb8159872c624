#!/usr/bin/env python3
"""The text a release's receiver reads speaks of what they have: no word of
the repository, its build or its test machines in any text file of FOLDER
(docs, README, changelog, headers, examples, CMake and pkg-config files).
Forbidden: `make TARGET` for each target of MAKEFILE, the repository's
folders (build/, bindings/, scripts/, tests/, ...), its simulators, cmake
--install and ctest, the machines the tests run on, and CMakeLists.txt other
than the examples' own (or the reader's); and links or file names in
backquotes that lead to nothing in FOLDER. Prints each hit as FILE:LINE: TEXT.

  shipped_docs_check.py FOLDER MAKEFILE
"""
import os
import re
import sys

TEXT = (".md", ".h", ".c", ".py", ".cs", ".csproj", ".txt", ".cmake", ".pc", ".def")
WORDS = [
    r"\bbuild/", r"\bbindings/", r"\bscripts/", r"\btests/", r"\btools/", r"\bbench/", r"\.ci\b",
    r"\bwinsim\b", r"\bsimlib\b", r"\bmodsim\b", r"cmake --install", r"\bctest\b",
    r"\bthese machines\b", r"\bthe test machines?\b", r"\bDebian\b", r"\bWine\b", r"\bwine\b",
    r"\bsource tree\b", r"\brepository\b", r"CMakeLists",
]
# What may name a CMakeLists.txt: the examples' own project, the reader's.
ALLOWED = [r"examples/CMakeLists\.txt", r"your `?CMakeLists\.txt`?", r"a `?CMakeLists\.txt`? that builds them"]


def targets(makefile):
    names = set()
    with open(makefile) as f:
        for line in f:
            m = re.match(r"^([a-z][A-Za-z0-9_-]*)\s*:(?!=)", line)
            if m:
                names.add(m.group(1))
    return names


def anchor(heading):
    """The anchor a Markdown viewer gives a heading (GitHub's rule)."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def dangling(folder):
    """Links of the Markdown files that lead nowhere in FOLDER: to a missing
    file or a missing heading; and file names in backquotes (`by_id.c`) that
    no file of the folder has."""
    names = set()
    for _, _, files in os.walk(folder):
        names.update(files)
    hits = []
    for root, _, files in os.walk(folder):
        for name in sorted(f for f in files if f.endswith(".md")):
            path = os.path.join(root, name)
            rel = os.path.relpath(path, folder)
            with open(path, encoding="utf-8") as f:
                lines = f.read().split("\n")
            for number, line in enumerate(lines, 1):
                for target in re.findall(r"\]\(([^)\s]+)\)", line):
                    if re.match(r"[a-z]+:", target):
                        continue
                    file, _, part = target.partition("#")
                    doc = os.path.normpath(os.path.join(root, file)) if file else path
                    if not os.path.isfile(doc):
                        hits.append("%s:%d: a link to %s, which the folder lacks" % (rel, number, file))
                        continue
                    if part:
                        with open(doc, encoding="utf-8") as f:
                            anchors = {anchor(h) for h in re.findall(r"^#+ (.*)$", f.read(), re.M)}
                        if part not in anchors:
                            hits.append("%s:%d: a link to %s#%s, a heading it lacks" % (rel, number, file, part))
                for word in re.findall(r"`([A-Za-z0-9_./\\-]+\.(?:md|c|h|py|csproj|cmake|pc|def|pdb|lib))`", line):
                    base = re.split(r"[/\\]", word)[-1]
                    if base not in names and "VERSION" not in base and "NAME" not in base:
                        hits.append("%s:%d: names %s, which the folder lacks" % (rel, number, word))
    return hits


def main():
    folder, makefile = sys.argv[1], sys.argv[2]
    words = WORDS + [r"\bmake %s\b" % re.escape(t) for t in sorted(targets(makefile))] + [r"`make\b"]
    pattern = re.compile("|".join("(?:%s)" % w for w in words))
    allowed = re.compile("|".join(ALLOWED))
    hits = []
    scanned = 0
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(TEXT) and name not in ("LICENSE", "README", "CHANGELOG"):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, folder)
            scanned += 1
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    text = allowed.sub("", line)
                    if rel.startswith("examples" + os.sep):
                        # The examples name their own CMake project.
                        text = text.replace("CMakeLists.txt", "")
                    for m in pattern.finditer(text):
                        hits.append("%s:%d: %s  (%s)" % (rel, number, line.strip(), m.group(0)))
    hits += dangling(folder)
    for h in hits:
        print("shipped docs: " + h)
    if hits:
        print("shipped docs: %d hits in %d text files" % (len(hits), scanned))
        return 1
    print("shipped docs: %d text files, none speaks of the repository, its build or its machines" % scanned)
    return 0


if __name__ == "__main__":
    sys.exit(main())
