"""Loading the DLL and declaring its exports.

The declarations follow the headers exactly (``tavro_dll.h`` and ``tavro.h``):
32-bit unsigned numbers, ids, lengths and time-outs as ``c_uint32``, results
as ``c_int``, the transferred count as ``POINTER(c_uint32)``, a module handle
(``TAVRO_MODULE``) as ``c_void_p``, the text buffers of ``TAVROGetPath`` and
``TAVROGetErrorText`` as ``POINTER(c_char)`` (a ``create_string_buffer``),
a completion queue (``TAVRO_QUEUE``) as ``c_void_p``, a tag (``uintptr_t``)
as ``c_size_t``, the structures as the Structures ``TAVRO_TOUCH``,
``TAVRO_TOUCH_STREAM`` and ``TAVRO_COMPLETION`` below. On Windows the
DLL is loaded with ``ctypes.WinDLL`` (the Windows API calling convention,
which matters in 32-bit processes) and ``use_last_error=True``, so that
``ctypes.get_last_error()`` gives the thread's last error right after a call.
"""

import ctypes
import functools
import os
import struct
import sys
import threading
from ctypes import POINTER, Structure, c_char, c_int, c_int32, c_size_t, c_uint8, c_uint16, c_uint32, c_void_p
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

from ._errors import LibraryError, Reasons

_U32 = c_uint32
_P_U32 = POINTER(c_uint32)
_P_I32 = POINTER(c_int32)

Signature = Tuple[Any, Tuple[Any, ...]]


class TAVRO_TOUCH(Structure):
    """One touch event of ``TAVRODecodeTouches``: ``touched`` 1 with the
    position of a report, 0 for a pen lift (x and y the last known)."""

    _fields_ = [("touched", c_int32), ("x", c_int32), ("y", c_int32)]


class TAVRO_COMPLETION(Structure):
    """The end of a transfer started on a completion queue, as
    ``TAVROGetCompletion`` takes it: the start's ``tag``, its ``module``
    (NULL for one of ``TAVROPostCompletion``), the bytes ``transferred`` and
    the ``error``, 0 when it succeeded."""

    _fields_ = [("tag", c_size_t), ("module", c_void_p), ("transferred", c_uint32), ("error", c_uint32)]


class TAVRO_TOUCH_STREAM(Structure):
    """A touch decoder's state between calls of ``TAVRODecodeTouches``; a new
    one is all zeros, the start of a stream."""

    _fields_ = [("opaque", c_uint32 * 4)]


_MODULE = c_void_p
_QUEUE = c_void_p
_P_CHAR = POINTER(c_char)

# The exports both editions share: name -> (restype, argtypes).
LEGACY_SIGNATURES: Dict[str, Signature] = {
    "TAVROGetDeviceCount": (_U32, ()),
    "TAVROOpenWr": (c_int, (_U32,)),
    "TAVROOpenRd": (c_int, (_U32,)),
    "TAVROCloseWr": (c_int, (_U32,)),
    "TAVROCloseRd": (c_int, (_U32,)),
    "TAVROWrite": (c_int, (_U32, c_void_p, _U32, _P_U32, _U32)),
    "TAVROWriteByte": (c_int, (_U32, c_uint8, _P_U32, _U32)),
    "TAVRORead": (c_int, (_U32, c_void_p, _U32, _P_U32, _U32)),
    "TAVRODecodeTouch": (c_int, (POINTER(c_uint8), _U32, _P_I32, _P_I32, _P_I32)),
    "TAVROColorFromRGB": (_U32, (c_uint8, c_uint8, c_uint8)),
    "GetByteFromDword": (c_uint8, (_U32, c_int)),
    "GetByteFromWord": (c_uint8, (c_uint16, c_int)),
}

