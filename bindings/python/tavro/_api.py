"""Modules, connections, touches and colours on top of the exports."""

import enum
import math
import threading
import time
import warnings
import weakref
from collections import deque
from ctypes import byref, c_int32, c_uint8, c_uint32, c_void_p, create_string_buffer
from typing import (Any, AsyncIterator, Callable, Deque, Dict, Iterator, List, NamedTuple, Optional, Tuple,
                    Union)

from ._errors import (ERROR_DEVICE_NOT_CONNECTED, ERROR_INVALID_HANDLE, ERROR_OPERATION_ABORTED, KIND_GONE,
                      NotConnectedError, TavroError, TavroTimeoutError)
from ._library import TAVRO_TOUCH, TAVRO_TOUCH_STREAM, Library, library

DEVNO_NONE = 513
ID_NONE = 0
INFINITE = 0xFFFFFFFF

BytesLike = Union[bytes, bytearray, memoryview]


class _Default(enum.Enum):
    """The connection's own time-out (``Connection.timeout`` or
    ``Connection.write_timeout``)."""

    DEFAULT = "the connection's"

    def __repr__(self) -> str:
        return "DEFAULT"


DEFAULT = _Default.DEFAULT
Timeout = Union[float, None, _Default]


def timeout_ms(timeout: Optional[float]) -> int:
    """Seconds (a float, as the serial-port packages take them) as the
    library's milliseconds, rounded up to the next whole millisecond (so
    any wait above 0 waits at least 1 ms): None or infinity waits without
    limit, 0 polls. ValueError for a negative time-out, NaN, or one of
    4294967.295 s (about 50 days) or more that is not infinity."""
    if timeout is None:
        return INFINITE
    if not timeout >= 0:  # negative, or NaN
        raise ValueError("timeout must be None or at least 0 seconds, not %r" % (timeout,))
    if timeout == math.inf:
        return INFINITE
    # round() keeps 0.07 s at 70 ms, which in binary is a hair above.
    ms = max(math.ceil(round(timeout * 1000.0, 6)), 1 if timeout > 0 else 0)
    if ms >= INFINITE:
        raise ValueError("timeout of %r s is too long: use None to wait without limit" % (timeout,))
    if len(_MS) < 256:
        _MS[timeout] = int(ms)
    return int(ms)


# The time-outs converted so far: a transfer looks its time-out up here first.
_MS: Dict[Optional[float], int] = {None: INFINITE}


class Touch(NamedTuple):
    """A touch report or a pen lift.

    ``touched`` is True for a touch report, False for a pen lift. ``x`` and
    ``y`` are a report's coordinates (0..16383); for a pen lift those of the
    last report before it, or None when the pen was lifted without one since
    the pen lift before (or the start): never a position the panel did not
    report.
    """

    touched: bool
    x: Optional[int]
    y: Optional[int]


def decode_touch(data: BytesLike) -> Optional[Touch]:
    """The last touch state in ``data`` (bytes read from a module), decoded
    by the library's ``TAVRODecodeTouch``; None when the bytes hold neither a
    complete report nor a pen lift. Nothing carries over between calls: for
    bytes read in pieces, use a ``TouchStream``."""
    lib = library()
    n = len(data)
    buffer = (c_uint8 * n).from_buffer_copy(data) if n else None
    touched, x, y = c_int32(0), c_int32(-1), c_int32(-1)
    if not lib.TAVRODecodeTouch(buffer, n, byref(touched), byref(x), byref(y)):
        return None
    # -1 is no coordinate: the library leaves x and y alone when the bytes
    # hold only a pen lift.
    return Touch(bool(touched.value), x.value if x.value >= 0 else None, y.value if y.value >= 0 else None)


class TouchStream:
    """Every touch report and pen lift in bytes read from a module in
    pieces, in order, decoded by the library's ``TAVRODecodeTouches``: a
    report cut between two reads is completed by the next one. One stream
    per module's bytes::

        stream = tavro.TouchStream()
        for touch in stream.feed(connection.read(64)):
            ...

    tavro_dll only (the legacy edition has no stream decoder)."""

    def __init__(self, lib: Optional[Library] = None) -> None:
        lib = lib if lib is not None else library()
        if lib.legacy:
            raise TypeError("the legacy edition has no stream decoder: use decode_touch()")
        self._decode = lib.TAVRODecodeTouches
        self._state = TAVRO_TOUCH_STREAM()
        self._state_ref = byref(self._state)
        self._events = (TAVRO_TOUCH * 32)()
        self._consumed = c_uint32(0)
        self._consumed_ref = byref(self._consumed)
        self._last: Optional[Tuple[int, int]] = None  # the last report since the last pen lift

    def feed(self, data: BytesLike) -> List[Touch]:
        """The reports and pen lifts that ``data``, following the bytes fed
        before, completes."""
        n = len(data)
        if n == 0:
            return []
        buffer = create_string_buffer(bytes(data), n)
        out: List[Touch] = []
        events, capacity, offset = self._events, len(self._events), 0
        while offset < n:
            count = self._decode(self._state_ref, byref(buffer, offset), n - offset, events, capacity,
                                 self._consumed_ref)
            for e in events[:count]:
                if e.touched:
                    self._last = (e.x, e.y)
                    out.append(Touch(True, e.x, e.y))
                else:
                    last, self._last = self._last, None
                    out.append(Touch(False, None, None) if last is None else Touch(False, *last))
            used = self._consumed.value
            if used == 0 and count == 0:  # refused: nothing more will come of these bytes
                break
            offset += used
        return out


