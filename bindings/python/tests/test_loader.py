"""The loader's choices: which ctypes loader, which file, which architecture.

No Windows Python runs here, so what only Windows does is shown by giving the
loader the platform and pointer size to decide for, with ctypes.WinDLL stood
in for by a recorder that loads the simulation build instead."""

import ctypes
import pathlib
import shutil
import struct
from typing import List

import pytest

import tavro
from conftest import ROOT, SIM_FILES, Sim
from tavro import _library

WIN_BIN = {4: ROOT / "build" / "win32" / "bin", 8: ROOT / "build" / "win64" / "bin"}


def pe_file(path: pathlib.Path, machine: int) -> pathlib.Path:
    """The smallest file with a PE header for machine."""
    head = bytearray(0x40)
    head[:2] = b"MZ"
    struct.pack_into("<I", head, 0x3C, 0x40)
    path.write_bytes(bytes(head) + b"PE\0\0" + struct.pack("<H", machine) + bytes(18))
    return path


def real_dll(pointer_size: int, name: str = "tavro_dll.dll") -> pathlib.Path:
    path = WIN_BIN[pointer_size] / name
    if not path.is_file():
        pytest.fail("%s is missing: build it with `make win32 win64`" % path)
    return path


class WinDLLRecorder:
    """Stands in for ctypes.WinDLL: records what was asked, loads the
    simulation build, or fails as told."""

    def __init__(self, fail_with: object = None) -> None:
        self.calls: List[tuple] = []
        self.fail_with = fail_with

    def __call__(self, name: str, **options: object) -> ctypes.CDLL:
        self.calls.append((name, options))
        if self.fail_with is not None:
            raise self.fail_with  # type: ignore[misc]
        return ctypes.CDLL(str(SIM_FILES["dll"]))


@pytest.fixture
def windows(monkeypatch: pytest.MonkeyPatch) -> WinDLLRecorder:
    recorder = WinDLLRecorder()
    monkeypatch.setattr(ctypes, "WinDLL", recorder, raising=False)
    monkeypatch.setattr(ctypes, "get_last_error", lambda: 0, raising=False)
    return recorder


def test_windows_loads_with_windll_and_the_last_error_kept(windows: WinDLLRecorder) -> None:
    _library.dll_factory("win32")("x.dll")
    assert windows.calls == [("x.dll", {"use_last_error": True})]
    assert _library.dll_factory("linux") is ctypes.CDLL


@pytest.mark.parametrize("dll_bits, python_bits, fits", [(32, 32, True), (64, 64, True), (32, 64, False),
                                                         (64, 32, False)])