# tavro_dll.dll: the shared exports plus the registry, the ids, the list and
# the module handles.
SIGNATURES: Dict[str, Signature] = dict(
    LEGACY_SIGNATURES,
    TAVROGetMaxDevices=(_U32, ()),
    TAVROGetRegDevCount=(_U32, ()),
    TAVRORegDevNoToId=(_U32, (_U32,)),
    TAVROIdToRegDevNo=(_U32, (_U32,)),
    TAVRODevNoToId=(_U32, (_U32,)),
    TAVRODevNoToRegDevNo=(_U32, (_U32,)),
    TAVROIdToDevNo=(_U32, (_U32,)),
    TAVRORegDevNoToDevNo=(_U32, (_U32,)),
    TAVROGetDeviceList=(_U32, (_P_U32, _P_U32, _U32)),
    TAVROOpenByIdWr=(c_int, (_U32,)),
    TAVROOpenByIdRd=(c_int, (_U32,)),
    # Connections to a module, error kinds and texts, paths, version and the
    # touch stream decoder (since 1.2).
    TAVROOpenModule=(c_int, (_U32, POINTER(_MODULE))),
    TAVROWriteModule=(c_int, (_MODULE, c_void_p, _U32, _P_U32, _U32)),
    TAVROReadModule=(c_int, (_MODULE, c_void_p, _U32, _P_U32, _U32)),
    TAVROCancelModule=(c_int, (_MODULE,)),
    TAVROCloseModule=(c_int, (_MODULE,)),
    TAVROModuleDevNo=(_U32, (_MODULE,)),
    TAVROGetPath=(_U32, (_U32, _P_CHAR, _U32)),
    TAVROErrorKind=(_U32, (_U32,)),
    TAVROGetErrorText=(_U32, (_U32, _P_CHAR, _U32)),
    TAVROGetVersion=(_U32, ()),
    TAVRODecodeTouches=(_U32, (POINTER(TAVRO_TOUCH_STREAM), c_void_p, _U32, POINTER(TAVRO_TOUCH), _U32, _P_U32)),
    # The wait for modules coming and going; its cancel event is an event
    # handle of the platform's (see Events).
    TAVROWaitForChange=(c_int, (_P_U32, _U32, c_void_p, _U32)),
    # Completion queues: transfers that hold no thread while they wait
    # (since 1.2). A tag is a uintptr_t, c_size_t in both architectures.
    TAVROCreateQueue=(c_int, (POINTER(_QUEUE),)),
    TAVROStartRead=(c_int, (_MODULE, c_void_p, _U32, _U32, _QUEUE, c_size_t)),
    TAVROStartWrite=(c_int, (_MODULE, c_void_p, _U32, _U32, _QUEUE, c_size_t)),
    TAVROGetCompletion=(c_int, (_QUEUE, POINTER(TAVRO_COMPLETION), _U32)),
    TAVROCancelTransfer=(c_int, (_QUEUE, c_size_t)),
    TAVROPostCompletion=(c_int, (_QUEUE, c_size_t)),
    TAVROCloseQueue=(c_int, (_QUEUE,)),
)

DLL_NAME = "tavro_dll.dll"
LEGACY_DLL_NAME = "tavro.dll"

# IMAGE_FILE_HEADER.Machine values and the pointer size of their code.
_MACHINES: Dict[int, Tuple[str, int]] = {
    0x014C: ("x86 (32-bit)", 4),
    0x8664: ("x64 (64-bit)", 8),
    0xAA64: ("ARM64 (64-bit)", 8),
    0x01C4: ("ARM (32-bit)", 4),
}

ERROR_BAD_EXE_FORMAT = 193


def dll_factory(platform: str = sys.platform) -> Callable[[str], Any]:
    """The ctypes loader for ``platform``: ``ctypes.WinDLL`` with
    ``use_last_error=True`` on Windows (the Windows API calling convention);
    ``ctypes.CDLL`` elsewhere, where only the plain C convention exists."""
    if platform == "win32":
        return functools.partial(getattr(ctypes, "WinDLL"), use_last_error=True)
    return ctypes.CDLL


