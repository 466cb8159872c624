#!/usr/bin/env python3
"""A zip of a folder whose bytes depend on the files' names, contents and
executable bits alone: entries in sorted order, every time stamp EPOCH (UTC,
seconds since 1970), modes 0644 or 0755, no extra fields, deflated.

  repro_zip.py ZIP PARENT NAME EPOCH    (the zip holds NAME/... of PARENT)
"""
import os
import stat
import sys
import time
import zipfile


def main():
    archive, parent, name, epoch = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    # A zip's times are DOS times, from 1980 on.
    stamp = time.gmtime(max(epoch, 315532800))[:6]
    paths = []
    for folder, dirs, files in os.walk(os.path.join(parent, name)):
        dirs.sort()
        for f in files:
            paths.append(os.path.join(folder, f))
    paths.sort(key=lambda p: os.path.relpath(p, parent).replace(os.sep, "/"))
    with zipfile.ZipFile(archive + ".part", "w", zipfile.ZIP_DEFLATED) as z:
        for path in paths:
            entry = zipfile.ZipInfo(os.path.relpath(path, parent).replace(os.sep, "/"), stamp)
            executable = os.stat(path).st_mode & stat.S_IXUSR
            entry.external_attr = (stat.S_IFREG | (0o755 if executable else 0o644)) << 16
            entry.create_system = 3
            entry.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as f:
                z.writestr(entry, f.read(), compresslevel=9)
    os.replace(archive + ".part", archive)


if __name__ == "__main__":
    main()