def test_the_real_dlls_against_the_interpreter_s_pointer_size(dll_bits: int, python_bits: int,
                                                              fits: bool) -> None:
    for name in ("tavro_dll.dll", "tavro.dll"):
        path = real_dll(dll_bits // 8, name)
        if fits:
            _library.check_architecture(path, python_bits // 8, "win32")
        else:
            with pytest.raises(tavro.LibraryError, match="built for x%s.*this Python is %d-bit" % (
                    "86" if dll_bits == 32 else "64", python_bits)):
                _library.check_architecture(path, python_bits // 8, "win32")


@pytest.mark.parametrize("machine, pointer_size, fits", [
    (0x014C, 4, True), (0x8664, 8, True), (0xAA64, 8, True), (0xAA64, 4, False), (0x01C4, 8, False),
    (0x0200, 8, False),  # Itanium: no Python of ours
])
def test_pe_machines(tmp_path: pathlib.Path, machine: int, pointer_size: int, fits: bool) -> None:
    path = pe_file(tmp_path / "m.dll", machine)
    assert _library.pe_machine(path) == machine
    if fits:
        _library.check_architecture(path, pointer_size, "win32")
    else:
        with pytest.raises(tavro.LibraryError):
            _library.check_architecture(path, pointer_size, "win32")


@pytest.mark.parametrize("content", [b"", b"MZ", b"MZ" + bytes(62), b"\x7fELF" + bytes(100)])
def test_a_file_that_is_not_pe_is_refused_on_windows_only(tmp_path: pathlib.Path, content: bytes) -> None:
    path = tmp_path / "x.dll"
    path.write_bytes(content)
    assert _library.pe_machine(path) is None
    with pytest.raises(tavro.LibraryError, match="not a Windows DLL"):
        _library.check_architecture(path, 8, "win32")
    _library.check_architecture(path, 8, "linux")  # the system's own shared library


def test_the_package_folder_comes_first(tmp_path: pathlib.Path, windows: WinDLLRecorder) -> None:
    shutil.copy(real_dll(8), tmp_path / "tavro_dll.dll")
    lib = _library.open_library(platform="win32", pointer_size=8, package_dir=str(tmp_path))
    assert windows.calls == [(str(tmp_path / "tavro_dll.dll"), {"use_last_error": True})]
    assert lib.path == str(tmp_path / "tavro_dll.dll")


@pytest.mark.parametrize("legacy, name", [(False, "tavro_dll.dll"), (True, "tavro.dll")])
def test_without_a_copy_in_the_package_folder_the_dll_search_finds_it(
        tmp_path: pathlib.Path, windows: WinDLLRecorder, legacy: bool, name: str) -> None:
    _library.open_library(legacy=legacy, platform="win32", pointer_size=8, package_dir=str(tmp_path))
    assert windows.calls == [(name, {"use_last_error": True})]


def test_a_copy_of_the_wrong_architecture_is_not_loaded(tmp_path: pathlib.Path,
                                                        windows: WinDLLRecorder) -> None:
    shutil.copy(real_dll(4), tmp_path / "tavro_dll.dll")
    with pytest.raises(tavro.LibraryError, match="x86 \\(32-bit\\), but this Python is 64-bit"):
        _library.open_library(platform="win32", pointer_size=8, package_dir=str(tmp_path))
    assert windows.calls == []


def test_a_dll_the_search_cannot_find(tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch) -> None:
    recorder = WinDLLRecorder(fail_with=OSError(None, "not found", None))
    monkeypatch.setattr(ctypes, "WinDLL", recorder, raising=False)
    with pytest.raises(tavro.LibraryError, match="tavro_dll.dll not found: looked in .* tavro.load_library"):
        _library.open_library(platform="win32", pointer_size=8, package_dir=str(tmp_path))


def test_a_dll_of_the_wrong_architecture_found_by_the_search(tmp_path: pathlib.Path,
                                                             monkeypatch: pytest.MonkeyPatch) -> None:
    error = OSError(None, "bad image", None)
    error.winerror = 193  # ERROR_BAD_EXE_FORMAT, as Windows' loader says it
    monkeypatch.setattr(ctypes, "WinDLL", WinDLLRecorder(fail_with=error), raising=False)
    with pytest.raises(tavro.LibraryError, match="not a 32-bit DLL"):
        _library.open_library(platform="win32", pointer_size=4, package_dir=str(tmp_path))


def test_an_explicit_path_that_does_not_exist(tmp_path: pathlib.Path) -> None:
    with pytest.raises(tavro.LibraryError, match="no such file"):
        tavro.load_library(tmp_path / "nothing.dll")


def test_a_library_without_the_exports_is_refused() -> None:
    import _ctypes  # a shared library of this system that is not ours

    with pytest.raises(tavro.LibraryError, match="lacks the export"):
        tavro.load_library(_ctypes.__file__)


@pytest.mark.parametrize("edition, legacy, max_devices", [("dll", False, 512), ("legacy", True, 127)])
def test_the_edition_follows_from_the_exports(edition: str, legacy: bool, max_devices: int) -> None:
    lib = tavro.load_library(SIM_FILES[edition])
    assert (lib.legacy, lib.max_devices) == (legacy, max_devices)
    assert tavro.library() is lib


def test_the_reason_is_read_on_the_calling_thread(sim: Sim) -> None:
    lib = tavro.library()
    assert lib.TAVROOpenWr(600) == 0  # a device number out of range
    assert lib.last_error() == 87
