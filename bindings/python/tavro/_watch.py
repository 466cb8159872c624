"""Modules coming and going, as an iterator and an asynchronous iterator, on
the library's ``TAVROWaitForChange``."""

import asyncio
import threading
from ctypes import c_uint32
from typing import AsyncIterator, List, NamedTuple, Optional

from ._api import INFINITE, Module, timeout_ms
from ._errors import ERROR_OPERATION_ABORTED, ERROR_TIMEOUT
from ._library import Library, library

# How long one wait of the main thread lasts at most: a wait in the library
# cannot be interrupted, and Ctrl+C reaches Python between two of them.
_MAIN_THREAD_SLICE_MS = 2000


class Change(NamedTuple):
    """One change of the attached modules.

    ``added``: the modules attached since the last change, with their device
    numbers now; ``removed``: those gone, with the device numbers they had;
    ``attached``: every attached module now, in device-number order. Both
    lists may be empty when only the order changed (a module pulled out and
    plugged in again between two looks)."""

    added: List[Module]
    removed: List[Module]
    attached: List[Module]


class Watcher:
    """The iterator of ``tavro.watch()``: each step waits until the attached
    modules differ from those of the step before (the first: from those at
    ``watch()``) and gives the Change. It ends when a step has waited
    ``timeout`` seconds for nothing, or once ``close()`` was called, from any
    thread: a step in progress then ends at once. A context manager that
    closes on exit."""

    def __init__(self, lib: Library, timeout: Optional[float]) -> None:
        if lib.legacy:
            raise TypeError("the legacy edition has no wait for changes: poll list_modules()")
        self._lib = lib
        self._ms = timeout_ms(timeout)
        self._state = threading.Lock()
        self._closed = False
        self._active = 0
        self._event: Optional[int] = lib.events().create()
        self._capacity = lib.max_devices
        self._ids = (c_uint32 * 1)()
        self._count = 0
        self._modules = self._list()

    def _list(self) -> List[Module]:
        """The attached modules now; their ids, as the wait takes them, in
        self._ids."""
        ids, regs = (c_uint32 * self._capacity)(), (c_uint32 * self._capacity)()
        n = min(int(self._lib.TAVROGetDeviceList(ids, regs, self._capacity)), self._capacity)
        self._ids, self._count = ids, n
        return [Module(self._lib, ids[d], regs[d], d) for d in range(n)]

    @property
    def attached(self) -> List[Module]:
        """The attached modules as the last step (or ``watch()``) saw them."""
        return list(self._modules)

    def _wait(self, ms: int) -> int:
        """One wait on the last list: 1 changed, 0 timed out, -1 closed.
        Whichever of this and close() comes last closes the event, so that
        no wait ever uses a closed handle."""
        with self._state:
            if self._closed:
                return -1
            self._active += 1
            event = self._event
        try:
            got = self._lib.TAVROWaitForChange(self._ids, self._count, event, ms)
            code = 0 if got else self._lib.last_error()
        finally:
            with self._state:
                self._active -= 1
                self._release_locked()
        if got:
            return 1
        if code == ERROR_TIMEOUT:
            return 0
        if code == ERROR_OPERATION_ABORTED:
            return -1
        raise self._lib.reasons.error(code, "the wait for modules", "TAVROWaitForChange")

    def _release_locked(self) -> None:
        if self._closed and self._active == 0 and self._event is not None:
            self._lib.events().close(self._event)
            self._event = None

    def next_change(self) -> Optional[Change]:
        """The next change, or None when the time-out passed or the watcher
        was closed."""
        main = threading.current_thread() is threading.main_thread()
        left = self._ms
        while True:
            ms = left
            if main and (ms == INFINITE or ms > _MAIN_THREAD_SLICE_MS):
                ms = _MAIN_THREAD_SLICE_MS
            got = self._wait(ms)
            if got < 0:
                return None
            if got == 0:
                if left != INFINITE:
                    left -= ms
                    if left <= 0:
                        return None
                continue
            return self._take()

    def _take(self) -> Change:
        before, now = self._modules, self._list()
        self._modules = now
        old = {m.id for m in before}
        fresh = {m.id for m in now}
        return Change([m for m in now if m.id not in old], [m for m in before if m.id not in fresh], list(now))

    def __iter__(self) -> "Watcher":
        return self

    def __next__(self) -> Change:
        change = self.next_change()
        if change is None:
            raise StopIteration
        return change

    def close(self) -> None:
        """Ends the watch: a step waiting on another thread returns at once,
        and no step waits again. Safe to call again, from any thread."""
        with self._state:
            if self._closed:
                return
            self._closed = True
            if self._event is not None:
                self._lib.events().set(self._event)
            self._release_locked()

    def __enter__(self) -> "Watcher":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # noqa: BLE001 - at interpreter exit the library may be gone
            pass


def watch(timeout: Optional[float] = None) -> Watcher:
    """Changes of the attached modules as they happen::

        for change in tavro.watch():
            for module in change.added:
                print("plugged in:", module)

    Each step sleeps in the library's wait (woken by the system's
    notifications, looking again at least once a second) until the modules
    differ from the last step's; it ends after ``timeout`` seconds without a
    change (None: no limit) or once ``close()`` is called from another
    thread. tavro_dll only."""
    return Watcher(library(), timeout)


async def watch_async(timeout: Optional[float] = None) -> AsyncIterator[Change]:
    """``watch()`` for asyncio::

        async for change in tavro.watch_async():
            ...

    Each wait runs on the loop's default executor; cancelling the task that
    iterates ends the wait in progress at once (the watcher's cancel event),
    and so does leaving the loop. It ends after ``timeout`` seconds without a
    change, like ``watch()``."""
    watcher = watch(timeout)
    loop = asyncio.get_running_loop()
    try:
        while True:
            future = loop.run_in_executor(None, watcher.next_change)
            try:
                change = await future
            except asyncio.CancelledError:
                watcher.close()
                raise
            if change is None:
                return
            yield change
    finally:
        watcher.close()