def pe_machine(path: Union[str, "os.PathLike[str]"]) -> Optional[int]:
    """The machine field of a PE file's header, or None when the file is not
    a PE file (no ``MZ`` and ``PE`` signatures where they belong)."""
    with open(path, "rb") as f:
        dos = f.read(64)
        if len(dos) < 64 or dos[:2] != b"MZ":
            return None
        (offset,) = struct.unpack_from("<I", dos, 0x3C)
        f.seek(offset)
        head = f.read(6)
    if len(head) < 6 or head[:4] != b"PE\0\0":
        return None
    return int(struct.unpack_from("<H", head, 4)[0])


def check_architecture(path: Union[str, "os.PathLike[str]"], pointer_size: int,
                       platform: str = sys.platform) -> None:
    """Raises LibraryError unless the file at ``path`` can be loaded into an
    interpreter whose pointers have ``pointer_size`` bytes. A PE file's
    machine must match; on Windows the file must be a PE file; elsewhere a
    file that is not one is taken as the platform's own shared library."""
    machine = pe_machine(path)
    bits = pointer_size * 8
    if machine is None:
        if platform == "win32":
            raise LibraryError("%s is not a Windows DLL" % os.fspath(path))
        return
    name, size = _MACHINES.get(machine, ("machine 0x%04X" % machine, 0))
    if size != pointer_size:
        raise LibraryError(
            "%s is built for %s, but this Python is %d-bit: install the package "
            "for a %d-bit Python, or use a %s Python" % (os.fspath(path), name, bits, bits, name))


def _read_last_error_of(handle: Any, platform: str) -> Callable[[], int]:
    """How to read the calling thread's last error after a call. On Windows
    ctypes keeps it per thread (``use_last_error``); a library built for
    another system over its own platform layer exports that layer's
    ``GetLastError``."""
    if platform == "win32":
        get_last_error: Callable[[], int] = getattr(ctypes, "get_last_error")
        return get_last_error
    try:
        function = handle.GetLastError
    except AttributeError:
        raise LibraryError("%s exports no GetLastError: the reason for a failure "
                           "cannot be read on this system" % handle._name) from None
    function.restype = c_uint32
    function.argtypes = ()
    return function  # type: ignore[no-any-return]


class Events:
    """Event handles of the platform the library runs on, for the cancel
    event of ``TAVROWaitForChange``: kernel32's on Windows; elsewhere those
    of the library's own platform layer, which exports them beside its
    ``GetLastError``."""

    def __init__(self, handle: Any, platform: str) -> None:
        if platform == "win32":
            source = functools.partial(getattr(ctypes, "WinDLL"), use_last_error=True)("kernel32")
        else:
            source = handle
        try:
            create, set_, close = source.CreateEventA, source.SetEvent, source.CloseHandle
        except AttributeError:
            raise LibraryError("%s exports no CreateEventA, SetEvent and CloseHandle: a wait cannot be "
                               "cancelled on this system" % getattr(handle, "_name", "the library")) from None
        create.restype, create.argtypes = c_void_p, (c_void_p, c_int, c_int, c_void_p)
        set_.restype, set_.argtypes = c_int, (c_void_p,)
        close.restype, close.argtypes = c_int, (c_void_p,)
        self._create, self._set, self._close = create, set_, close

    def create(self) -> int:
        """A new manual-reset event, not signalled; raises OSError when the
        platform will not make one."""
        h = self._create(None, 1, 0, None)
        if not h:
            raise OSError("no event could be made for the wait")
        return int(h)

    def set(self, event: int) -> None:
        self._set(event)

    def close(self, event: int) -> None:
        self._close(event)


