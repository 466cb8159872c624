"""asyncio on the completion queue: transfers that hold no thread, the
task's cancellation ending the library's transfer, close() ending what
waits, and one direction at a time per connection, sync and async mixed."""

import asyncio
import threading
import time
from typing import Any, Awaitable, Callable, List, TypeVar

import pytest

import tavro
from conftest import READ_PIPE, Sim, open_first
from test_touches import LIFT, report

R = TypeVar("R")


def run(main: Callable[[], Awaitable[R]]) -> R:
    return asyncio.run(main())  # type: ignore[arg-type]


@pytest.fixture
def one(dll_sim: Sim) -> Sim:
    dll_sim.add()
    dll_sim.start()
    return dll_sim


def later(action: Callable[[], None], delay: float = 0.1) -> None:
    threading.Timer(delay, action).start()


def test_read_and_write(one: Sim) -> None:
    async def main() -> List[Any]:
        with open_first() as connection:
            later(lambda: one.send(0, b"pong"))
            got = [await connection.read_async(64, timeout=5)]
            got.append(await connection.write_async(b"ping"))
            got.append(await connection.read_async(64, timeout=0.05))  # a time-out: nothing
            got.append(await connection.read_async(64, timeout=0))
            return got

    assert run(main) == [b"pong", 4, b"", b""]
    assert one.received(0) == b"ping"


def test_cancelling_the_task_ends_the_read_in_the_library(one: Sim) -> None:
    async def main() -> bytes:
        connection = open_first()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(connection.read_async(64, timeout=None), 0.2)
        # No read is left behind: the next one, sync or not, gets the bytes.
        one.send(0, b"after")
        got = connection.read(64, timeout=1)
        start = time.monotonic()
        connection.close()
        assert time.monotonic() - start < 1
        return got

    assert run(main) == b"after"
    assert not one.pipe_open(0, READ_PIPE)


def test_bytes_of_a_read_cancelled_as_it_completed_are_kept(one: Sim) -> None:
    async def main() -> bytes:
        with open_first() as connection:
            task = asyncio.ensure_future(connection.read_async(64, timeout=None))
            await asyncio.sleep(0.05)
            one.send(0, b"caught")
            time.sleep(0.2)  # the completion is taken while the loop is held
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            return await connection.read_async(64, timeout=1)

    assert run(main) == b"caught"


def test_close_ends_the_async_transfers_and_waiters(one: Sim) -> None:
    async def main() -> List[Any]:
        connection = open_first()
        tasks = [asyncio.ensure_future(connection.read_async(64, timeout=None)) for _ in range(3)]
        await asyncio.sleep(0.1)
        connection.close()
        return await asyncio.wait_for(asyncio.gather(*tasks, return_exceptions=True), 2)

    results = run(main)
    assert [type(r) for r in results] == [ValueError] * 3


def test_one_direction_at_a_time_in_the_order_they_came(one: Sim) -> None:
    # The library refuses a second read on a handle (ERROR_BUSY): the
    # package lines them up, sync and async alike.
    async def main() -> List[bytes]:
        with open_first() as connection:
            first = asyncio.ensure_future(connection.read_async(64, timeout=5))
            second = asyncio.ensure_future(connection.read_async(64, timeout=5))
            await asyncio.sleep(0.05)
            loop = asyncio.get_running_loop()
            third = loop.run_in_executor(None, connection.read, 64, 5.0)
            for chunk in (b"1", b"2", b"3"):
                await asyncio.sleep(0.1)
                one.send(0, chunk)
            return list(await asyncio.gather(first, second, third))

    assert run(main) == [b"1", b"2", b"3"]


def test_touches_async_yields_every_event_and_ends_at_close(one: Sim) -> None:
    async def main() -> List[tavro.Touch]:
        connection = open_first()
        seen: List[tavro.Touch] = []

        async def consume() -> None:
            async for touch in connection.touches_async(size=5):
                seen.append(touch)

        task = asyncio.ensure_future(consume())
        one.send(0, report(1, 2) + LIFT)
        await asyncio.sleep(0.2)
        connection.close()
        await asyncio.wait_for(task, 2)  # ends quietly
        return seen

    assert run(main) == [(True, 1, 2), (False, 1, 2)]


def test_sixteen_idle_readers_hold_at_most_one_thread(dll_sim: Sim) -> None:
    for _ in range(16):
        dll_sim.add()
    dll_sim.start()

    async def main() -> int:
        connections = [m.open() for m in tavro.list_modules()]

        async def idle(connection: tavro.Connection) -> None:
            async for _ in connection.touches_async():
                pass

        before = threading.active_count()
        tasks = [asyncio.ensure_future(idle(c)) for c in connections]
        await asyncio.sleep(0.3)
        during = threading.active_count()
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        for c in connections:
            c.close()
        return during - before

    # The dispatcher, if this is the first asyncio transfer of the process.
    assert run(main) <= 1


def test_the_legacy_edition_has_no_asyncio_transfers(legacy_sim: Sim) -> None:
    legacy_sim.add()
    legacy_sim.start()

    async def main() -> None:
        with open_first() as connection:
            with pytest.raises(TypeError, match="legacy"):
                await connection.read_async(1)
            with pytest.raises(TypeError, match="legacy"):
                connection.touches_async()

    run(main)
