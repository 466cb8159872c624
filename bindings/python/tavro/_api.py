"""Modules, connections, touches and colours on top of the exports."""

import math
import threading
import time
from ctypes import byref, c_int32, c_uint8, c_uint32, create_string_buffer
from typing import Any, Dict, Iterator, List, NamedTuple, Optional, Tuple, Union

from ._errors import (ERROR_DEVICE_NOT_CONNECTED, ERROR_TIMEOUT, NotConnectedError, TavroError,
                      TavroTimeoutError, error_for)
from ._library import Library, library

DEVNO_NONE = 513
LEGACY_DEVNO_NONE = 128
ID_NONE = 0
INFINITE = 0xFFFFFFFF

BytesLike = Union[bytes, bytearray, memoryview]


def timeout_ms(timeout: Optional[float]) -> int:
    """Seconds (a float, as the serial-port packages take them) as the
    library's milliseconds, rounded up: None waits without limit, 0 polls."""
    if timeout is None:
        return INFINITE
    if not timeout >= 0:  # negative, or NaN
        raise ValueError("timeout must be None or at least 0 seconds, not %r" % (timeout,))
    ms = math.ceil(round(timeout * 1000.0, 6))
    if ms >= INFINITE:
        raise ValueError("timeout of %r s is too long: use None to wait without limit" % (timeout,))
    if len(_MS) < 256:
        _MS[timeout] = int(ms)
    return int(ms)


# The time-outs converted so far: a transfer looks its time-out up here first.
_MS: Dict[Optional[float], int] = {None: INFINITE}


class Touch(NamedTuple):
    """The last touch state in some bytes a module sent.

    ``touched`` is True for a touch report, False for a pen lift. ``x`` and
    ``y`` are the report's coordinates (0..16383); after a pen lift they are
    those of the report before it in the same bytes, or None when there was
    none.
    """

    touched: bool
    x: Optional[int]
    y: Optional[int]


def decode_touch(data: BytesLike) -> Optional[Touch]:
    """The last touch state in ``data`` (bytes read from a module), decoded
    by the library's ``TAVRODecodeTouch``; None when the bytes hold neither a
    complete report nor a pen lift. Nothing carries over between calls."""
    lib = library()
    n = len(data)
    buffer = (c_uint8 * n).from_buffer_copy(data) if n else None
    touched, x, y = c_int32(0), c_int32(-1), c_int32(-1)
    if not lib.TAVRODecodeTouch(buffer, n, byref(touched), byref(x), byref(y)):
        return None
    # -1 is no coordinate: the library leaves x and y alone when the bytes
    # hold only a pen lift.
    return Touch(bool(touched.value), x.value if x.value >= 0 else None, y.value if y.value >= 0 else None)


def color(red: int, green: int, blue: int) -> int:
    """The module's 16-bit RGB565 colour of red, green and blue (each
    0..255), packed by the library's ``TAVROColorFromRGB``."""
    for name, value in (("red", red), ("green", green), ("blue", blue)):
        if not 0 <= value <= 255:
            raise ValueError("%s must be 0..255, not %r" % (name, value))
    return int(library().TAVROColorFromRGB(red, green, blue))


class Module:
    """A module as one listing saw it: a snapshot that never changes.

    ``id`` names the module for good (None in the legacy edition, which has
    no ids); ``registry_number`` is its row in the registry of the last scan
    (None in the legacy edition); ``device_number`` is its place among the
    attached modules at the time of the listing, None when it was not
    attached. Device numbers shift when modules come and go: hold on to ids.
    List again to see changes.
    """

    __slots__ = ("id", "registry_number", "device_number", "_lib")

    def __init__(self, lib: Library, id: Optional[int], registry_number: Optional[int],
                 device_number: Optional[int]) -> None:
        self._lib = lib
        self.id = id
        self.registry_number = registry_number
        self.device_number = device_number

    @property
    def attached(self) -> bool:
        """Whether the module was attached when it was listed."""
        return self.device_number is not None

    def open(self) -> "Connection":
        """Opens a connection to this module: by its id, or in the legacy
        edition by its device number."""
        if self.id is not None:
            return Connection._open_id(self._lib, self.id)
        if self.device_number is None:
            raise NotConnectedError(ERROR_DEVICE_NOT_CONNECTED, "open", "the module was not attached")
        return Connection._open_device(self._lib, self.device_number)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Module):
            return NotImplemented
        return (self.id, self.registry_number, self.device_number) == (
            other.id, other.registry_number, other.device_number)

    def __hash__(self) -> int:
        return hash((self.id, self.registry_number, self.device_number))

    def __repr__(self) -> str:
        parts = []
        if self.id is not None:
            parts.append("id=0x%08X" % self.id)
        if self.registry_number is not None:
            parts.append("registry_number=%d" % self.registry_number)
        parts.append("device_number=%s" % self.device_number)
        return "Module(%s)" % ", ".join(parts)


