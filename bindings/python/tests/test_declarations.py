"""The ctypes declarations against the headers and the 32-bit export tables."""

import ctypes
import re
from ctypes import POINTER, c_char, c_int, c_int32, c_size_t, c_uint8, c_uint16, c_uint32, c_void_p
from typing import Dict, List, Tuple

import pytest

from conftest import ROOT, Sim
from tavro import _library

EDITIONS = {
    "tavro_dll": (_library.SIGNATURES, "include/tavro_dll.h", "src/tavro_dll/tavro_dll.def"),
    "tavro": (_library.LEGACY_SIGNATURES, "include/tavro.h", "src/legacy/tavro.def"),
}

C_TYPES = {
    "uint32_t": c_uint32, "int": c_int, "uint8_t": c_uint8, "uint16_t": c_uint16,
    "uint32_t*": POINTER(c_uint32), "const uint32_t*": POINTER(c_uint32), "int32_t*": POINTER(c_int32),
    "const uint8_t*": POINTER(c_uint8),
    "const void*": c_void_p, "void*": c_void_p, "char*": POINTER(c_char),
    "TAVRO_MODULE": c_void_p, "TAVRO_MODULE*": POINTER(c_void_p),
    "TAVRO_TOUCH*": POINTER(_library.TAVRO_TOUCH),
    "TAVRO_TOUCH_STREAM*": POINTER(_library.TAVRO_TOUCH_STREAM),
    "int32_t": c_int32,
    "uintptr_t": c_size_t,
    "TAVRO_QUEUE": c_void_p, "TAVRO_QUEUE*": POINTER(c_void_p),
    "TAVRO_COMPLETION*": POINTER(_library.TAVRO_COMPLETION),
}

# The structures the header declares, and their ctypes counterparts.
STRUCTURES = {"TAVRO_TOUCH": _library.TAVRO_TOUCH, "TAVRO_TOUCH_STREAM": _library.TAVRO_TOUCH_STREAM,
              "TAVRO_COMPLETION": _library.TAVRO_COMPLETION}


def header_prototypes(path: str) -> Dict[str, Tuple[object, Tuple[object, ...]]]:
    """name -> (restype, argtypes) from the header's declarations."""
    text = (ROOT / path).read_text()
    found = {}
    for ret, name, args in re.findall(r"TAVRO_API\s+(\w+)\s+TAVRO_CALL\s+(\w+)\(([^)]*)\);", text):
        types = []
        if args.strip() != "void":
            for arg in args.split(","):
                arg = " ".join(arg.split())
                decl = re.match(r"(.*?)\s*(\w+)$", arg).group(1).replace(" *", "*")  # type: ignore[union-attr]
                types.append(C_TYPES[decl])
        found[name] = (C_TYPES[ret], tuple(types))
    return found


def header_structure(path: str, name: str) -> List[Tuple[str, str, int]]:
    """(field, C type, array length or 0) of the header's typedef struct name."""
    text = re.sub(r"/\*.*?\*/", "", (ROOT / path).read_text(), flags=re.S)
    body = re.search(r"typedef struct %s \{([^}]*)\} %s;" % (name, name), text)
    assert body, name
    return [(field, ctype, int(length or 0))
            for ctype, field, length in re.findall(r"(\w+)\s+(\w+)(?:\[(\d+)\])?;", body.group(1))]


def def_decorations(path: str) -> Dict[str, int]:
    """name -> N of Name@N, for each export of the .def (aliases included)."""
    text = (ROOT / path).read_text()
    return {name: int(n) for name, n in re.findall(r"^\s+(\w+)@(\d+)", text, re.M)}


def x86_stack_bytes(argtypes: Tuple[object, ...]) -> int:
    """What a 32-bit stdcall callee pops: every argument in a 4-byte slot
    (pointers and uintptr_t are 4 bytes there), larger ones rounded up to
    slots."""
    total = 0
    for t in argtypes:
        pointer_sized = t is c_void_p or t is c_size_t or issubclass(t, ctypes._Pointer)  # type: ignore
        size = 4 if pointer_sized else ctypes.sizeof(t)
        total += (size + 3) // 4 * 4
    return total


@pytest.mark.parametrize("edition", EDITIONS)
def test_every_export_is_declared_as_its_header_declares_it(edition: str) -> None:
    signatures, header, _ = EDITIONS[edition]
    assert header_prototypes(header) == signatures


@pytest.mark.parametrize("edition", EDITIONS)
def test_argument_sizes_match_the_32_bit_decoration(edition: str) -> None:
    signatures, _, def_file = EDITIONS[edition]
    decorations = def_decorations(def_file)
    assert set(decorations) == set(signatures)
    assert {name: x86_stack_bytes(argtypes) for name, (_, argtypes) in signatures.items()} == decorations


@pytest.mark.parametrize("name", STRUCTURES)
def test_the_structures_have_the_header_s_fields(name: str) -> None:
    declared = []
    for field, ctype in STRUCTURES[name]._fields_:  # type: ignore[attr-defined]
        length = getattr(ctype, "_length_", 0)
        declared.append((field, ctype._type_ if length else ctype, length))
    assert declared == [(field, C_TYPES[ctype], length)
                        for field, ctype, length in header_structure("include/tavro_dll.h", name)]


@pytest.mark.parametrize("handle", ["TAVRO_MODULE", "TAVRO_QUEUE"])
def test_handles_are_pointers_in_the_header(handle: str) -> None:
    # c_void_p fits them in both architectures only as long as they are.
    assert re.search(r"typedef struct \w+\* %s;" % handle, (ROOT / "include/tavro_dll.h").read_text())


def test_the_declarations_are_applied_to_the_loaded_library(sim: Sim) -> None:
    lib = _library.library()
    signatures = _library.LEGACY_SIGNATURES if lib.legacy else _library.SIGNATURES
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        assert (function.restype, tuple(function.argtypes)) == (restype, argtypes), name
