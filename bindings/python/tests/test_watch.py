"""tavro.watch() and tavro.watch_async() against the simulation build: the
changes as the library's wait sees them, the time-out, close() and the
asyncio task's cancellation, and nothing of the platform left behind."""

import asyncio
import threading
import time
from typing import Callable, List

import pytest

import tavro
from conftest import Sim


def later(action: Callable[[], None], delay: float = 0.1) -> threading.Thread:
    t = threading.Thread(target=lambda: (time.sleep(delay), action()))
    t.start()
    return t


@pytest.fixture
def three(dll_sim: Sim) -> Sim:
    """Modules 0 and 1 attached, 2 registered and unplugged."""
    for present in (True, True, False):
        dll_sim.add(present)
    dll_sim.start()
    return dll_sim


def ids(modules: List[tavro.Module]) -> List[int]:
    return [m.id for m in modules]  # type: ignore[misc]


def test_each_step_gives_what_came_and_went_in_another_thread(three: Sim) -> None:
    before = three.handles()
    with tavro.watch(timeout=10) as w:
        first = ids(w.attached)
        assert len(first) == 2
        t = later(lambda: three.plug(2))
        change = next(w)
        t.join()
        assert [m.registry_number for m in change.added] == [2]
        assert change.added[0].device_number == 2
        assert change.removed == []
        assert ids(change.attached) == first + ids(change.added)

        t = later(lambda: three.unplug(0))
        change = next(w)
        t.join()
        assert ids(change.removed) == [first[0]]
        assert change.removed[0].device_number == 0
        assert change.added == []
        assert [m.device_number for m in change.attached] == [0, 1]
    assert three.handles() == before, "the watcher's event outlived it"


def test_a_change_before_the_first_step_is_not_lost(three: Sim) -> None:
    w = tavro.watch(timeout=0)
    three.plug(2)
    change = next(w)
    assert [m.registry_number for m in change.added] == [2]
    w.close()


@pytest.mark.parametrize("timeout", [0, 0.2])
def test_it_ends_when_a_step_waits_its_time_out_for_nothing(three: Sim, timeout: float) -> None:
    start = time.monotonic()
    with tavro.watch(timeout=timeout) as w:
        assert list(w) == []
    # The library counts the time-out on the platform's millisecond clock,
    # whose ticks need not line up with Python's: it may end a tick early.
    assert time.monotonic() - start >= timeout - 0.02


def test_close_from_another_thread_ends_a_step_at_once(three: Sim) -> None:
    before = three.handles()
    w = tavro.watch()
    got: List[object] = []
    t = threading.Thread(target=lambda: got.append(w.next_change()))
    t.start()
    time.sleep(0.1)
    start = time.monotonic()
    w.close()
    t.join(5)
    assert not t.is_alive()
    assert got == [None]
    assert time.monotonic() - start < 2
    assert list(w) == [], "closed for good"
    w.close()
    assert three.handles() == before


def test_the_legacy_edition_has_no_wait(legacy_sim: Sim) -> None:
    with pytest.raises(TypeError):
        tavro.watch()


def test_async_for_gives_the_changes(three: Sim) -> None:
    async def main() -> List[tavro.Change]:
        seen = []
        later(lambda: three.plug(2))
        async for change in tavro.watch_async(timeout=5):
            seen.append(change)
            if len(seen) == 1:
                later(lambda: three.unplug(1))
            else:
                break
        return seen

    seen = asyncio.run(main())
    assert [m.registry_number for m in seen[0].added] == [2]
    assert [m.registry_number for m in seen[1].removed] == [1]


def test_cancelling_the_task_ends_its_wait_at_once(three: Sim) -> None:
    before = three.handles()

    async def main() -> float:
        async def consume() -> None:
            async for _ in tavro.watch_async():
                pass

        task = asyncio.ensure_future(consume())
        await asyncio.sleep(0.2)
        start = time.monotonic()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return time.monotonic() - start

    took = asyncio.run(main())  # also joins the executor's thread
    assert took < 2
    assert three.handles() == before, "the cancelled watcher's event outlived it"


def test_async_ends_at_its_time_out(three: Sim) -> None:
    async def main() -> int:
        n = 0
        async for _ in tavro.watch_async(timeout=0.1):
            n += 1
        return n

    assert asyncio.run(main()) == 0
