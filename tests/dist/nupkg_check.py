#!/usr/bin/env python3
"""What the NuGet package says of itself, and whether a debugger can step into
it from its symbols alone.

  nupkg_check.py NUPKG SNUPKG SRC [--forbid PATH]...

The .nuspec: an SPDX licence expression, a project address, the icon and the
README it names inside the package, and as release notes this version's
section of SRC/CHANGELOG.md as it is now. The .snupkg: each assembly's
portable PDB is the one its DLL in the .nupkg names (the CodeView id), every
document of it is under /_/ and carries its source, the same bytes as the
file in SRC. No file of either package holds a PATH given (the source tree,
the build folders), in UTF-8 or UTF-16.
"""
import os
import re
import struct
import sys
import zipfile
import zlib
import xml.etree.ElementTree as ET

EMBEDDED_SOURCE = bytes.fromhex("1b578a0e2669" "6e46" "b4ad" "8ab04611f5fe")  # {0E8A571B-6926-466E-B4AD-8AB04611F5FE}
failures = []


def fail(message):
    failures.append(message)


def changelog_section(text, version):
    m = re.search(r"(?ms)^## " + re.escape(version) + r" [^\n]*\n(.*?)(?=^## |\Z)", text.replace("\r", ""))
    return m.group(1).strip() if m else None


# ---- portable PDB: the Document and CustomDebugInformation tables ----------

def compressed(data, pos):
    b = data[pos]
    if b < 0x80:
        return b, pos + 1
    if b < 0xC0:
        return ((b & 0x3F) << 8) | data[pos + 1], pos + 2
    return ((b & 0x1F) << 24) | (data[pos + 1] << 16) | (data[pos + 2] << 8) | data[pos + 3], pos + 4


def read_pdb(pdb):
    """(id, [(name, embedded bytes or None)]) of a portable PDB."""
    assert pdb[:4] == b"BSJB", "not a portable PDB"
    (length,) = struct.unpack_from("<I", pdb, 12)
    pos = 16 + length + 2
    (count,) = struct.unpack_from("<H", pdb, pos)
    pos += 2
    streams = {}
    for _ in range(count):
        offset, size = struct.unpack_from("<II", pdb, pos)
        pos += 8
        end = pdb.index(b"\0", pos)
        name = pdb[pos:end].decode()
        pos = (end + 4) & ~3
        streams[name] = pdb[offset:offset + size]
    pdbs = streams["#Pdb"]
    pdb_id = pdbs[:20]
    (referenced,) = struct.unpack_from("<Q", pdbs, 24)
    rows = {}
    p = 32
    for t in range(64):
        if referenced >> t & 1:
            rows[t] = struct.unpack_from("<I", pdbs, p)[0]
            p += 4
    tables = streams["#~"]
    heap_sizes = tables[6]
    (valid,) = struct.unpack_from("<Q", tables, 8)
    p = 24
    for t in range(64):
        if valid >> t & 1:
            rows[t] = struct.unpack_from("<I", tables, p)[0]
            p += 4
    blob = streams["#Blob"]
    guid = streams["#GUID"]
    string_size = 4 if heap_sizes & 1 else 2
    guid_size = 4 if heap_sizes & 2 else 2
    blob_size = 4 if heap_sizes & 4 else 2

    def index(t):
        return 4 if rows.get(t, 0) >= 1 << 16 else 2

    # HasCustomDebugInformation: 5 tag bits over these tables.
    cdi_parents = [0x06, 0x04, 0x01, 0x02, 0x08, 0x09, 0x0A, 0x00, 0x0E, 0x17, 0x14, 0x11, 0x1A, 0x1B, 0x20,
                   0x23, 0x26, 0x27, 0x28, 0x2A, 0x2C, 0x2B, 0x30, 0x32, 0x33, 0x34, 0x35]
    parent_size = 4 if max(rows.get(t, 0) for t in cdi_parents) >= 1 << 11 else 2
    widths = {
        0x30: blob_size + guid_size + blob_size + guid_size,                                   # Document
        0x31: index(0x30) + blob_size,                                                          # MethodDebugInformation
        0x32: index(0x06) + index(0x35) + index(0x33) + index(0x34) + 8,                        # LocalScope
        0x33: 4 + string_size,                                                                  # LocalVariable
        0x34: string_size + blob_size,                                                          # LocalConstant
        0x35: index(0x35) + blob_size,                                                          # ImportScope
        0x36: index(0x06) * 2,                                                                  # StateMachineMethod
        0x37: parent_size + guid_size + blob_size,                                              # CustomDebugInformation
    }
    starts = {}
    for t in range(0x30, 0x38):
        starts[t] = p
        p += widths[t] * rows.get(t, 0)

    def u(size, at):
        return struct.unpack_from("<I" if size == 4 else "<H", tables, at)[0]

    def blob_at(i):
        n, q = compressed(blob, i)
        return blob[q:q + n]

    def guid_at(i):
        return guid[(i - 1) * 16:i * 16] if i else b""

    names = []
    for r in range(rows.get(0x30, 0)):
        name_blob = blob_at(u(blob_size, starts[0x30] + r * widths[0x30]))
        sep = chr(name_blob[0]) if name_blob[0] else ""
        parts, q = [], 1
        while q < len(name_blob):
            part, q = compressed(name_blob, q)
            parts.append(blob_at(part).decode("utf-8") if part else "")
        names.append(sep.join(parts))
    sources = [None] * len(names)
    for r in range(rows.get(0x37, 0)):
        at = starts[0x37] + r * widths[0x37]
        parent = u(parent_size, at)
        kind = guid_at(u(guid_size, at + parent_size))
        if parent & 31 != 22 or kind != EMBEDDED_SOURCE:
            continue
        value = blob_at(u(blob_size, at + parent_size + guid_size))
        (size,) = struct.unpack_from("<i", value, 0)
        sources[(parent >> 5) - 1] = zlib.decompress(value[4:], -15) if size > 0 else value[4:]
    return pdb_id, list(zip(names, sources))


