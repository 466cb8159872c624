#!/usr/bin/env python3
"""Checks that each PE file (DLL or .exe) and the PDB beside it belong together,
as a Windows debugger decides it: the CodeView record of the file's debug
directory names the PDB by its bare file name, and carries the GUID of the
PDB's information stream and the age of its DBI stream. The PDB must also
hold symbols (modules, and every name the file exports), and neither file may
hold any of the folders given with --forbid (those of the build machine).

  symbols_check.py [--forbid DIR]... FILE...

Prints one line per file; exits 1 at the first file that fails.
"""
import argparse
import os
import struct
import sys
import uuid

IMAGE_DEBUG_TYPE_CODEVIEW = 2
MSF_MAGIC = b"Microsoft C/C++ MSF 7.00\r\n\x1aDS\0\0\0"


class Bad(Exception):
    pass


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


class PE:
    def __init__(self, data):
        if data[:2] != b"MZ":
            raise Bad("not a PE file (no MZ header)")
        pe = u32(data, 0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            raise Bad("not a PE file (no PE signature)")
        coff = pe + 4
        sections, optional_size = struct.unpack_from("<H", data, coff + 2)[0], struct.unpack_from("<H", data, coff + 16)[0]
        optional = coff + 20
        magic = struct.unpack_from("<H", data, optional)[0]
        if magic == 0x10B:
            directories = optional + 96
        elif magic == 0x20B:
            directories = optional + 112
        else:
            raise Bad("unknown optional header magic %#x" % magic)
        count = u32(data, directories - 4)
        self.data = data
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i) for i in range(count)]
        table = optional + optional_size
        self.sections = [struct.unpack_from("<IIII", data, table + 40 * i + 8) for i in range(sections)]

    def offset(self, rva):
        for virtual_size, address, raw_size, raw in self.sections:
            if address <= rva < address + max(virtual_size, raw_size):
                return raw + rva - address
        raise Bad("address %#x lies in no section" % rva)

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def codeview(self):
        """(GUID bytes, age, PDB name) of the RSDS record, or None."""
        rva, size = self.directory(6)
        if not rva:
            return None
        start = self.offset(rva)
        for entry in range(start, start + size, 28):
            kind, length, _, raw = struct.unpack_from("<IIII", self.data, entry + 12)
            if kind != IMAGE_DEBUG_TYPE_CODEVIEW:
                continue
            record = self.data[raw:raw + length]
            if record[:4] != b"RSDS":
                raise Bad("CodeView record is not RSDS (%r)" % record[:4])
            name = record[24:].split(b"\0", 1)[0].decode("utf-8", "replace")
            return record[4:20], u32(record, 20), name
        return None

    def exports(self):
        """The exported names, grouped by the code they name (a second name
        of a function shares its address)."""
        rva, _ = self.directory(0)
        if not rva:
            return []
        table = self.offset(rva)
        count, functions, names, ordinals = struct.unpack_from("<4I", self.data, table + 24)
        groups = {}
        for i in range(count):
            at = self.offset(u32(self.data, self.offset(names) + 4 * i))
            name = self.data[at:self.data.index(b"\0", at)].decode("ascii")
            ordinal = struct.unpack_from("<H", self.data, self.offset(ordinals) + 2 * i)[0]
            address = u32(self.data, self.offset(functions) + 4 * ordinal)
            groups.setdefault(address, []).append(name)
        return list(groups.values())


class PDB:
    def __init__(self, data):
        if data[:32] != MSF_MAGIC:
            raise Bad("not an MSF 7.0 file")
        block, _, blocks, directory_bytes, _, map_block = struct.unpack_from("<6I", data, 32)
        if len(data) != block * blocks:
            raise Bad("%d bytes where the superblock says %d blocks of %d" % (len(data), blocks, block))
        per = lambda n: (n + block - 1) // block  # noqa: E731
        directory_blocks = struct.unpack_from("<%dI" % per(directory_bytes), data, map_block * block)
        directory = b"".join(data[b * block:(b + 1) * block] for b in directory_blocks)[:directory_bytes]
        count = u32(directory, 0)
        sizes = struct.unpack_from("<%dI" % count, directory, 4)
        at = 4 + 4 * count
        self.streams = []
        for size in sizes:
            if size == 0xFFFFFFFF:
                size = 0
            numbers = struct.unpack_from("<%dI" % per(size), directory, at)
            at += 4 * len(numbers)
            self.streams.append(b"".join(data[b * block:(b + 1) * block] for b in numbers)[:size])

    def info(self):
        """(GUID bytes, age) of the PDB information stream (stream 1)."""
        stream = self.streams[1]
        if len(stream) < 28:
            raise Bad("no PDB information stream")
        return stream[12:28], u32(stream, 8)

    def dbi(self):
        """(age, size of the module information) of the DBI stream (stream 3)."""
        stream = self.streams[3] if len(self.streams) > 3 else b""
        if len(stream) < 64:
            raise Bad("no DBI stream")
        return u32(stream, 8), u32(stream, 24)


def check(path, forbid):
    with open(path, "rb") as f:
        data = f.read()
    pe = PE(data)
    record = pe.codeview()
    if record is None:
        raise Bad("no CodeView record in its debug directory")
    guid, age, name = record
    pdb_path = os.path.splitext(path)[0] + ".pdb"
    want = os.path.basename(pdb_path)
    if name != want:
        raise Bad("its debug directory names the PDB %r, not %r (a bare file name)" % (name, want))
    if not os.path.exists(pdb_path):
        raise Bad("no %s beside it" % want)
    with open(pdb_path, "rb") as f:
        pdb_data = f.read()
    pdb = PDB(pdb_data)
    pdb_guid, info_age = pdb.info()
    dbi_age, modules = pdb.dbi()
    text = lambda g: str(uuid.UUID(bytes_le=bytes(g))).upper()  # noqa: E731
    if pdb_guid != guid:
        raise Bad("its GUID %s is not %s's %s" % (text(guid), want, text(pdb_guid)))
    if dbi_age != age or info_age < age:
        raise Bad("its age %d is not %s's (%d in the DBI stream, %d in the information stream)"
                  % (age, want, dbi_age, info_age))
    if modules == 0:
        raise Bad("%s holds no modules" % want)
    exports = pe.exports()
    missing = [" or ".join(names) for names in exports if not any(n.encode() in pdb_data for n in names)]
    if missing:
        raise Bad("%s has no symbol for %s" % (want, ", ".join(missing)))
    for folder in forbid:
        for what, content in ((os.path.basename(path), data), (want, pdb_data)):
            if folder.encode() in content:
                raise Bad("%s holds the build's folder %s" % (what, folder))
    line = "%s: %s {%s} age %d" % (os.path.basename(path), want, text(guid), age)
    if exports:
        line += ", symbols for all %d exported functions" % len(exports)
    return line


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--forbid", action="append", default=[], metavar="DIR")
    parser.add_argument("files", nargs="+", metavar="FILE")
    args = parser.parse_args()
    forbid = [os.path.realpath(f) for f in args.forbid] + [os.path.abspath(f) for f in args.forbid]
    for path in args.files:
        try:
            print(check(path, sorted(set(forbid))))
        except (Bad, struct.error, IndexError, ValueError) as e:
            print("symbols_check: %s: %s" % (path, e))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
