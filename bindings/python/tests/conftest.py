"""Fixtures: the package from this source tree, and the simulation build of
each edition (the library over the simulated platform, build/native/simlib),
scripted through its C control interface (simlib/tavrosim.h)."""

import os
import pathlib
import sys
from typing import Iterator

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "bindings" / "python"))

import tavro  # noqa: E402
from simctl import Sim  # noqa: E402
from tavro import _library  # noqa: E402
from tavro._async import close_dispatcher  # noqa: E402

SIM_DIR = pathlib.Path(os.environ.get("TAVRO_SIM_DIR", ROOT / "build" / "native" / "simlib"))
SIM_FILES = {"dll": SIM_DIR / "libtavrosim_dll.so", "legacy": SIM_DIR / "libtavrosim_legacy.so"}


_sims = {}


def sim_of(edition: str) -> Sim:
    if edition not in _sims:
        _sims[edition] = Sim(SIM_FILES[edition])
    return _sims[edition]


def _fresh(edition: str) -> Iterator[Sim]:
    sim = sim_of(edition)
    # The reset frees the library's queues: the asyncio dispatcher of the
    # test before must leave its queue first.
    current = _library._current
    if current is not None:
        close_dispatcher(current)
    sim.reset()
    tavro.load_library(sim.path)
    yield sim
    sim.clear_faults()
    assert sim.violations() == []


@pytest.fixture(params=["dll", "legacy"])
def sim(request: pytest.FixtureRequest) -> Iterator[Sim]:
    """A new simulated machine with no modules, for each edition, the
    package pointed at its library."""
    yield from _fresh(request.param)


@pytest.fixture
def dll_sim() -> Iterator[Sim]:
    """As sim, for tavro_dll only (registry and ids)."""
    yield from _fresh("dll")


@pytest.fixture
def legacy_sim() -> Iterator[Sim]:
    yield from _fresh("legacy")


def is_legacy() -> bool:
    return tavro.library().legacy


def open_first(index: int = 0) -> "tavro.Connection":
    """Opens the index-th attached module the way an application would."""
    return tavro.list_modules()[index].open()


WRITE_PIPE, READ_PIPE = 1, 2  # the pipe numbers of tavrosim_pipe_open