def color(red: int, green: int, blue: int) -> int:
    """The module's 16-bit RGB565 colour of red, green and blue (each
    0..255), packed by the library's ``TAVROColorFromRGB``."""
    for name, value in (("red", red), ("green", green), ("blue", blue)):
        if not 0 <= value <= 255:
            raise ValueError("%s must be 0..255, not %r" % (name, value))
    return int(library().TAVROColorFromRGB(red, green, blue))


def _legacy_has_no(what: str) -> TypeError:
    return TypeError("the legacy edition has no %s" % what)


class Module:
    """A module as one listing saw it: a snapshot that never changes.

    ``id`` names the module for good; ``registry_number`` is its row in the
    registry of the last scan; ``device_number`` is its place among the
    attached modules at the time of the listing, None when it was not
    attached. Device numbers shift when modules come and go: hold on to ids.
    List again to see changes. In the legacy edition, which has no registry,
    ``id``, ``registry_number`` and ``path`` raise TypeError (``has_id`` is
    False there).
    """

    __slots__ = ("_id", "_registry_number", "device_number", "_lib")

    def __init__(self, lib: Library, id: Optional[int], registry_number: Optional[int],
                 device_number: Optional[int]) -> None:
        self._lib = lib
        self._id = id
        self._registry_number = registry_number
        self.device_number = device_number

    @property
    def has_id(self) -> bool:
        """Whether the edition gives modules ids (not the legacy one)."""
        return self._id is not None

    @property
    def id(self) -> int:
        """The module's id, which names it for good."""
        if self._id is None:
            raise _legacy_has_no("ids")
        return self._id

    @property
    def registry_number(self) -> int:
        """The module's row in the registry of the last scan."""
        if self._registry_number is None:
            raise _legacy_has_no("registry")
        return self._registry_number

    @property
    def path(self) -> str:
        """The module's device path, from the library's ``TAVROGetPath``."""
        if self._id is None:
            raise _legacy_has_no("paths")
        lib = self._lib
        size = 0
        while True:
            buffer = create_string_buffer(max(size, 1))
            n = int(lib.TAVROGetPath(self._id, buffer, size))
            if n == 0:
                raise lib.reasons.error(lib.last_error(), "module 0x%08X" % self._id, "TAVROGetPath")
            if n <= size:
                return buffer.value.decode("utf-8", "replace")
            size = n

    @property
    def attached(self) -> bool:
        """Whether the module was attached when it was listed."""
        return self.device_number is not None

    def open(self, *, timeout: Optional[float] = 1.0, write_timeout: Optional[float] = 1.0) -> "Connection":
        """Opens a connection to this module: by its id, or in the legacy
        edition by its device number. ``timeout`` and ``write_timeout``
        are the connection's defaults for reads and writes."""
        if self._id is not None:
            return Connection._open(self._lib, self._id, timeout, write_timeout)
        if self.device_number is None:
            raise self._lib.reasons.error(ERROR_DEVICE_NOT_CONNECTED, "the module", "open")
        return LegacyConnection._open_device(self._lib, self.device_number, timeout, write_timeout)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Module):
            return NotImplemented  # Python's answer for another type: that type's __eq__ decides, then identity
        return (self._id, self._registry_number, self.device_number) == (
            other._id, other._registry_number, other.device_number)

    def __hash__(self) -> int:
        return hash((self._id, self._registry_number, self.device_number))

    def __repr__(self) -> str:
        parts = []
        if self._id is not None:
            parts.append("id=0x%08X" % self._id)
        if self._registry_number is not None:
            parts.append("registry_number=%d" % self._registry_number)
        parts.append("device_number=%s" % self.device_number)
        return "Module(%s)" % ", ".join(parts)