def codeview_id(dll):
    """The PDB id (GUID and stamp) a PE file's CodeView entry names."""
    (pe,) = struct.unpack_from("<I", dll, 0x3C)
    sections, optional = struct.unpack_from("<H12xH", dll, pe + 6)
    opt = pe + 24
    magic = struct.unpack_from("<H", dll, opt)[0]
    rva, size = struct.unpack_from("<II", dll, opt + (96 if magic == 0x10B else 112) + 6 * 8)
    table = opt + optional
    offset = None
    for s in range(sections):
        vsize, vaddr, rawsize, rawptr = struct.unpack_from("<IIII", dll, table + s * 40 + 8)
        if vaddr <= rva < vaddr + max(vsize, rawsize):
            offset = rva - vaddr + rawptr
    for e in range(size // 28):
        kind, _, raw = struct.unpack_from("<I8xII", dll, offset + e * 28 + 12)[0], None, struct.unpack_from("<I", dll, offset + e * 28 + 24)[0]
        if kind == 2 and dll[raw:raw + 4] == b"RSDS":
            stamp = struct.unpack_from("<I", dll, offset + e * 28 + 4)[0]
            return dll[raw + 4:raw + 20], stamp
    return None, None


def main(argv):
    nupkg, snupkg, src = argv[1], argv[2], argv[3]
    forbid = [argv[i + 1] for i in range(4, len(argv) - 1) if argv[i] == "--forbid"]
    with zipfile.ZipFile(nupkg) as pkg, zipfile.ZipFile(snupkg) as sym:
        files = {n: pkg.read(n) for n in pkg.namelist()}
        symbols = {n: sym.read(n) for n in sym.namelist()}
    nuspec = next(v for n, v in files.items() if n.endswith(".nuspec"))
    ns = {"n": re.match(rb'.*?xmlns="([^"]+)"', nuspec, re.S).group(1).decode()}
    meta = ET.fromstring(nuspec).find("n:metadata", ns)
    get = lambda tag: meta.find("n:" + tag, ns)
    version = get("version").text
    license_ = get("license")
    if license_ is None or license_.get("type") != "expression" or license_.text != "MIT":
        fail("the licence is not the SPDX expression MIT")
    # The project's address is TAVRO_PROJECT_URL's, or none: never a made-up one.
    want_url = os.environ.get("TAVRO_PROJECT_URL", "")
    have_url = get("projectUrl").text if get("projectUrl") is not None else ""
    if have_url != want_url:
        fail("projectUrl %r, TAVRO_PROJECT_URL %r" % (have_url, want_url))
    for tag in ("icon", "readme"):
        element = get(tag)
        if element is None or element.text not in files:
            fail(f"the {tag} the .nuspec names is not in the package")
    icon = get("icon")
    if icon is not None and not files.get(icon.text, b"").startswith(b"\x89PNG\r\n\x1a\n"):
        fail("the icon is not a PNG")
    with open(f"{src}/CHANGELOG.md", encoding="utf-8") as f:
        section = changelog_section(f.read(), version)
    notes = get("releaseNotes")
    if section is None:
        fail(f"CHANGELOG.md has no section for {version}")
    elif notes is None or (notes.text or "").strip() != section:
        fail(f"the release notes are not CHANGELOG.md's section for {version} as it is now")

    pdbs = sorted(n for n in symbols if n.endswith("/Tavro.Net.pdb"))
    if not pdbs:
        fail("the .snupkg holds no Tavro.Net.pdb")
    for name in pdbs:
        dll = files.get(name[:-4] + ".dll")
        if dll is None:
            fail(f"{name}: no {name[:-4]}.dll in the .nupkg")
            continue
        pdb_id, documents = read_pdb(symbols[name])
        guid, stamp = codeview_id(dll)
        if guid != pdb_id[:16] or stamp != struct.unpack_from("<I", pdb_id, 16)[0]:
            fail(f"{name} is not the PDB that {name[:-4]}.dll names")
        if not documents:
            fail(f"{name} names no source document")
        for doc, source in documents:
            if not doc.startswith("/_/"):
                fail(f"{name}: document {doc} is not under /_/")
            if source is None:
                fail(f"{name}: {doc} has no embedded source")
            m = re.match(r"/_/Tavro\.Net/([^/]+\.cs)$", doc)
            if m and source is not None:
                with open(f"{src}/bindings/dotnet/Tavro.Net/{m.group(1)}", "rb") as f:
                    if f.read() != source:
                        fail(f"{name}: the embedded {m.group(1)} is not the source's")
        print(f"nupkg_check: {name}: {len(documents)} documents under /_/, every source embedded")

    for where, entries in (("nupkg", files), ("snupkg", symbols)):
        for n, data in entries.items():
            for path in forbid:
                if path.encode() in data or path.encode("utf-16-le") in data:
                    fail(f"{where}: {n} holds the path {path}")
    for message in failures:
        print(f"nupkg_check: {message}", file=sys.stderr)
    if not failures:
        print(f"nupkg_check: Tavro.Net {version}: licence MIT, project address, icon, README, release notes of CHANGELOG.md")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
