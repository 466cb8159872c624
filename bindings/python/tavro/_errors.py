"""Exceptions: each failed call raises one that carries the library's reason,
of the kind the library's ``TAVROErrorKind`` gives it, with the library's
``TAVROGetErrorText`` as its message."""

import ctypes
import sys
from typing import Any, Callable, Dict, Optional, Tuple, Type

ERROR_FILE_NOT_FOUND = 2
ERROR_PATH_NOT_FOUND = 3
ERROR_ACCESS_DENIED = 5
ERROR_INVALID_HANDLE = 6
ERROR_SHARING_VIOLATION = 32
ERROR_INVALID_PARAMETER = 87
ERROR_BUSY = 170
ERROR_PIPE_BUSY = 231
ERROR_OPERATION_ABORTED = 995
ERROR_DEVICE_NOT_CONNECTED = 1167
ERROR_NOT_FOUND = 1168
ERROR_TIMEOUT = 1460

# TAVROErrorKind's answers.
KIND_NONE, KIND_GONE, KIND_IN_USE, KIND_TIMED_OUT, KIND_CANCELLED, KIND_BAD_ARGUMENT, KIND_OTHER = range(7)


def describe(code: int) -> str:
    """The system's text of a Windows error code, for the legacy edition,
    which has no texts of its own: the message on Windows (what
    ``ctypes.WinError`` shows), the bare code elsewhere."""
    if sys.platform == "win32":
        return "%s (%d)" % (str(getattr(ctypes, "FormatError")(code)).strip(), code)
    return "error %d" % code


def _init_os_error(error: OSError, winerror: int, text: str) -> None:
    # On Windows as ctypes.WinError builds its OSError, so that errno is the
    # matching C error number; elsewhere errno is the Windows code as well.
    if sys.platform == "win32":
        OSError.__init__(error, None, text, None, winerror)
    else:
        OSError.__init__(error, winerror, text)
        setattr(error, "winerror", winerror)


def _restore(cls: "Type[TavroError]", winerror: int, text: str, state: Dict[str, Any]) -> "TavroError":
    """Builds a pickled or copied error again, exactly as it was."""
    error = OSError.__new__(cls, winerror, text)  # type: ignore[call-arg]
    _init_os_error(error, winerror, text)
    error.__dict__.update(state)
    return error


class TavroError(OSError):
    """A library call failed.

    ``winerror`` is the library's reason: the calling thread's last error
    right after the call (``GetLastError``). On Windows the exception is built
    as ``ctypes.WinError(winerror)`` builds its ``OSError``, so ``errno`` is
    the matching C error number; elsewhere ``errno`` is ``winerror`` as well.
    The message is the library's own text of the reason, after what the
    call was about (``module 0x1234ABCD: no attached module has that id
    (1167)``); ``function`` names the export that failed. Errors pickle and
    copy unchanged (multiprocessing, pytest-xdist).
    """

    function: str
    winerror: int

    def __init__(self, winerror: int, text: str, function: str = "") -> None:
        _init_os_error(self, winerror, text)
        self.function = function

    def __reduce__(self) -> Tuple[Callable[..., "TavroError"], Tuple[Any, ...]]:
        return _restore, (type(self), self.winerror, self.strerror, dict(self.__dict__))


class TavroTimeoutError(TavroError, TimeoutError):
    """A write did not complete within its time-out (ERROR_TIMEOUT, 1460,
    or another reason the library counts as timed out).

    ``written`` is the count of bytes that reached the module before the
    write was cancelled; they are not to be sent again.
    """

    written: int = 0


class NotConnectedError(TavroError, ConnectionError):
    """The module is not attached, or has gone (unplugged, not attached, an
    id no registry row holds, a channel broken by an unplug): what the
    library's ``TAVROErrorKind`` calls gone. A module handle reaches its
    module again once it is back, so a connection stays usable: its next
    transfer tries again."""


class InUseError(TavroError, PermissionError):
    """Another program or another connection holds the module (what the
    library's ``TAVROErrorKind`` calls in use: ERROR_ACCESS_DENIED 5,
    ERROR_SHARING_VIOLATION 32, ERROR_PIPE_BUSY 231)."""


class LibraryError(OSError):
    """The library file cannot be loaded: missing, of the wrong architecture
    for this interpreter, or not the library."""


_BY_KIND: Dict[int, Type[TavroError]] = {
    KIND_GONE: NotConnectedError,
    KIND_IN_USE: InUseError,
    KIND_TIMED_OUT: TavroTimeoutError,
}

class Reasons:
    """What a reason means and says, from the library's TAVROErrorKind and
    TAVROGetErrorText (for the legacy edition, the current edition's); with
    neither at hand, no kind and the code alone."""

    def __init__(self, kind: Optional[Callable[[int], int]], text: Optional[Callable[[int, Any, int], int]]) -> None:
        self._kind, self._text = kind, text

    def kind(self, code: int) -> int:
        if self._kind is None:
            return KIND_NONE if code == 0 else KIND_OTHER
        return int(self._kind(code))

    def text(self, code: int) -> str:
        if self._text is None:
            return describe(code)
        size = 128
        while True:
            buffer = ctypes.create_string_buffer(size)
            n = int(self._text(code, buffer, size))
            if n <= size:
                return buffer.value.decode("utf-8", "replace")
            size = n

    def error(self, code: int, about: str, function: str) -> TavroError:
        """The exception of the kind of ``code``; its message is the
        library's text after ``about`` (what the call was about)."""
        text = self.text(code)
        if about:
            text = "%s: %s" % (about, text)
        return _BY_KIND.get(self.kind(code), TavroError)(code, text, function)