def list_modules(registered: bool = False, rescan: bool = False) -> List[Module]:
    """The modules, as of now.

    By default the attached ones, in device-number order, all from one
    snapshot (one ``TAVROGetDeviceList``, which refreshes the numbering once):
    none twice, none missed. ``registered=True`` gives every row of the
    registry instead, attached or not, each with its device number from one
    such snapshot; the snapshot adds a module installed since the library
    loaded. ``rescan=True`` scans the registry first
    (``TAVROGetRegDevCount``), which puts its rows in the platform's order
    again. The legacy edition has no registry: it lists the attached
    modules, without ids, from one count.
    """
    lib = library()
    if lib.legacy:
        return [Module(lib, None, None, d) for d in range(int(lib.TAVROGetDeviceCount()))]
    if rescan:
        lib.TAVROGetRegDevCount()
    capacity = lib.max_devices
    ids, regs = (c_uint32 * capacity)(), (c_uint32 * capacity)()
    count = min(int(lib.TAVROGetDeviceList(ids, regs, capacity)), capacity)
    attached = [Module(lib, ids[d], regs[d], d) for d in range(count)]
    if not registered:
        return attached
    rows: List[int] = []
    for r in range(lib.max_devices):
        found = int(lib.TAVRORegDevNoToId(r))
        if found == ID_NONE:
            break
        rows.append(found)
    device_of = {m._registry_number: m.device_number for m in attached}
    return [Module(lib, found, r, device_of.get(r)) for r, found in enumerate(rows)]


def open(id: int, *, timeout: Optional[float] = 1.0,  # noqa: A001 - named like serial.Serial / hid.open
         write_timeout: Optional[float] = 1.0) -> "Connection":
    """Opens a connection to the module with this id (tavro_dll only);
    ``timeout`` and ``write_timeout`` are its defaults for reads and
    writes. Called as ``tavro.open(id)`` (``from tavro import *`` leaves
    the builtin ``open`` alone)."""
    lib = library()
    if lib.legacy:
        raise TypeError("the legacy edition has no ids: use open_device()")
    return Connection._open(lib, id, timeout, write_timeout)


def open_device(device_number: int, *, timeout: Optional[float] = 1.0,
                write_timeout: Optional[float] = 1.0) -> "Connection":
    """Opens a connection to the module attached at this device number as
    the library numbers them at the call (it refreshes the numbering). In
    tavro_dll the connection then belongs to that module by its id,
    whatever its device number later; prefer ids where there are."""
    if not 0 <= device_number <= 0xFFFFFFFF:
        raise ValueError("a device number is a 32-bit unsigned number, not %r" % (device_number,))
    lib = library()
    if lib.legacy:
        return LegacyConnection._open_device(lib, device_number, timeout, write_timeout)
    id = int(lib.TAVRODevNoToId(device_number))
    if id == ID_NONE:
        raise lib.reasons.error(lib.last_error() or ERROR_DEVICE_NOT_CONNECTED,
                                "device number %d" % device_number, "TAVRODevNoToId")
    return Connection._open(lib, id, timeout, write_timeout)


# Waits longer than a second are made in slices of a quarter second where
# they must be interrupted without the library's help: on the main thread,
# where Ctrl+C reaches Python only between two calls, and in the legacy
# edition, which cannot cancel a transfer (close() ends it at the next
# slice). The slices add up to the caller's time-out; bytes that arrive as
# a slice ends are returned by it, not lost.
_SLICE_ABOVE_MS = 1000
_SLICE_MS = 250

_WRITE, _READ = 0, 1
_FUNCTIONS = ("TAVROWriteModule", "TAVROReadModule")


