"""A connection's life: a wait that close(), Ctrl+C or asyncio's time-out
ends, opens beside a waiting read, the finalizer of a connection dropped
without close(), and the pyserial habits (read_until, readinto, the
connection's own time-outs, reset_input_buffer)."""

import asyncio
import gc
import math
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings
from typing import Callable, List

import pytest

import tavro
from conftest import READ_PIPE, ROOT, SIM_FILES, Sim, open_first


def in_thread(target: Callable[[], object]) -> "tuple[threading.Thread, List[object]]":
    """Runs target on a thread of its own; what it returned or raised goes into the list."""
    out: List[object] = []

    def run() -> None:
        try:
            out.append(target())
        except BaseException as e:  # noqa: BLE001 - handed to the test
            out.append(e)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, out


@pytest.fixture
def two(sim: Sim) -> Sim:
    sim.add()
    sim.add()
    sim.start()
    return sim


def test_close_from_another_thread_ends_a_read_without_limit(two: Sim) -> None:
    connection = open_first()
    thread, out = in_thread(lambda: connection.read(64, timeout=None))
    time.sleep(0.1)
    assert thread.is_alive()
    connection.close()
    thread.join(5)
    assert not thread.is_alive(), "close() did not end the read"
    assert len(out) == 1 and isinstance(out[0], ValueError)
    assert not two.pipe_open(0, READ_PIPE)


def test_a_waiting_read_and_its_close_hold_up_no_open_of_another_module(two: Sim) -> None:
    first = open_first(0)
    thread, out = in_thread(lambda: first.read(64, timeout=None))
    time.sleep(0.05)
    closer, _ = in_thread(first.close)  # from yet another thread, beside the open
    done, opened = in_thread(lambda: open_first(1))
    done.join(2)
    assert not done.is_alive(), "the open waited for the other module's read"
    second = opened[0]
    assert isinstance(second, tavro.Connection)
    assert second.write(b"to b") == 4
    second.close()
    closer.join(5)
    thread.join(5)
    assert not closer.is_alive() and not thread.is_alive()
    assert isinstance(out[0], ValueError)


def test_asyncio_s_time_out_of_a_read_on_a_thread_leaves_nothing_behind(dll_sim: Sim) -> None:
    dll_sim.add()
    dll_sim.start()
    connection = open_first()

    async def main() -> None:
        loop = asyncio.get_running_loop()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(loop.run_in_executor(None, connection.read, 64, None), 0.2)

    start = time.monotonic()
    # asyncio.run waits for its executor's threads: close() must end the read
    # that the time-out left on one.
    closer = threading.Timer(0.4, connection.close)
    closer.start()
    asyncio.run(main())
    assert time.monotonic() - start < 5
    # The read ends as the close cancels it; the close itself may still be
    # releasing the channels on its own thread.
    closer.join(5)
    assert not connection.is_open and not dll_sim.pipe_open(0, READ_PIPE)


CTRL_C = textwrap.dedent("""
    import pathlib, sys
    sys.path[:0] = [sys.argv[2], sys.argv[3]]
    from simctl import Sim
    sim = Sim(pathlib.Path(sys.argv[1]))
    sim.reset(); sim.add(); sim.start()
    import tavro
    tavro.load_library(sim.path)
    connection = tavro.list_modules()[0].open()
    print("reading", flush=True)
    try:
        connection.read(64, timeout=%s)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        connection.close()
        sys.exit(3)
""")


@pytest.mark.parametrize("edition", ["dll", "legacy"])
@pytest.mark.parametrize("timeout", ["None", "60.0"])
def test_ctrl_c_ends_a_long_read_on_the_main_thread(edition: str, timeout: str) -> None:
    script = CTRL_C % timeout
    process = subprocess.Popen(
        [sys.executable, "-c", script, str(SIM_FILES[edition]), str(ROOT / "bindings" / "python"),
         str(pathlib.Path(__file__).parent)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert process.stdout is not None
        assert process.stdout.readline() == "reading\n"
        time.sleep(0.3)
        process.send_signal(signal.SIGINT)
        start = time.monotonic()
        out, err = process.communicate(timeout=5)
        took = time.monotonic() - start
    finally:
        process.kill()
    assert process.returncode == 3, err
    assert out == "interrupted\n" and took < 3


def test_a_connection_dropped_without_close_is_closed_with_a_resource_warning(sim: Sim) -> None:
    index = sim.add()
    sim.start()
    connection = open_first()
    described = repr(connection)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del connection
        gc.collect()
    assert [w.category for w in caught] == [ResourceWarning]
    assert described in str(caught[0].message)
    assert not sim.pipe_open(index, READ_PIPE)
    with open_first() as again:  # the module is free again
        assert again.is_open
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del again
        gc.collect()
    assert caught == [], "a closed connection warns of nothing"


# ---- pyserial habits -------------------------------------------------------

def test_read_until_keeps_what_follows_the_terminator(sim: Sim) -> None:
    index = sim.add()
    sim.start()
    with open_first() as connection:
        sim.send(index, b"OK 1\r\nOK 2\r\npartial")
        assert connection.read_until(b"\r\n", timeout=0.5) == b"OK 1\r\n"
        assert connection.read_until(b"\r\n", timeout=0.5) == b"OK 2\r\n"
        assert connection.read_until(b"\r\n", size=4, timeout=0.5) == b"part"
        start = time.monotonic()
        assert connection.read_until(b"\r\n", timeout=0.1) == b"ial"  # the time-out, in all
        assert time.monotonic() - start < 1
        sim.send(index, b"tail")
        assert connection.read(64, timeout=0.5) == b"tail"


def test_readinto_fills_the_caller_s_buffer(sim: Sim) -> None:
    index = sim.add()
    sim.start()
    with open_first() as connection:
        sim.send(index, b"abcdef")
        target = bytearray(4)
        assert connection.readinto(target) == 4 and target == b"abcd"
        view = memoryview(bytearray(8))
        assert connection.readinto(view[2:]) == 2 and bytes(view) == b"\0\0ef\0\0\0\0"


def test_the_connection_s_own_time_outs(sim: Sim) -> None:
    sim.add()
    sim.start()
    module = tavro.list_modules()[0]
    with module.open(timeout=0.05) as connection:
        start = time.monotonic()
        assert connection.read() == b""
        assert 0.04 <= time.monotonic() - start < 0.5
        connection.timeout = 0
        assert connection.read() == b""
        with pytest.raises(ValueError):
            module.open(timeout=-1)
    with pytest.raises(ValueError):
        module.open(write_timeout=math.nan)


def test_reset_input_buffer_drops_what_came_before(sim: Sim) -> None:
    index = sim.add()
    sim.start()
    with open_first() as connection:
        sim.send(index, b"stale" * 1000)
        connection.reset_input_buffer()
        assert connection.read(64, timeout=0) == b""
        sim.send(index, b"fresh")
        assert connection.read(64, timeout=0.5) == b"fresh"