class Library:
    """One loaded edition of the library, with every export declared.

    The exports are attributes under their own names (``lib.TAVROWrite``), for
    code that wants the plain calls. ``legacy`` is True for ``tavro.dll``,
    which has no registry and no ids; ``max_devices`` is the capacity of
    device numbers (512, or 127 for the legacy edition). ``last_error()``
    gives the calling thread's last error after the latest call.
    """

    path: str
    instance: int
    legacy: bool
    max_devices: int
    last_error: Callable[[], int]
    reasons: Reasons

    def __init__(self, handle: Any, path: str, platform: str = sys.platform) -> None:
        self._handle = handle
        self.path = path
        # The loaded file's handle: two Library objects of one file share it,
        # and the library's state with it.
        self.instance = int(getattr(handle, "_handle", 0) or id(handle))
        self.legacy = not hasattr(handle, "TAVRORegDevNoToId")
        table = LEGACY_SIGNATURES if self.legacy else SIGNATURES
        for name, (restype, argtypes) in table.items():
            try:
                function = getattr(handle, name)
            except AttributeError:
                raise LibraryError("%s lacks the export %s: not a tavro library, or one older than "
                                   "this package" % (path, name)) from None
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)
        self.last_error = _read_last_error_of(handle, platform)
        self.max_devices = 127 if self.legacy else int(self.TAVROGetMaxDevices())
        self._platform = platform
        self._events: Optional[Events] = None
        self._events_lock = threading.Lock()
        if self.legacy:
            self.reasons = _reasons_beside(path, platform)
        else:
            self.reasons = Reasons(self.TAVROErrorKind, self.TAVROGetErrorText)
        # The completion queue's dispatcher (tavro._async), made at the first
        # transfer that needs it.
        self.dispatcher: Any = None
        self.dispatcher_lock = threading.Lock()

    def events(self) -> Events:
        """The platform's events, looked up at the first wait."""
        with self._events_lock:
            if self._events is None:
                self._events = Events(self._handle, self._platform)
            return self._events

    def __repr__(self) -> str:
        return "<tavro.Library %s%s>" % (self.path, " (legacy)" if self.legacy else "")

    # Filled in by __init__ from the tables above; declared for type checkers.
    TAVROGetDeviceCount: Any
    TAVROOpenWr: Any
    TAVROOpenRd: Any
    TAVROCloseWr: Any
    TAVROCloseRd: Any
    TAVROWrite: Any
    TAVROWriteByte: Any
    TAVRORead: Any
    TAVRODecodeTouch: Any
    TAVROColorFromRGB: Any
    GetByteFromDword: Any
    GetByteFromWord: Any
    TAVROGetMaxDevices: Any
    TAVROGetRegDevCount: Any
    TAVRORegDevNoToId: Any
    TAVROIdToRegDevNo: Any
    TAVRODevNoToId: Any
    TAVRODevNoToRegDevNo: Any
    TAVROIdToDevNo: Any
    TAVRORegDevNoToDevNo: Any
    TAVROGetDeviceList: Any
    TAVROOpenByIdWr: Any
    TAVROOpenByIdRd: Any
    TAVROOpenModule: Any
    TAVROWriteModule: Any
    TAVROReadModule: Any
    TAVROCancelModule: Any
    TAVROCloseModule: Any
    TAVROModuleDevNo: Any
    TAVROGetPath: Any
    TAVROErrorKind: Any
    TAVROGetErrorText: Any
    TAVROGetVersion: Any
    TAVRODecodeTouches: Any
    TAVROWaitForChange: Any
    TAVROCreateQueue: Any
    TAVROStartRead: Any
    TAVROStartWrite: Any
    TAVROGetCompletion: Any
    TAVROCancelTransfer: Any
    TAVROPostCompletion: Any
    TAVROCloseQueue: Any


