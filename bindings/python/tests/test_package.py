"""The package's sources: Python 3.8 syntax, and a docstring and type hints on
everything public (what an IDE shows a user)."""

import ast
import inspect
import pathlib
import subprocess
import sys

import pytest

import tavro

SOURCES = sorted((pathlib.Path(tavro.__file__).parent).glob("*.py"))


@pytest.mark.parametrize("source", SOURCES, ids=lambda p: p.name)
def test_parses_as_python_3_8(source: pathlib.Path) -> None:
    ast.parse(source.read_text(), str(source), feature_version=(3, 8))


def public_callables():
    for name in tavro.__all__:
        value = getattr(tavro, name)
        if inspect.isclass(value):
            yield name, value
            for member, attribute in vars(value).items():
                if not member.startswith("_") and (inspect.isfunction(attribute) or isinstance(attribute, property)):
                    yield "%s.%s" % (name, member), attribute
        elif callable(value):
            yield name, value


@pytest.mark.parametrize("name, value", list(public_callables()), ids=lambda v: v if isinstance(v, str) else "")
def test_documented_and_annotated(name: str, value: object) -> None:
    assert inspect.getdoc(value), name
    function = value.fget if isinstance(value, property) else value
    if inspect.isfunction(function):
        hints = function.__annotations__
        parameters = [p for p in inspect.signature(function).parameters if p not in ("self", "cls")]
        assert "return" in hints and all(p in hints for p in parameters), name


@pytest.mark.parametrize("platform", ["win32", "linux"])
def test_the_type_hints_check_strictly(platform: str, tmp_path: pathlib.Path) -> None:
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--python-version", "3.8", "--platform", platform,
         "--cache-dir", str(tmp_path), str(pathlib.Path(tavro.__file__).parent)],
        capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


def test_import_star_hides_no_builtin() -> None:
    import builtins

    names: dict = {}
    exec("from tavro import *", names)
    shadowed = [name for name in names if name != "__builtins__" and hasattr(builtins, name)]
    assert shadowed == []
    assert callable(tavro.open) and tavro.open.__module__ == "tavro._api"


USER_CODE = '''
from typing import List

import tavro

def ids() -> List[str]:
    return [hex(module.id) for module in tavro.list_modules()]

def path(module: tavro.Module) -> str:
    return module.path + str(module.registry_number + 1)

def first_id(connection: tavro.Connection) -> int:
    return connection.id + 0

async def touches(connection: tavro.Connection) -> None:
    async for touch in connection.touches_async(duration=1.0):
        print(touch.x, touch.y)
    await connection.write_async(b"x", timeout=None)
    data: bytes = await connection.read_async(16, timeout=0.5)
    print(data)
'''


@pytest.mark.parametrize("platform", ["win32", "linux"])
def test_a_user_s_code_checks_strictly(platform: str, tmp_path: pathlib.Path) -> None:
    # An id is an int where the edition has ids: hex(module.id) needs no cast.
    script = tmp_path / "user.py"
    script.write_text(USER_CODE)
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--python-version", "3.8", "--platform", platform,
         "--cache-dir", str(tmp_path / "cache"), str(script)],
        capture_output=True, text=True, env=dict(__import__("os").environ,
                                                 MYPYPATH=str(pathlib.Path(tavro.__file__).parents[1])))
    assert done.returncode == 0, done.stdout + done.stderr
