"""Transfers for asyncio on the library's completion queue.

One queue and one thread per loaded library serve every asyncio transfer
of every connection: each transfer is started on the queue with a tag of
its own (``TAVROStartRead`` / ``TAVROStartWrite``) and returns at once; the
thread waits in ``TAVROGetCompletion`` without limit, and hands each
completion to the future of its tag on that future's loop. Idle readers thus
hold no thread of their own and cost nothing while they wait. The buffer of
a transfer is held here until its completion has been taken, so the library
never writes into memory Python has freed.
"""

import asyncio
import atexit
import itertools
import threading
import time
from ctypes import byref, c_void_p
from typing import Any, Dict, List, Optional

from ._errors import ERROR_INVALID_HANDLE, ERROR_OPERATION_ABORTED, TavroTimeoutError
from ._library import TAVRO_COMPLETION, Library

_STOP = 0  # the tag posted to end the thread; no transfer has it


class _Transfer:
    """One started transfer, until its completion is taken."""

    __slots__ = ("connection", "direction", "buffer", "loop", "future", "cancelled", "done", "data")

    def __init__(self, connection: Any, direction: int, buffer: Any, loop: asyncio.AbstractEventLoop,
                 future: "asyncio.Future[Any]") -> None:
        self.connection = connection
        self.direction = direction
        self.buffer = buffer  # kept alive until the completion is taken
        self.loop = loop
        self.future = future
        self.cancelled = False  # the awaiting task gave up: bytes read go to the connection
        self.done = False  # the completion is taken and on its way to the future
        self.data: Optional[bytes] = None


class Dispatcher:
    """The completion queue of one library and the thread that takes its
    completions."""

    def __init__(self, lib: Library) -> None:
        self._lib = lib
        queue = c_void_p()
        if not lib.TAVROCreateQueue(byref(queue)):
            raise lib.reasons.error(lib.last_error(), "a completion queue", "TAVROCreateQueue")
        self._queue = queue.value
        self._tags = itertools.count(1)
        self._lock = threading.Lock()
        self._started: Dict[int, _Transfer] = {}
        self._thread = threading.Thread(target=self._run, name="tavro completions", daemon=True)
        self._thread.start()

    async def transfer(self, connection: Any, direction: int, buffer: Any, length: int, ms: int) -> Any:
        """Starts a read into (or a write from) ``buffer`` on the
        connection's handle, which holds that direction, and waits for its
        completion: the bytes read, or the count written. The direction is
        handed on once the completion is taken."""
        lib = self._lib
        loop = asyncio.get_running_loop()
        future: "asyncio.Future[Any]" = loop.create_future()
        record = _Transfer(connection, direction, buffer, loop, future)
        tag = next(self._tags)
        with self._lock:
            self._started[tag] = record
        start = lib.TAVROStartRead if direction else lib.TAVROStartWrite
        if not start(connection._target, buffer, length, ms, self._queue, tag):
            code = lib.last_error()
            with self._lock:
                del self._started[tag]
            connection._hand_on(direction)
            raise connection._failure(code, "TAVROStartRead" if direction else "TAVROStartWrite")
        try:
            return await future
        except asyncio.CancelledError:
            with connection._state:
                taken = record.done
                record.cancelled = True
                if taken and record.data:
                    # The read had ended; its bytes are the next read's.
                    connection._pending[:0] = record.data
            if not taken:
                # Ends it in the library at once; its completion, with what
                # it had read, still comes and hands the direction on.
                lib.TAVROCancelTransfer(self._queue, tag)
            raise

    def _run(self) -> None:
        lib, queue = self._lib, self._queue
        completion = TAVRO_COMPLETION()
        ref = byref(completion)
        while True:
            if not lib.TAVROGetCompletion(queue, ref, 0xFFFFFFFF):
                code = lib.last_error()
                if code in (ERROR_OPERATION_ABORTED, ERROR_INVALID_HANDLE):
                    return  # the queue was closed
                time.sleep(0.01)  # a reason no call of this thread's should meet: not a busy loop
                continue
            if completion.tag == _STOP:
                return
            with self._lock:
                record = self._started.pop(completion.tag, None)
            if record is not None:
                self._complete(record, int(completion.transferred), int(completion.error))

    def _complete(self, record: _Transfer, transferred: int, error: int) -> None:
        connection = record.connection
        data = record.buffer[:transferred] if record.direction and error == 0 else None
        with connection._state:
            if record.cancelled:
                if data:
                    connection._pending += data
            else:
                record.done, record.data = True, data
        connection._hand_on(record.direction)
        if record.cancelled:
            return
        try:
            record.loop.call_soon_threadsafe(_settle, record, transferred, error)
        except RuntimeError:  # the loop has closed: no one will read them
            if data:
                with connection._state:
                    connection._pending[:0] = data

    def close(self) -> None:
        """Ends the thread, then the queue, which cancels what is started on
        it without reporting it: those transfers end here, as cancelled."""
        lib = self._lib
        if lib.TAVROPostCompletion(self._queue, _STOP):
            self._thread.join(5)
        lib.TAVROCloseQueue(self._queue)
        with self._lock:
            left, self._started = list(self._started.values()), {}
        for record in left:
            self._complete(record, 0, ERROR_OPERATION_ABORTED)


def _settle(record: _Transfer, transferred: int, error: int) -> None:
    future = record.future
    if future.done():
        return  # cancelled: the task's handler has kept the bytes
    if error == 0:
        future.set_result(record.data if record.direction else transferred)
        return
    exception = record.connection._failure(error, "TAVROStartRead" if record.direction else "TAVROStartWrite")
    if isinstance(exception, TavroTimeoutError):
        exception.written = transferred
    future.set_exception(exception)


def dispatcher_of(lib: Library) -> Dispatcher:
    """The library's dispatcher, started at the first asyncio transfer."""
    with lib.dispatcher_lock:
        if lib.dispatcher is None:
            lib.dispatcher = Dispatcher(lib)
            with _all_lock:
                _all.append(lib)
        dispatcher: Dispatcher = lib.dispatcher
        return dispatcher


def close_dispatcher(lib: Library) -> None:
    """Ends the library's dispatcher and its queue, if it has one; the next
    asyncio transfer starts another. At exit, and before the library's state
    goes (the simulation build's reset)."""
    with lib.dispatcher_lock:
        dispatcher, lib.dispatcher = lib.dispatcher, None
    if dispatcher is not None:
        dispatcher.close()


_all: List[Library] = []
_all_lock = threading.Lock()


@atexit.register
def _close_all() -> None:
    # The thread leaves the library before it is unloaded: a thread still
    # waiting in it would hold up the exit.
    with _all_lock:
        libraries = list(_all)
        del _all[:]
    for lib in libraries:
        try:
            close_dispatcher(lib)
        except Exception:  # noqa: BLE001 - at exit the library may be gone
            pass
