"""The wheels as a user gets them: each installed with pip from the file
alone, what it installed, and the README's lines, the reference's and the
example run from the installed package against simulated modules."""

import os
import pathlib
import re
import struct
import subprocess
import sys
import zipfile
from typing import Dict, Iterator

import pytest

from conftest import ROOT, SIM_FILES

TESTS = pathlib.Path(__file__).resolve().parent
WHEELS = pathlib.Path(os.environ.get("TAVRO_WHEELS", ROOT / "build" / "python" / "wheels"))
PLATFORMS = {"win32": ("win32", 0x014C), "win_amd64": ("win64", 0x8664)}  # build tree, PE machine


def version() -> str:
    cache = (ROOT / "build" / "win32" / "CMakeCache.txt").read_text()
    return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", cache, re.M).group(1)  # type: ignore[union-attr]


def wheel(platform: str) -> pathlib.Path:
    path = WHEELS / ("tavro-%s-py3-none-%s.whl" % (version(), platform))
    if not path.is_file():
        pytest.fail("%s is missing: make test-python builds it" % path)
    return path


def clean_env(**extra: str) -> Dict[str, str]:
    """The environment without the machine's pip settings (its find-links,
    its config file), so that an install uses the wheel file alone."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_") and k != "PYTHONPATH"}
    env.update(PIP_CONFIG_FILE=os.devnull, PIP_DISABLE_PIP_VERSION_CHECK="1", **extra)
    return env


def pip_install(path: pathlib.Path, platform: str, target: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "pip", "install", "--no-index", "--platform", platform, "--only-binary=:all:",
         "--target", str(target), "--no-compile", str(path)],
        env=clean_env(), capture_output=True, text=True)


@pytest.fixture(scope="module", params=list(PLATFORMS))
def installed(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> Iterator[tuple]:
    platform = request.param
    target = tmp_path_factory.mktemp(platform)
    done = pip_install(wheel(platform), platform, target)
    assert done.returncode == 0, done.stdout + done.stderr
    yield platform, target


def pe_machine(data: bytes) -> int:
    (offset,) = struct.unpack_from("<I", data, 0x3C)
    assert data[:2] == b"MZ" and data[offset:offset + 4] == b"PE\0\0"
    return int(struct.unpack_from("<H", data, offset + 4)[0])


def test_the_wheel_installs_the_package_with_its_architecture_s_dlls(installed: tuple) -> None:
    platform, target = installed
    build, machine = PLATFORMS[platform]
    files = sorted(str(p.relative_to(target / "tavro")) for p in (target / "tavro").rglob("*") if p.is_file())
    assert files == ["__init__.py", "_api.py", "_async.py", "_errors.py", "_library.py", "_version.py",
                     "_watch.py", "py.typed", "tavro.dll", "tavro_dll.dll"]
    for dll in ("tavro_dll.dll", "tavro.dll"):
        data = (target / "tavro" / dll).read_bytes()
        assert pe_machine(data) == machine
        assert data == (ROOT / "build" / build / "bin" / dll).read_bytes()
    # The installed sources are this tree's, with the release's version.
    for source in ("__init__.py", "_api.py", "_async.py", "_errors.py", "_library.py", "_watch.py"):
        assert (target / "tavro" / source).read_text() == (ROOT / "bindings/python/tavro" / source).read_text()
    assert '__version__ = "%s"' % version() in (target / "tavro" / "_version.py").read_text()
    (info,) = target.glob("tavro-*.dist-info")
    assert info.name == "tavro-%s.dist-info" % version()
    metadata = (info / "METADATA").read_text()
    assert "Requires-Python: >=3.8" in metadata and "Name: tavro" in metadata
    assert "Tag: py3-none-%s" % platform in (info / "WHEEL").read_text()
    headers, _, description = metadata.partition("\n\n")
    assert "Author: the tavro developers" in headers
    for classifier in ("License :: OSI Approved :: MIT License", "Framework :: AsyncIO", "Typing :: Typed",
                       "Operating System :: Microsoft :: Windows"):
        assert "Classifier: %s" % classifier in headers
    # The long description stands alone: no link into files the wheel lacks.
    assert "# tavro for Python" in description and "](" not in description


def test_pip_refuses_a_wheel_for_the_other_architecture(tmp_path: pathlib.Path) -> None:
    for platform, other in (("win32", "win_amd64"), ("win_amd64", "win32")):
        done = pip_install(wheel(platform), other, tmp_path / platform)
        assert done.returncode != 0 and "is not a supported wheel" in done.stderr


def python_block(document: str, heading: str) -> str:
    """The first Python code block in document's section under heading."""
    text = (ROOT / document).read_text()
    section = text[text.index("\n## %s\n" % heading):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)  # type: ignore[union-attr]


def long_description(target: pathlib.Path) -> str:
    """The first Python code block of the installed wheel's own long
    description (its METADATA's body)."""
    (info,) = target.glob("tavro-*.dist-info")
    body = (info / "METADATA").read_text().partition("\n\n")[2]
    return re.search(r"```python\n(.*?)```", body, re.S).group(1)  # type: ignore[union-attr]


SCRIPTS = {
    "README": lambda: python_block("README.md", "Using it from Python"),
    "long description": None,
    "API.md": lambda: python_block("docs/API.md", "Using it from Python"),
    "example": lambda: (ROOT / "examples" / "python_modules.py").read_text(),
}


@pytest.mark.parametrize("script", SCRIPTS)
def test_the_installed_wheel_lists_and_drives_simulated_modules(installed: tuple, tmp_path: pathlib.Path,
                                                                script: str) -> None:
    _, target = installed
    path = tmp_path / "script.py"
    source = SCRIPTS[script]
    path.write_text(long_description(target) if source is None else source())
    done = subprocess.run([sys.executable, str(TESTS / "drive_sim.py"), str(SIM_FILES["dll"]), str(path)],
                          env=clean_env(PYTHONPATH=os.pathsep.join([str(target), str(TESTS)])),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "tavro from %s" % (target / "tavro" / "__init__.py") in done.stderr
    out = done.stdout
    # The machine of drive_sim.py: modules 0 and 2 attached, 1 not; module 0
    # has a touch report waiting, then sends a stroke.
    if script == "example":
        assert re.findall(r"registry (\d)  id [0-9A-F]{8}  (.*)", out) == [
            ("0", "device 0"), ("1", "not attached"), ("2", "device 1")]
        assert "reply 81 05 02 82 10 03\n" in out
        assert "touched at 16,32\npen lifted\n" in out
    elif script == "long description":
        # Module 0's waiting report, the reply, is not a touch to yield; the
        # stroke after it is.
        assert re.findall(r"0x[0-9a-f]{8} (\d) \\\\\?\\", out) == ["0", "1"]
        assert "Touch(touched=True, x=16, y=32)\nTouch(touched=False, x=16, y=32)\n" in out
    else:
        assert "810502821003 Touch(touched=True, x=261, y=400)" in out
    if script == "README":
        assert len(re.findall(r"Module\(id=0x[0-9A-F]{8}, registry_number=\d, device_number=\d\)", out)) == 2
    if script == "API.md":
        assert "None\n" in out.splitlines(keepends=True)[1] and "64512" in out
    assert "received 0: 01 fc 00\n" in done.stderr
    assert "received 1: \nreceived 2: \n" in done.stderr
