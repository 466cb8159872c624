"""tavro: USB display modules with touch panels, from Python.

The package wraps the tavro DLL (``tavro_dll.dll``, or the legacy
``tavro.dll``) with ctypes; every number, id, decoded touch and packed colour
comes from the library itself::

    import tavro

    for module in tavro.list_modules():
        print(module)
    with tavro.open(tavro.list_modules()[0].id) as connection:
        connection.write(b"\\x01\\xfc\\x00", timeout=1.0)
        reply = connection.read(64, timeout=0.05)   # b"" when nothing came

Modules coming and going, as they happen (``watch_async()`` for asyncio)::

    for change in tavro.watch():
        print("plugged in:", change.added, "pulled out:", change.removed)

The DLL is loaded on first use from the package's folder (the wheels carry
both editions for their architecture), then from the system's DLL search;
``load_library()`` chooses another file or the legacy edition.
"""

from ._api import (DEFAULT, Connection, LegacyConnection, Module, Touch, TouchStream, color, decode_touch,
                   list_modules, open, open_device, timeout_ms)
from ._errors import (InUseError, LibraryError, NotConnectedError, TavroError,
                      TavroTimeoutError)
from ._library import Library, library, load_library
from ._version import __version__
from ._watch import Change, Watcher, watch, watch_async

# Without open: ``from tavro import *`` must not hide the builtin. It is
# called as tavro.open(id).
__all__ = [
    "DEFAULT", "Connection", "LegacyConnection", "Module", "Touch", "TouchStream", "color", "decode_touch",
    "list_modules", "open_device", "timeout_ms", "InUseError", "LibraryError", "NotConnectedError",
    "TavroError", "TavroTimeoutError", "Library", "library", "load_library", "__version__",
    "Change", "Watcher", "watch", "watch_async",
]