def _reasons_beside(path: str, platform: str) -> Reasons:
    """What the legacy edition's reasons mean: the legacy DLL has no
    TAVROErrorKind or TAVROGetErrorText, so they are asked of the current
    edition's DLL (the wheel carries both), beside the legacy one, in the
    package's folder, then on the DLL search. Without it a reason is of no
    known kind and its text is its code."""
    base = os.path.basename(path)
    tried = [os.path.join(os.path.dirname(path), DLL_NAME),
             os.path.join(os.path.dirname(os.path.abspath(__file__)), DLL_NAME), DLL_NAME]
    if "_legacy" in base:  # the simulation libraries, libtavrosim_legacy.so beside libtavrosim_dll.so
        tried.insert(0, os.path.join(os.path.dirname(path), base.replace("_legacy", "_dll")))
    load = dll_factory(platform)
    for where in tried:
        try:
            handle = load(where)
            kind, text = handle.TAVROErrorKind, handle.TAVROGetErrorText
        except (OSError, AttributeError):
            continue
        for function, name in ((kind, "TAVROErrorKind"), (text, "TAVROGetErrorText")):
            function.restype, function.argtypes = SIGNATURES[name]
        return Reasons(kind, text)
    return Reasons(None, None)


def candidates(name: str, package_dir: str) -> List[str]:
    """Where the DLL ``name`` is looked for, in order: the package's own
    folder (the wheel puts the DLLs there), then the bare name, which the
    system's DLL search resolves."""
    return [os.path.join(package_dir, name), name]


def open_library(path: Optional[Union[str, "os.PathLike[str]"]] = None, legacy: bool = False,
                 platform: str = sys.platform, pointer_size: int = ctypes.sizeof(c_void_p),
                 package_dir: str = os.path.dirname(os.path.abspath(__file__))) -> Library:
    """Loads the library file ``path``, or, without one, ``tavro_dll.dll``
    (``tavro.dll`` when ``legacy``) from the package's folder, then from the
    system's DLL search. Raises LibraryError with the reason when it cannot."""
    load = dll_factory(platform)
    if path is not None:
        tried: Sequence[str] = [os.fspath(path)]
    else:
        name = LEGACY_DLL_NAME if legacy else DLL_NAME
        tried = candidates(name, package_dir)
    for i, where in enumerate(tried):
        explicit = path is not None or i == 0
        if explicit and not os.path.isfile(where):
            if path is not None:
                raise LibraryError("%s: no such file" % where)
            continue
        if explicit:
            check_architecture(where, pointer_size, platform)
        try:
            handle = load(where)
        except OSError as e:
            if getattr(e, "winerror", None) == ERROR_BAD_EXE_FORMAT:
                raise LibraryError("%s (found by the DLL search) is not a %d-bit DLL: it does not "
                                   "fit this Python" % (where, pointer_size * 8)) from e
            if explicit:
                raise LibraryError("%s cannot be loaded: %s" % (where, e)) from e
            continue
        return Library(handle, where, platform)
    raise LibraryError(
        "%s not found: looked in %s and on the DLL search path. Install the wheel "
        "for this platform, put the DLL beside the program, or give its path to "
        "tavro.load_library()" % (os.path.basename(tried[-1]), package_dir))


_current: Optional[Library] = None
_current_lock = threading.Lock()


def load_library(path: Optional[Union[str, "os.PathLike[str]"]] = None, *, legacy: bool = False) -> Library:
    """Loads the library the package uses from now on and returns it.

    Without arguments it loads ``tavro_dll.dll`` from the package's folder,
    then from the system's DLL search; ``legacy=True`` loads ``tavro.dll``
    instead. ``path`` names a library file of its own (another copy of the
    DLL; which edition it is follows from its exports). Calling it is
    optional: the first call that needs the library loads the default one.
    Connections opened before keep the library they were opened with.
    """
    global _current
    lib = open_library(path, legacy)
    with _current_lock:
        _current = lib
    return lib


def library() -> Library:
    """The library the package uses: the one of the last ``load_library``,
    else the default one, loaded now."""
    global _current
    with _current_lock:
        if _current is None:
            _current = open_library()
        return _current
