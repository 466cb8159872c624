"""Exceptions: each failed call raises one that carries the library's reason."""

import ctypes
import sys
from typing import Dict, Optional, Type

ERROR_FILE_NOT_FOUND = 2
ERROR_PATH_NOT_FOUND = 3
ERROR_ACCESS_DENIED = 5
ERROR_INVALID_HANDLE = 6
ERROR_SHARING_VIOLATION = 32
ERROR_HANDLE_EOF = 38
ERROR_GEN_FAILURE = 31
ERROR_INVALID_PARAMETER = 87
ERROR_BROKEN_PIPE = 109
ERROR_PIPE_BUSY = 231
ERROR_OPERATION_ABORTED = 995
ERROR_DEVICE_NOT_CONNECTED = 1167
ERROR_NOT_FOUND = 1168
ERROR_TIMEOUT = 1460

# Where Windows' own messages (FormatMessage) cannot be had: the names of the
# codes the library gives.
_NAMES: Dict[int, str] = {
    ERROR_FILE_NOT_FOUND: "ERROR_FILE_NOT_FOUND",
    ERROR_PATH_NOT_FOUND: "ERROR_PATH_NOT_FOUND",
    ERROR_ACCESS_DENIED: "ERROR_ACCESS_DENIED",
    ERROR_INVALID_HANDLE: "ERROR_INVALID_HANDLE",
    ERROR_SHARING_VIOLATION: "ERROR_SHARING_VIOLATION",
    ERROR_GEN_FAILURE: "ERROR_GEN_FAILURE",
    ERROR_HANDLE_EOF: "ERROR_HANDLE_EOF",
    ERROR_INVALID_PARAMETER: "ERROR_INVALID_PARAMETER",
    ERROR_BROKEN_PIPE: "ERROR_BROKEN_PIPE",
    ERROR_PIPE_BUSY: "ERROR_PIPE_BUSY",
    ERROR_OPERATION_ABORTED: "ERROR_OPERATION_ABORTED",
    ERROR_DEVICE_NOT_CONNECTED: "ERROR_DEVICE_NOT_CONNECTED",
    ERROR_NOT_FOUND: "ERROR_NOT_FOUND",
    ERROR_TIMEOUT: "ERROR_TIMEOUT",
}


def describe(code: int) -> str:
    """The text of a Windows error code: the system's message on Windows
    (what ``ctypes.WinError`` shows), the code's name elsewhere."""
    if sys.platform == "win32":
        return str(getattr(ctypes, "FormatError")(code)).strip()
    return _NAMES.get(code, "error %d" % code)


class TavroError(OSError):
    """A library call failed.

    ``winerror`` is the library's reason: the calling thread's last error
    right after the call (``GetLastError``). On Windows the exception is built
    as ``ctypes.WinError(winerror)`` builds its ``OSError``, so ``errno`` is
    the matching C error number; elsewhere ``errno`` is ``winerror`` as well.
    ``function`` names the export that failed.
    """

    function: str
    winerror: int

    def __init__(self, winerror: int, function: str = "", detail: Optional[str] = None) -> None:
        text = describe(winerror)
        if function:
            text = "%s: %s" % (function, text)
        if detail:
            text = "%s (%s)" % (text, detail)
        if sys.platform == "win32":
            super().__init__(None, text, None, winerror)
        else:
            super().__init__(winerror, text)
            self.winerror = winerror
        self.function = function


class TavroTimeoutError(TavroError, TimeoutError):
    """A write did not complete within its time-out (ERROR_TIMEOUT, 1460).

    ``written`` is the count of bytes that reached the module before the
    write was cancelled; they are not to be sent again.
    """

    written: int = 0


class NotConnectedError(TavroError):
    """The module is not attached, or has gone since the connection was
    opened (ERROR_DEVICE_NOT_CONNECTED 1167, ERROR_FILE_NOT_FOUND 2,
    ERROR_PATH_NOT_FOUND 3, or a transfer that failed because the module
    left). A connection that raised it stays unusable: open the module again.
    """


class InUseError(TavroError):
    """The module's channel is held by another program or another
    connection (ERROR_ACCESS_DENIED 5, ERROR_SHARING_VIOLATION 32,
    ERROR_PIPE_BUSY 231)."""


class LibraryError(OSError):
    """The library file cannot be loaded: missing, of the wrong architecture
    for this interpreter, or not the library."""


_BY_CODE: Dict[int, Type[TavroError]] = {
    ERROR_TIMEOUT: TavroTimeoutError,
    ERROR_DEVICE_NOT_CONNECTED: NotConnectedError,
    ERROR_FILE_NOT_FOUND: NotConnectedError,
    ERROR_PATH_NOT_FOUND: NotConnectedError,
    ERROR_ACCESS_DENIED: InUseError,
    ERROR_SHARING_VIOLATION: InUseError,
    ERROR_PIPE_BUSY: InUseError,
}


def error_for(code: int, function: str, detail: Optional[str] = None) -> TavroError:
    """The exception of the class that fits the library's reason ``code``."""
    return _BY_CODE.get(code, TavroError)(code, function, detail)