def list_modules(registered: bool = False, rescan: bool = False) -> List[Module]:
    """The modules, as of now.

    By default the attached ones, in device-number order, all from one
    snapshot (one ``TAVROGetDeviceList``, which refreshes the numbering once):
    none twice, none missed. ``registered=True`` gives every row of the
    registry instead, attached or not, each with its device number from one
    such snapshot. An attached module installed after the library was
    loaded is listed either way: the snapshot adds it to the registry.
    ``rescan=True`` scans the registry first (``TAVROGetRegDevCount``), to
    learn of modules installed since that are not attached. The legacy
    edition has no registry: it lists the attached modules, without ids,
    from one count.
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
    # The rows after the snapshot, which may have added some.
    rows: List[int] = []
    for r in range(lib.max_devices):
        found = int(lib.TAVRORegDevNoToId(r))
        if found == ID_NONE:
            break
        rows.append(found)
    device_of = {m.registry_number: m.device_number for m in attached}
    return [Module(lib, found, r, device_of.get(r)) for r, found in enumerate(rows)]


def open(id: int) -> "Connection":  # noqa: A001 - named like serial.Serial / hid.open
    """Opens a connection to the module with this id (tavro_dll only)."""
    lib = library()
    if lib.legacy:
        raise TypeError("the legacy edition has no ids: use open_device()")
    return Connection._open_id(lib, id)


def open_device(device_number: int) -> "Connection":
    """Opens a connection to the attached module of this device number.
    The numbering is that of the last listing; prefer ids where there are."""
    return Connection._open_device(library(), device_number)


# Channels belong to device numbers: the connection that opened into a
# device number's slot owns it until it closes or another opens into it.
_slots_lock = threading.Lock()
_slot_owner: Dict[Tuple[int, int], "Connection"] = {}


class Connection:
    """An open write channel and read channel to one module.

    Made by ``tavro.open(id)``, ``tavro.open_device(n)`` or
    ``Module.open()``; a context manager that closes both channels on exit.
    It remembers its module: once the module has gone (or another connection
    opened into its device number), its calls raise NotConnectedError and
    never reach another module. A read on one thread and a write on another
    may run at once; ``close`` waits for the transfers in progress.
    """

    _lib: Library
    _id: Optional[int]
    _devno: int
    _gone: Optional[str]  # why the connection can no longer be used
    _open_now: bool
    _usable: bool  # open and not gone: what every transfer checks
    _wlock: threading.Lock
    _rlock: threading.Lock
    _written: c_uint32
    _received: c_uint32
    _written_ref: Any
    _received_ref: Any
    _write_export: Any
    _read_export: Any
    _buffer: Any  # the reads' buffer, grown on demand

    def __init__(self) -> None:
        raise TypeError("use tavro.open(id), tavro.open_device(n) or Module.open()")

    @classmethod
    def _new(cls, lib: Library, id: Optional[int]) -> "Connection":
        self = object.__new__(cls)
        self._lib = lib
        self._id = id
        self._devno = -1
        self._gone = None
        self._open_now = False
        self._usable = False
        self._wlock = threading.Lock()
        self._rlock = threading.Lock()
        self._written, self._received = c_uint32(0), c_uint32(0)
        self._written_ref, self._received_ref = byref(self._written), byref(self._received)
        self._write_export, self._read_export = lib.TAVROWrite, lib.TAVRORead
        self._buffer = create_string_buffer(64)
        return self

    @classmethod
    def _open_id(cls, lib: Library, id: int) -> "Connection":
        if not 0 <= id <= 0xFFFFFFFF:
            raise ValueError("an id is a 32-bit unsigned number, not %r" % (id,))
        self = cls._new(lib, id)
        with _slots_lock:
            self._open_by_id_locked()
        return self

    @classmethod
    def _open_device(cls, lib: Library, device_number: int) -> "Connection":
        if not 0 <= device_number <= 0xFFFFFFFF:
            raise ValueError("a device number is a 32-bit unsigned number, not %r" % (device_number,))
        if lib.legacy:
            self = cls._new(lib, None)
            with _slots_lock:
                self._open_slot_locked(device_number)
            return self
        # tavro_dll: the connection follows the module's id from here on.
        id = int(lib.TAVRODevNoToId(device_number))
        if id == ID_NONE:
            raise error_for(lib.last_error(), "TAVRODevNoToId")
        return cls._open_id(lib, id)

    def _open_by_id_locked(self) -> None:
        lib, id = self._lib, self._id
        # Each open puts its channel into the slot of the module's device number
        # as the open's own refresh sees it: the same number before and after
        # the opens is that slot. When a module came or went meanwhile, the
        # channels are under the number before or the one after: both slots are
        # taken from their connections and closed, and the open is tried again.
        for _ in range(3):
            devno = int(lib.TAVROIdToDevNo(id))
            if devno == DEVNO_NONE:
                raise error_for(lib.last_error(), "TAVROIdToDevNo")
            _displace(lib, devno, self)
            if not lib.TAVROOpenByIdWr(id):
                raise error_for(lib.last_error(), "TAVROOpenByIdWr")
            opened_rd = lib.TAVROOpenByIdRd(id)
            code = 0 if opened_rd else lib.last_error()
            after = int(lib.TAVROIdToDevNo(id))
            if after == devno and opened_rd:
                self._own(devno)
                return
            for slot in {devno, after} - {DEVNO_NONE}:
                _displace(lib, slot, self)
                lib.TAVROCloseRd(slot)
                lib.TAVROCloseWr(slot)
            if not opened_rd:
                raise error_for(code, "TAVROOpenByIdRd")
        raise NotConnectedError(ERROR_DEVICE_NOT_CONNECTED, "open", "the modules kept changing")

    def _open_slot_locked(self, devno: int) -> None:
        lib = self._lib
        _displace(lib, devno, self)
        if not lib.TAVROOpenWr(devno):
            raise error_for(lib.last_error(), "TAVROOpenWr")
        if not lib.TAVROOpenRd(devno):
            code = lib.last_error()
            lib.TAVROCloseWr(devno)
            raise error_for(code, "TAVROOpenRd")
        self._own(devno)

    def _own(self, devno: int) -> None:
        self._devno = devno
        self._gone = None
        self._open_now = self._usable = True
        _slot_owner[(self._lib.instance, devno)] = self

    @property
    def id(self) -> Optional[int]:
        """The module's id (None in the legacy edition)."""
        return self._id

    @property
    def device_number(self) -> int:
        """The device number whose channels this connection holds."""
        return self._devno

    @property
    def is_open(self) -> bool:
        """True until ``close``, or until the module was found gone."""
        return self._usable

    def _lose(self, reason: str) -> None:
        self._gone = reason
        self._usable = False

    def _unusable(self, function: str) -> TavroError:
        if not self._open_now:
            return TavroError(6, function, "the connection is closed")  # ERROR_INVALID_HANDLE
        return NotConnectedError(ERROR_DEVICE_NOT_CONNECTED, function, self._gone)

    def _failure(self, function: str, code: int) -> TavroError:
        """The exception for a failed transfer. Unless it timed out, the
        library's translation tells whether the module is still at this
        connection's device number; when not, the connection is gone."""
        if code != ERROR_TIMEOUT and self._id is not None and self._gone is None:
            if int(self._lib.TAVROIdToDevNo(self._id)) != self._devno:
                self._lose("the module has gone")
                return NotConnectedError(code, function, self._gone)
        return error_for(code, function)

    def write(self, data: BytesLike, timeout: Optional[float] = 1.0) -> int:
        """Writes ``data`` to the module, waiting at most ``timeout`` seconds
        (None: without limit; 0: polls). Returns the count written. A write
        that times out raises TavroTimeoutError, whose ``written`` is the
        part that reached the module."""
        ms = _MS.get(timeout)
        if ms is None:
            ms = timeout_ms(timeout)
        if type(data) is not bytes:
            data = bytes(data)
        with self._wlock:
            if not self._usable:
                raise self._unusable("TAVROWrite")
            if self._write_export(self._devno, data, len(data), self._written_ref, ms):
                return int(self._written.value)
            error = self._failure("TAVROWrite", self._lib.last_error())
            if isinstance(error, TavroTimeoutError):
                error.written = self._written.value
            raise error

    def read(self, size: int = 64, timeout: Optional[float] = 1.0) -> bytes:
        """Reads at most ``size`` bytes that the module sent, waiting at most
        ``timeout`` seconds (None: without limit; 0: polls). Returns them;
        empty bytes when nothing arrived in time, which is not an error."""
        ms = _MS.get(timeout)
        if ms is None:
            ms = timeout_ms(timeout)
        if not 0 <= size <= 0xFFFFFFFF:
            raise ValueError("size must be 0..4294967295, not %r" % (size,))
        with self._rlock:
            if not self._usable:
                raise self._unusable("TAVRORead")
            buffer = self._buffer
            if len(buffer) < size:
                buffer = self._buffer = create_string_buffer(size)
            if self._read_export(self._devno, buffer, size, self._received_ref, ms):
                received: bytes = buffer[:self._received.value]
                return received
            raise self._failure("TAVRORead", self._lib.last_error())

    def touches(self, duration: Optional[float] = None, size: int = 64) -> Iterator[Touch]:
        """The touch reports and pen lifts as the module sends them, decoded
        by the library, one Touch per read that held any; for ``duration``
        seconds, or until the caller stops iterating when None."""
        end = None if duration is None else time.monotonic() + duration
        while True:
            # Reads of at most a quarter second let Ctrl+C through.
            wait = 0.25 if end is None else max(0.0, min(0.25, end - time.monotonic()))
            data = self.read(size, wait)
            if data:
                touch = decode_touch(data)
                if touch is not None:
                    yield touch
            if end is not None and time.monotonic() >= end:
                return

    def close(self) -> None:
        """Closes both channels, after the transfers in progress. Safe to
        call again; a connection whose device number another connection has
        taken closes nothing of that one's. When the platform refuses to close
        a channel, it raises and the connection stays open, to be closed again."""
        with _slots_lock, self._wlock, self._rlock:
            if not self._open_now:
                return
            key = (self._lib.instance, self._devno)
            if _slot_owner.get(key) is self:
                lib = self._lib
                if not lib.TAVROCloseRd(self._devno):
                    raise error_for(lib.last_error(), "TAVROCloseRd")
                if not lib.TAVROCloseWr(self._devno):
                    raise error_for(lib.last_error(), "TAVROCloseWr")
                del _slot_owner[key]
            self._open_now = self._usable = False

    def __enter__(self) -> "Connection":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "open" if self.is_open else ("gone" if self._open_now else "closed")
        who = "id=0x%08X" % self._id if self._id is not None else "legacy"
        return "<tavro.Connection %s device_number=%d %s>" % (who, self._devno, state)


def _displace(lib: Library, devno: int, newcomer: Connection) -> None:
    """Before an open into ``devno``'s slot, which closes what is there: the
    connection that holds it loses it, once its transfers have ended."""
    key = (lib.instance, devno)
    owner = _slot_owner.get(key)
    if owner is None or owner is newcomer:
        return
    with owner._wlock, owner._rlock:
        owner._lose("device number %d was opened by another connection" % devno)
    del _slot_owner[key]
