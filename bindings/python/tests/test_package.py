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
