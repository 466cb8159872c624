"""A 16-byte write and read through the Python package beside the same two
calls through bare ctypes declarations of the module-handle exports, against
the simulation build.

    python_bench.py SIM_LIBRARY    (make bench: the Release build's libtavrosim_dll.so)

Each sample times one write and one read of 16 bytes (the module has sent 16
bytes before it, outside the timing); bare and package samples alternate in
rounds, each on a module handle of its own (module 0 through bare
TAVROOpenModule, TAVROWriteModule and TAVROReadModule; module 1 through a
tavro.Connection). Prints the medians and their ratio; then what 16 idle
touches_async() readers cost beside one synchronous read loop of 50 ms
time-outs (threads, CPU seconds per second); then the latency of a
tavro.watch() step, 64 modules attached. Asserts nothing.
"""

import ctypes
import pathlib
import statistics
import sys
import time
from ctypes import POINTER, byref, c_int, c_uint32, c_void_p
from typing import Callable, Tuple

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "bindings" / "python"), str(ROOT / "bindings" / "python" / "tests")]

import tavro  # noqa: E402
from simctl import Sim  # noqa: E402
from tavro._async import close_dispatcher  # noqa: E402

ROUNDS, PER_ROUND = 20, 1000
clock = time.perf_counter_ns
DATA = bytes(range(16))


def main() -> int:
    path = sys.argv[1]
    sim = Sim(pathlib.Path(path))
    sim.reset()
    sim.add()
    sim.add()
    sim.start()

    # The bare declarations, as an application would write them.
    bare = ctypes.CDLL(path)
    for name in ("TAVROWriteModule", "TAVROReadModule"):
        function = getattr(bare, name)
        function.restype = c_int
        function.argtypes = (c_void_p, c_void_p, c_uint32, POINTER(c_uint32), c_uint32)
    bare.TAVROOpenModule.restype, bare.TAVROOpenModule.argtypes = c_int, (c_uint32, POINTER(c_void_p))
    bare.TAVROCloseModule.restype, bare.TAVROCloseModule.argtypes = c_int, (c_void_p,)
    count = c_uint32()
    buffer = ctypes.create_string_buffer(16)

    tavro.load_library(path)
    first, second = tavro.list_modules()
    handle = c_void_p()
    assert bare.TAVROOpenModule(first.id, byref(handle))
    connection = second.open()
    clock = time.perf_counter_ns
    samples = {"bare": [], "package": []}

    def bare_round() -> None:
        out = samples["bare"]
        for _ in range(PER_ROUND):
            sim.send(0, DATA)
            start = clock()
            bare.TAVROWriteModule(handle, DATA, 16, byref(count), 1000)
            bare.TAVROReadModule(handle, buffer, 16, byref(count), 1000)
            got = buffer[:count.value]
            out.append(clock() - start)
        assert got == DATA

    def package_round() -> None:
        out = samples["package"]
        for _ in range(PER_ROUND):
            sim.send(1, DATA)
            start = clock()
            connection.write(DATA, timeout=1.0)
            got = connection.read(16, timeout=1.0)
            out.append(clock() - start)
        assert got == DATA

    package_round()  # warm-up
    samples["package"].clear()
    for _ in range(ROUNDS):
        bare_round()
        package_round()
        sim.clear_log()  # the platform's call log grows with every call
    connection.close()
    bare.TAVROCloseModule(handle)

    bare_us = statistics.median(samples["bare"]) / 1000
    package_us = statistics.median(samples["package"]) / 1000
    print("Python package, 16-byte write and read (simulation build, %d samples each, medians):"
          % len(samples["bare"]))
    print("  bare ctypes declarations  %8.2f us" % bare_us)
    print("  tavro package             %8.2f us" % package_us)
    print("  ratio                     %8.2f    (goal: at most 1.50)" % (package_us / bare_us))
    idle_readers(sim)
    watch_latency(sim)
    return 0


IDLE_SECONDS = 3.0


def idle_readers(sim: Sim) -> None:
    """16 connections each in ``async for touch in touches_async()`` with
    nothing coming, beside one connection read in a loop of 50 ms
    time-outs on a thread: the threads each adds and the CPU time per
    second of wall time of the process while it runs."""
    import asyncio
    import threading

    sim.reset()
    for _ in range(17):
        sim.add()
    sim.start()
    modules = tavro.list_modules()

    before = threading.active_count()

    def idle(base: int) -> Tuple[int, float]:
        """Threads beyond base, and CPU seconds per second of the process
        while the readers wait (their start and end not counted)."""
        cpu, wall = time.process_time(), time.monotonic()
        time.sleep(IDLE_SECONDS)
        cpu, wall = time.process_time() - cpu, time.monotonic() - wall
        return threading.active_count() - base, cpu / wall

    def asyncio_readers() -> Tuple[int, float]:
        async def main() -> Tuple[int, float]:
            connections = [m.open() for m in modules[:16]]

            async def read_touches(c: tavro.Connection) -> None:
                async for _ in c.touches_async():
                    pass

            tasks = [asyncio.ensure_future(read_touches(c)) for c in connections]
            await asyncio.sleep(0.2)  # each has started its read
            cpu, wall = time.process_time(), time.monotonic()
            await asyncio.sleep(IDLE_SECONDS)
            figures = threading.active_count() - before, (time.process_time() - cpu) / (time.monotonic() - wall)
            for task in tasks:
                if task.done():  # a reader that failed idles at no cost: no figure
                    task.result()
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            for c in connections:
                c.close()
            return figures

        return asyncio.run(main())

    def sync_loop() -> Tuple[int, float]:
        connection = modules[16].open()
        stop = threading.Event()

        def loop() -> None:
            while not stop.is_set():
                connection.read(64, timeout=0.05)

        base = threading.active_count()
        thread = threading.Thread(target=loop)
        thread.start()
        time.sleep(0.2)
        figures = idle(base)
        stop.set()
        thread.join()
        connection.close()
        return figures

    async_threads, async_cpu = asyncio_readers()
    sync_threads, sync_cpu = sync_loop()
    # The tests' reset below frees the queue: its thread leaves it first.
    close_dispatcher(tavro.library())
    print("Idle readers, %.0f s each (simulation build): threads added, CPU seconds per second" % IDLE_SECONDS)
    print("  16 touches_async() readers  %2d thread(s)  %8.4f s/s" % (async_threads, async_cpu))
    print("  1 read loop of 50 ms        %2d thread(s)  %8.4f s/s" % (sync_threads, sync_cpu))


def watch_latency(sim: Sim) -> None:
    """From a module plugged in or out (module 64, beside 64 attached) to
    the step of tavro.watch() on another thread that gives the change."""
    import random
    import threading

    sim.reset()
    for _ in range(64):
        sim.add()
    sim.add(present=False)
    sim.start()
    rng = random.Random(12345)
    latencies = []
    plugged = False
    with tavro.watch(timeout=10) as watcher:
        for k in range(-1, 101):
            got = []
            step = threading.Thread(target=lambda: got.append((next(watcher), clock())))
            step.start()
            time.sleep(0.005 + rng.random() * 0.045)
            start = clock()
            plugged = not plugged
            (sim.plug if plugged else sim.unplug)(64)
            step.join()
            if k >= 0:
                latencies.append((got[0][1] - start) / 1000)
    latencies.sort()
    print("tavro.watch(), 64 attached (simulation build, %d samples): plug or unplug to the step's change" %
          len(latencies))
    print("  median                    %8.0f us" % statistics.median(latencies))
    print("  p99                       %8.0f us" % latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))])


if __name__ == "__main__":
    sys.exit(main())