class Connection:
    """A connection to one module: its two channels, on one module handle
    of the library's (``TAVROOpenModule``).

    Made by ``tavro.open(id)``, ``tavro.open_device(n)`` or
    ``Module.open()``; a context manager that closes it on exit. Every
    transfer goes to its module or fails: while the module is away transfers
    raise NotConnectedError, and they reach it again once it is back,
    whatever its device number.

    Threads: any method may be called from any thread. A read and a write
    run side by side; reads (and writes) of one connection run one after the
    other, in the order they came. ``close()``, from any thread, ends the
    transfers in progress (they raise ValueError, as every call after it
    does) and then closes. A read waiting on the main thread lets Ctrl+C
    through. A connection dropped without ``close()`` is closed when it is
    collected, with a ResourceWarning, as files are.

    asyncio: ``read_async``, ``write_async`` and ``touches_async`` wait
    without holding a thread (one thread of the package's takes every
    completion), and cancelling the task ends the transfer in the library.
    """

    timeout: Optional[float]
    write_timeout: Optional[float]
    _target: Any  # what the transfers are addressed to: the handle (or legacy device number)
    _write_export: Any
    _read_export: Any

    def __init__(self) -> None:
        raise TypeError("use tavro.open(id), tavro.open_device(n) or Module.open()")

    def _setup(self, lib: Library, id: Optional[int], timeout: Optional[float],
               write_timeout: Optional[float]) -> None:
        timeout_ms(timeout)  # refused here rather than at the first transfer
        timeout_ms(write_timeout)
        self._lib = lib
        self._id = id
        self._target = None
        self._open_now = False
        self.timeout, self.write_timeout = timeout, write_timeout
        self._state = threading.Lock()
        self._changed = threading.Condition(self._state)
        self._closing = False
        self._blocked = False  # closing (or, in the legacy edition, gone): no transfer may start
        # One transfer of each direction at a time (the library refuses a
        # second with ERROR_BUSY): its gate is held from before the call
        # until after it, by a synchronous call or for an asyncio transfer
        # until its completion is taken. asyncio waiters queue for it and
        # are handed it in turn, without its being freed in between.
        self._gates = (threading.Lock(), threading.Lock())
        self._async_holds = [False, False]  # the gate is an asyncio transfer's (or on its way to one)
        self._queued: List[Deque[Tuple[Any, Any]]] = [deque(), deque()]  # asyncio waiters, per direction
        self._pending = bytearray()  # bytes read that no caller has had yet
        self._written, self._received = c_uint32(0), c_uint32(0)
        self._written_ref, self._received_ref = byref(self._written), byref(self._received)
        self._buffer = create_string_buffer(64)
        self._about = "module 0x%08X" % id if id is not None else "the module"

    @classmethod
    def _open(cls, lib: Library, id: int, timeout: Optional[float],
              write_timeout: Optional[float]) -> "Connection":
        if not 0 <= id <= 0xFFFFFFFF:
            raise ValueError("an id is a 32-bit unsigned number, not %r" % (id,))
        self = object.__new__(cls)
        self._setup(lib, id, timeout, write_timeout)
        handle = c_void_p()
        if not lib.TAVROOpenModule(id, byref(handle)):
            raise lib.reasons.error(lib.last_error(), self._about, "TAVROOpenModule")
        self._target = handle  # as the c_void_p it is: ctypes passes it on without converting
        self._write_export, self._read_export = lib.TAVROWriteModule, lib.TAVROReadModule
        self._open_now = True
        return self

    # ---- what a connection is ------------------------------------------

    @property
    def id(self) -> int:
        """The module's id."""
        if self._id is None:
            raise _legacy_has_no("ids")
        return self._id

    @property
    def device_number(self) -> Optional[int]:
        """The module's device number now (the library refreshes the
        numbering to tell it), None while it is not attached."""
        if not self._open_now:
            raise self._closed_error()
        n = int(self._lib.TAVROModuleDevNo(self._target))
        return None if n == DEVNO_NONE else n

    @property
    def is_open(self) -> bool:
        """True until ``close()``."""
        return self._open_now and not self._closing

    def __repr__(self) -> str:
        return "<tavro.Connection %s %s>" % (self._about, "open" if self.is_open else "closed")

    # ---- the transfers' bookkeeping -------------------------------------

    def _closed_error(self) -> ValueError:
        return ValueError("I/O on a closed connection (%s)" % self._about)

    def _blocked_error(self, function: str) -> Exception:
        return self._closed_error()

    def _enter(self, d: int) -> None:
        """Takes the gate of direction d for a synchronous call, once the
        transfer ahead has left; raises once the connection is blocked."""
        gate = self._gates[d]
        while True:
            if self._blocked:
                raise self._blocked_error(_FUNCTIONS[d])
            # A timed wait lets Ctrl+C through on every platform.
            if gate.acquire(timeout=0.25):
                if self._blocked:
                    gate.release()
                    raise self._blocked_error(_FUNCTIONS[d])
                return

    def _wake(self, d: int) -> None:
        """After a synchronous transfer left with asyncio waiters queued:
        hands them the gate unless another took it first (whose leaving
        hands it on then)."""
        if self._gates[d].acquire(False):
            self._hand_on(d)

    def _hand_on(self, d: int) -> None:
        """Called by the holder of gate d: hands it to the first asyncio
        waiter, or frees it."""
        with self._state:
            queued = self._queued[d]
            while queued:
                loop, future = queued.popleft()
                try:
                    self._async_holds[d] = True
                    loop.call_soon_threadsafe(self._granted, d, future)
                    return
                except RuntimeError:  # its loop is closed
                    continue
            self._async_holds[d] = False
            self._gates[d].release()

    def _granted(self, d: int, future: Any) -> None:
        if future.done():  # cancelled meanwhile: the next one's turn
            self._hand_on(d)
        else:
            future.set_result(None)

    def _failure(self, code: int, function: str) -> Exception:
        """The exception of a failed transfer: ValueError when close() ended
        it, else the library's kind of reason."""
        if self._closing and code in (ERROR_OPERATION_ABORTED, ERROR_INVALID_HANDLE):
            return self._closed_error()
        return self._lib.reasons.error(code, self._about, function)

    def _take_pending(self, size: int) -> bytes:
        with self._state:
            got = bytes(self._pending[:size])
            del self._pending[:size]
            return got

    def _ms(self, timeout: Timeout, write: bool) -> int:
        if timeout is DEFAULT:
            timeout = self.write_timeout if write else self.timeout
        ms = _MS.get(timeout)
        return timeout_ms(timeout) if ms is None else ms

    def _sliced(self) -> bool:
        return threading.current_thread() is threading.main_thread()

    def _check_between_slices(self) -> None:
        if self._blocked:
            raise self._blocked_error("TAVROReadModule")

    # ---- writing --------------------------------------------------------

    def write(self, data: BytesLike, timeout: Timeout = DEFAULT) -> int:
        """Writes ``data`` to the module, waiting at most ``timeout`` seconds
        (the connection's ``write_timeout`` unless given; None: without
        limit; 0: polls). Returns the count written. A write that times out
        raises TavroTimeoutError, whose ``written`` is the part that reached
        the module."""
        ms = _MS.get(self.write_timeout if timeout is DEFAULT else timeout)
        if ms is None:
            ms = self._ms(timeout, True)
        if type(data) is not bytes:
            data = bytes(data)
        gate = self._gates[0]
        if not gate.acquire(False):
            self._enter(_WRITE)
        elif self._blocked:
            self._hand_on(_WRITE)
            raise self._blocked_error("TAVROWriteModule")
        try:
            if ms > _SLICE_ABOVE_MS and self._sliced():
                return self._write_sliced(data, ms)
            if self._write_export(self._target, data, len(data), self._written_ref, ms):
                return self._written.value
            error = self._failure(self._lib.last_error(), "TAVROWriteModule")
            if isinstance(error, TavroTimeoutError):
                error.written = self._written.value
            raise error
        finally:
            gate.release()
            if self._queued[0]:
                self._wake(_WRITE)

    def _write_sliced(self, data: bytes, ms: int) -> int:
        deadline = None if ms == INFINITE else time.monotonic() + ms / 1000.0
        sent = 0
        while True:
            left = _SLICE_MS if deadline is None else max(0, math.ceil((deadline - time.monotonic()) * 1000))
            piece = data[sent:] if sent else data
            if self._write_export(self._target, piece, len(piece), self._written_ref, min(left, _SLICE_MS)):
                return sent + int(self._written.value)
            error = self._failure(self._lib.last_error(), "TAVROWriteModule")
            if not isinstance(error, TavroTimeoutError):
                raise error
            sent += self._written.value
            self._check_between_slices()
            if deadline is not None and left <= _SLICE_MS:
                error.written = sent
                raise error

    # ---- reading --------------------------------------------------------

    def read(self, size: int = 64, timeout: Timeout = DEFAULT) -> bytes:
        """Reads at most ``size`` bytes that the module sent, waiting at most
        ``timeout`` seconds (the connection's ``timeout`` unless given; None:
        without limit; 0: polls). Returns them; empty bytes when nothing
        arrived in time, which is not an error."""
        ms = _MS.get(self.timeout if timeout is DEFAULT else timeout)
        if ms is None:
            ms = self._ms(timeout, False)
        if not 0 <= size <= 0xFFFFFFFF:
            raise ValueError("size must be 0..4294967295, not %r" % (size,))
        gate = self._gates[1]
        if not gate.acquire(False):
            self._enter(_READ)
        elif self._blocked:
            self._hand_on(_READ)
            raise self._blocked_error("TAVROReadModule")
        try:
            if self._pending:
                return self._take_pending(size)
            buffer: Any = self._buffer
            if len(buffer) < size:
                buffer = self._buffer = create_string_buffer(size)
            if ms > _SLICE_ABOVE_MS and self._sliced():
                return self._read_sliced(buffer, size, ms)
            if self._read_export(self._target, buffer, size, self._received_ref, ms):
                data: bytes = buffer[:self._received.value]
                return data
            raise self._failure(self._lib.last_error(), "TAVROReadModule")
        finally:
            gate.release()
            if self._queued[1]:
                self._wake(_READ)

    def _read_sliced(self, buffer: Any, size: int, ms: int) -> bytes:
        deadline = None if ms == INFINITE else time.monotonic() + ms / 1000.0
        while True:
            left = _SLICE_MS if deadline is None else max(0, math.ceil((deadline - time.monotonic()) * 1000))
            if not self._read_export(self._target, buffer, size, self._received_ref, min(left, _SLICE_MS)):
                raise self._failure(self._lib.last_error(), "TAVROReadModule")
            if self._received.value or size == 0:
                received: bytes = buffer[:self._received.value]
                return received
            self._check_between_slices()
            if deadline is not None and left <= _SLICE_MS:
                return b""

    def readinto(self, target: Any) -> int:
        """Reads into ``target`` (a writable buffer: bytearray, memoryview,
        array) at most its length, as ``read`` with the connection's
        ``timeout``; returns the count."""
        view = memoryview(target).cast("B")
        data = self.read(len(view))
        view[:len(data)] = data
        return len(data)

    def read_until(self, expected: bytes = b"\n", size: Optional[int] = None,
                   timeout: Timeout = DEFAULT) -> bytes:
        """Reads until ``expected`` has come (it ends what is returned), or
        ``size`` bytes have, or ``timeout`` seconds (the connection's
        ``timeout`` unless given) have passed in all. Bytes read beyond it
        are kept for the next read."""
        if not expected:
            raise ValueError("expected must not be empty")
        ms = self._ms(timeout, False)
        deadline = None if ms == INFINITE else time.monotonic() + ms / 1000.0
        line = bytearray()
        while True:
            at = line.find(expected)
            if at >= 0 or (size is not None and len(line) >= size):
                end = at + len(expected) if at >= 0 else len(line)
                if size is not None:
                    end = min(end, size)
                self._put_back(line[end:])
                return bytes(line[:end])
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            want = 64 if size is None else max(1, min(64, size - len(line)))
            got = self.read(want, left)
            if not got:
                return bytes(line)
            line += got

    def _put_back(self, data: BytesLike) -> None:
        if data:
            with self._state:
                self._pending[:0] = data

    def reset_input_buffer(self) -> None:
        """Drops what the module has sent and no read has returned yet."""
        self._enter(_READ)
        try:
            with self._state:
                del self._pending[:]
            buffer = create_string_buffer(4096)
            while True:
                if not self._read_export(self._target, buffer, len(buffer), self._received_ref, 0):
                    raise self._failure(self._lib.last_error(), "TAVROReadModule")
                if not self._received.value:
                    return
        finally:
            self._hand_on(_READ)

    # in_waiting is left out: the library cannot tell how many bytes wait.

    # ---- touches --------------------------------------------------------

    def _touch_stream(self) -> TouchStream:
        return TouchStream(self._lib)

    def touches(self, duration: Optional[float] = None, size: int = 64,
                on_bytes: Optional[Callable[[bytes], None]] = None) -> Iterator[Touch]:
        """Every touch report and pen lift the module sends, in order,
        decoded by the library's ``TAVRODecodeTouches`` (a report cut
        between two reads is completed by the next); for ``duration``
        seconds, or until the caller stops iterating, or until ``close()``
        when None. ``on_bytes``, when given, is called with the bytes of each
        read before the touches they complete are yielded: all of them,
        so that replies among the reports are not lost (the library has no
        call that tells the reports' bytes from the others)."""
        if self._blocked:
            raise self._blocked_error("TAVROReadModule")
        return self._touches(duration, size, on_bytes)

    def _touches(self, duration: Optional[float], size: int,
                 on_bytes: Optional[Callable[[bytes], None]]) -> Iterator[Touch]:
        stream = self._touch_stream()
        end = None if duration is None else time.monotonic() + duration
        while True:
            wait = None if end is None else max(0.0, end - time.monotonic())
            try:
                data = self.read(size, wait)
            except ValueError:
                if self._closing:
                    return  # ended by close()
                raise
            if data:
                if on_bytes is not None:
                    on_bytes(data)
                for touch in stream.feed(data):
                    yield touch
            if end is not None and time.monotonic() >= end:
                return

    # ---- asyncio --------------------------------------------------------

    async def _enter_async(self, d: int) -> None:
        """Takes the gate of direction d for an asyncio transfer, in turn
        with the others, without blocking the loop."""
        import asyncio

        gate = self._gates[d]
        if self._blocked:
            raise self._blocked_error(_FUNCTIONS[d])
        if gate.acquire(False):
            self._async_holds[d] = True
        else:
            loop = asyncio.get_running_loop()
            future = loop.create_future()
            entry = (loop, future)
            with self._state:
                self._queued[d].append(entry)
            # The holder may have left before the entry was queued: then
            # nobody hands the gate on, and it is free to take.
            if gate.acquire(False):
                with self._state:
                    try:
                        self._queued[d].remove(entry)
                        self._async_holds[d] = True
                    except ValueError:  # close() refused the waiters meanwhile
                        gate.release()
                        raise self._closed_error() from None
            else:
                try:
                    await future
                except BaseException:
                    with self._state:
                        try:
                            self._queued[d].remove(entry)
                            handed = False
                        except ValueError:
                            handed = True
                    # Granted, and the task cancelled before it went on: the
                    # gate is this one's to hand on. (Cancelled before the
                    # grant ran: the grant hands it on.)
                    if handed and future.done() and not future.cancelled() and future.exception() is None:
                        self._hand_on(d)
                    raise
        if self._blocked:
            self._hand_on(d)
            raise self._blocked_error(_FUNCTIONS[d])

    async def read_async(self, size: int = 64, timeout: Timeout = DEFAULT) -> bytes:
        """``read`` for asyncio: waits without holding a thread.
        Cancelling the task ends the read in the library; bytes it had
        received by then are kept for the next read."""
        from ._async import dispatcher_of

        ms = self._ms(timeout, False)
        if not 0 <= size <= 0xFFFFFFFF:
            raise ValueError("size must be 0..4294967295, not %r" % (size,))
        self._check_async()
        await self._enter_async(_READ)
        if self._pending or size == 0:
            got = self._take_pending(size)
            self._hand_on(_READ)
            return got
        result: bytes = await dispatcher_of(self._lib).transfer(self, _READ, create_string_buffer(size), size, ms)
        return result

    async def write_async(self, data: BytesLike, timeout: Timeout = DEFAULT) -> int:
        """``write`` for asyncio: waits without holding a thread. Cancelling
        the task ends the write in the library."""
        from ._async import dispatcher_of

        ms = self._ms(timeout, True)
        data = bytes(data)
        self._check_async()
        await self._enter_async(_WRITE)
        result: int = await dispatcher_of(self._lib).transfer(self, _WRITE, data, len(data), ms)
        return result

    def _check_async(self) -> None:
        pass

    def touches_async(self, duration: Optional[float] = None, size: int = 64,
                      on_bytes: Optional[Callable[[bytes], None]] = None) -> AsyncIterator[Touch]:
        """``touches`` for ``async for``: waits without holding a thread;
        ends after ``duration`` seconds, when the task is cancelled, or at
        ``close()``."""
        self._check_async()
        if self._blocked:
            raise self._blocked_error("TAVROReadModule")
        return self._touches_async(duration, size, on_bytes)

    async def _touches_async(self, duration: Optional[float], size: int,
                             on_bytes: Optional[Callable[[bytes], None]]) -> AsyncIterator[Touch]:
        stream = self._touch_stream()
        end = None if duration is None else time.monotonic() + duration
        while True:
            wait = None if end is None else max(0.0, end - time.monotonic())
            try:
                data = await self.read_async(size, wait)
            except ValueError:
                if self._closing:
                    return
                raise
            if data:
                if on_bytes is not None:
                    on_bytes(data)
                for touch in stream.feed(data):
                    yield touch
            if end is not None and time.monotonic() >= end:
                return

    # ---- closing --------------------------------------------------------

    def close(self) -> None:
        """Ends the transfers in progress (they raise ValueError), waits for
        them to leave the library, then closes the module handle. Safe to
        call again, and from any thread."""
        with self._state:
            if self._closing:
                while self._open_now:
                    self._changed.wait(0.25)
                return
            if not self._open_now:
                return
            self._closing = self._blocked = True
            for d in (_WRITE, _READ):
                for loop, future in self._queued[d]:
                    try:
                        loop.call_soon_threadsafe(self._refused, future)
                    except RuntimeError:
                        pass
                self._queued[d].clear()
            self._changed.notify_all()
        try:
            self._end_transfers()
        finally:
            with self._state:
                self._open_now = False
                self._changed.notify_all()

    def _refused(self, future: Any) -> None:
        if not future.done():
            future.set_exception(self._closed_error())

    def _drain(self, cancel: Optional[Callable[[], object]]) -> List[threading.Lock]:
        """Waits until no synchronous transfer is in progress, and returns
        the gates it took to be sure (the caller frees them). A transfer
        that entered the library after a cancel is not ended by it: cancel
        again until each has left. An asyncio transfer is not waited for:
        the cancel ends it, and the library keeps its buffer until its
        completion is taken."""
        held = []
        for d in (_WRITE, _READ):
            gate = self._gates[d]
            while True:
                if cancel is not None:
                    cancel()
                if gate.acquire(timeout=0.05):
                    held.append(gate)
                    break
                if self._async_holds[d]:
                    break
        return held

    def _end_transfers(self) -> None:
        lib, handle = self._lib, self._target
        held = self._drain(lambda: lib.TAVROCancelModule(handle))
        try:
            lib.TAVROCloseModule(handle)
        finally:
            for gate in held:
                gate.release()

    def __enter__(self) -> "Connection":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_open_now", False) and not self._closing:
            try:
                warnings.warn("unclosed %r" % (self,), ResourceWarning, stacklevel=2, source=self)
                self.close()
            except Exception:  # noqa: BLE001 - at interpreter exit the library may be gone
                pass


