"""Errors as Python knows them: the library's kinds and texts, the module
in the message, the standard bases, pickling and copying, and the
time-outs' edges."""

import copy
import math
import pickle
import threading
import time

import pytest

import tavro
from conftest import Sim, open_first


@pytest.mark.parametrize("code, kind, bases", [
    (1167, tavro.NotConnectedError, (ConnectionError,)),  # the library's "not attached"
    (1168, tavro.NotConnectedError, (ConnectionError,)),  # no registry row holds the id
    (2, tavro.NotConnectedError, (ConnectionError,)),
    (109, tavro.NotConnectedError, (ConnectionError,)),   # a channel broken by an unplug
    (5, tavro.InUseError, (PermissionError,)),
    (32, tavro.InUseError, (PermissionError,)),
    (231, tavro.InUseError, (PermissionError,)),
    (1460, tavro.TavroTimeoutError, (TimeoutError,)),
    (121, tavro.TavroTimeoutError, (TimeoutError,)),      # ERROR_SEM_TIMEOUT, timed out too
    (87, tavro.TavroError, ()),
    (31, tavro.TavroError, ()),
])
def test_kinds_come_from_the_library(dll_sim: Sim, code: int, kind: type, bases: tuple) -> None:
    error = tavro.library().reasons.error(code, "module 0x00000001", "TAVROReadModule")
    assert type(error) is kind and isinstance(error, OSError)
    assert all(isinstance(error, base) for base in bases)
    assert error.winerror == code and error.function == "TAVROReadModule"
    assert error.strerror.startswith("module 0x00000001: ") and error.strerror.endswith("(%d)" % code)


def test_a_message_names_the_module_not_the_call(dll_sim: Sim) -> None:
    dll_sim.add()
    dll_sim.start()
    with pytest.raises(tavro.NotConnectedError) as caught:
        tavro.open(0x12345678)
    assert caught.value.strerror == "module 0x12345678: no registered module has that id (1168)"
    assert "TAVRO" not in str(caught.value) and caught.value.function == "TAVROOpenModule"
    dll_sim.unplug(0)
    module = tavro.list_modules(registered=True)[0]
    with pytest.raises(tavro.NotConnectedError, match="module 0x%08X: no attached module" % module.id):
        module.open()
    with pytest.raises(tavro.NotConnectedError, match="device number 0"):
        tavro.open_device(0)


def errors() -> list:
    timeout = tavro.TavroTimeoutError(1460, "module 0x00000002: the write timed out (1460)", "TAVROWriteModule")
    timeout.written = 3
    return [
        tavro.NotConnectedError(1167, "module 0x00000001: no attached module has that id (1167)", "TAVROOpenModule"),
        tavro.InUseError(32, "module 0x00000001: in use (32)", "TAVROOpenModule"),
        timeout,
        tavro.TavroError(87, "an argument is out of range (87)"),
    ]


@pytest.mark.parametrize("error", errors(), ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("how", ["pickle", "copy", "deepcopy"])
def test_errors_pickle_and_copy_unchanged(error: tavro.TavroError, how: str) -> None:
    again = {"pickle": lambda e: pickle.loads(pickle.dumps(e)), "copy": copy.copy,
             "deepcopy": copy.deepcopy}[how](error)
    assert type(again) is type(error)
    assert (str(again), again.args, again.winerror, again.errno, again.strerror, again.function) == (
        str(error), error.args, error.winerror, error.errno, error.strerror, error.function)
    assert getattr(again, "written", None) == getattr(error, "written", None)


@pytest.mark.parametrize("seconds, ms", [
    (float("inf"), 0xFFFFFFFF),  # infinity: no limit, as None
    (1e-10, 1), (5e-324, 1),     # rounded up: any wait above 0 waits at least 1 ms
    (0.0, 0), (0.0014, 2),
])
def test_time_outs_at_their_edges(seconds: float, ms: int) -> None:
    assert tavro.timeout_ms(seconds) == ms


@pytest.mark.parametrize("seconds", [-math.inf, -1e-10, math.nan, 4294967.295])
def test_time_outs_that_are_mistakes_are_value_errors(seconds: float) -> None:
    with pytest.raises(ValueError):
        tavro.timeout_ms(seconds)


def test_an_infinite_time_out_waits_for_the_bytes(sim: Sim) -> None:
    index = sim.add()
    sim.start()
    with open_first() as connection:
        timer = threading.Timer(0.3, lambda: sim.send(index, b"late"))
        timer.start()
        start = time.monotonic()
        assert connection.read(64, timeout=float("inf")) == b"late"
        assert time.monotonic() - start >= 0.25
        assert connection.write(b"x", timeout=float("inf")) == 1


def test_the_legacy_edition_s_kinds_and_state_after_not_connected(legacy_sim: Sim) -> None:
    legacy_sim.add()
    legacy_sim.start()
    connection = open_first()
    legacy_sim.unplug(0)
    with pytest.raises(tavro.NotConnectedError) as caught:
        connection.read(64, timeout=0.05)
    assert isinstance(caught.value, ConnectionError) and "device number 0" in str(caught.value)
    assert not connection.is_open and repr(connection).endswith("gone>")
    connection.close()
    assert repr(connection).endswith("closed>")