# The legacy edition's channels belong to device numbers: the connection
# that opened into a device number's slot owns it until it closes or
# another opens into it, which closes what was there. The table holds the
# owner's token and a weak reference, so that a connection dropped without
# close() is still collected, and its finalizer still closes its channels.
_slots_lock = threading.Lock()
_slot_owner: Dict[Tuple[int, int], Tuple[object, "weakref.ref[LegacyConnection]"]] = {}


class LegacyConnection(Connection):
    """A connection of the legacy edition (``tavro.dll``), which has no
    module handles: the write and read channel of one device number. It
    is gone -- ``is_open`` False, every call NotConnectedError -- once its
    module has gone or another connection opened into its device number.
    The edition cannot cancel a transfer: a read waits in slices, and
    ``close()`` ends it at the next one. No asyncio, no stream decoder:
    ``touches()`` gives the last state of each read (``decode_touch``)."""

    _gone: Optional[str] = None
    _token: object

    @classmethod
    def _open_device(cls, lib: Library, devno: int, timeout: Optional[float],
                     write_timeout: Optional[float]) -> "LegacyConnection":
        self = object.__new__(cls)
        self._setup(lib, None, timeout, write_timeout)
        self._token = object()
        self._about = "device number %d" % devno
        self._write_export, self._read_export = lib.TAVROWrite, lib.TAVRORead
        with _slots_lock:
            key = (lib.instance, devno)
            _, owner_ref = _slot_owner.get(key, (None, None))
            owner = owner_ref() if owner_ref is not None else None
            if owner is not None:
                owner._lose("device number %d was opened by another connection" % devno)
            if not lib.TAVROOpenWr(devno):
                raise lib.reasons.error(lib.last_error(), self._about, "TAVROOpenWr")
            if not lib.TAVROOpenRd(devno):
                code = lib.last_error()
                lib.TAVROCloseWr(devno)
                raise lib.reasons.error(code, self._about, "TAVROOpenRd")
            self._target = devno
            self._open_now = True
            _slot_owner[key] = (self._token, weakref.ref(self))
        return self

    @property
    def device_number(self) -> Optional[int]:
        """The device number whose channels this connection holds."""
        return int(self._target) if self._target is not None else None

    @property
    def is_open(self) -> bool:
        """True until ``close()``, or until the module was found gone."""
        return self._open_now and not self._closing and self._gone is None

    def __repr__(self) -> str:
        state = "closed" if not self._open_now or self._closing else "gone" if self._gone else "open"
        return "<tavro.Connection legacy %s %s>" % (self._about, state)

    def _lose(self, reason: str) -> None:
        # Waits for the transfers in progress, which use the channels the
        # newcomer's open is about to close.
        self._gone = reason
        self._blocked = True
        for gate in self._drain(None):
            gate.release()

    def _blocked_error(self, function: str) -> Exception:
        if self._gone is not None and not self._closing:
            return self._gone_error(function)
        return self._closed_error()

    def _failure(self, code: int, function: str) -> Exception:
        error = super()._failure(code, function)
        if isinstance(error, TavroError) and self._lib.reasons.kind(code) == KIND_GONE:
            self._gone = "the module has gone"
            self._blocked = True
        return error

    def _sliced(self) -> bool:
        return True

    def _gone_error(self, function: str) -> NotConnectedError:
        return NotConnectedError(ERROR_DEVICE_NOT_CONNECTED, "%s: %s" % (self._about, self._gone), function)

    def _touch_stream(self) -> TouchStream:
        return _LastStates()  # type: ignore[return-value]

    def _check_async(self) -> None:
        raise _legacy_has_no("completion queues: use a thread")

    def _end_transfers(self) -> None:
        lib, devno = self._lib, self._target
        for gate in self._drain(None):
            gate.release()
        with _slots_lock:
            key = (lib.instance, devno)
            if _slot_owner.get(key, (None,))[0] is self._token:
                # A channel the platform refuses to close stays open, and
                # the connection with it, to be closed again.
                if not lib.TAVROCloseRd(devno):
                    raise lib.reasons.error(lib.last_error(), self._about, "TAVROCloseRd")
                if not lib.TAVROCloseWr(devno):
                    raise lib.reasons.error(lib.last_error(), self._about, "TAVROCloseWr")
                del _slot_owner[key]

    def close(self) -> None:
        """Closes both channels once the transfers in progress have ended
        (a read waiting ends within a fifth of a second). Safe to call again.
        When the platform refuses to close a channel, it raises and the
        connection stays open, to be closed again."""
        with self._state:
            if not self._open_now or self._closing:
                return
            self._closing = self._blocked = True
            self._changed.notify_all()
        try:
            self._end_transfers()
        except BaseException:
            with self._state:
                self._closing = False
                self._blocked = self._gone is not None
            raise
        with self._state:
            self._open_now = False
            self._changed.notify_all()


class _LastStates:
    """The legacy edition's touches: the last state of each read."""

    def feed(self, data: BytesLike) -> List[Touch]:
        touch = decode_touch(data)
        return [] if touch is None else [touch]

