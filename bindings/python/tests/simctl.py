"""The control interface of the simulation build (simlib/tavrosim.h) through
ctypes: for the tests, and for the scripts they run in a process of their own
(which must not import the package from the source tree)."""

import ctypes
import pathlib
from ctypes import POINTER, c_char_p, c_int, c_int64, c_uint8, c_uint32
from typing import List


class Sim:
    """The control interface of one simulation library (tavrosim.h)."""

    def __init__(self, path: pathlib.Path) -> None:
        if not path.is_file():
            raise FileNotFoundError("%s is missing: build it with `make native`" % path)
        self.path = str(path)
        lib = self._lib = ctypes.CDLL(self.path)
        for name, restype, argtypes in [
            ("tavrosim_reset", None, ()),
            ("tavrosim_load", None, ()),
            ("tavrosim_unload", None, ()),
            ("tavrosim_add_module", c_int, (c_int, c_char_p)),
            ("tavrosim_set_present", c_int, (c_int, c_int)),
            ("tavrosim_module_count", c_int, ()),
            ("tavrosim_send", c_int, (c_int, POINTER(c_uint8), c_uint32)),
            ("tavrosim_received", c_int64, (c_int, POINTER(c_uint8), c_uint32)),
            ("tavrosim_queued", c_int64, (c_int,)),
            ("tavrosim_pipe_open", c_int, (c_int, c_int)),
            ("tavrosim_fail_call", None, (c_char_p, c_int, c_uint32, c_int)),
            ("tavrosim_clear_faults", None, ()),
            ("tavrosim_open_handles", c_int, ()),
            ("tavrosim_violations", c_int, (c_char_p, c_uint32)),
            ("tavrosim_clear_log", None, ()),
        ]:
            function = getattr(lib, name)
            function.restype, function.argtypes = restype, argtypes

    def reset(self) -> None:
        self._lib.tavrosim_reset()

    def start(self) -> None:
        """The edition unloaded and loaded again, as when a program starts on
        a machine with the modules added so far: its registry scan sees them."""
        self._lib.tavrosim_unload()
        self._lib.tavrosim_load()

    def add(self, present: bool = True) -> int:
        """Adds a module (attached when present) and returns its index."""
        return int(self._lib.tavrosim_add_module(int(present), None))

    def plug(self, index: int) -> None:
        assert self._lib.tavrosim_set_present(index, 1)

    def unplug(self, index: int) -> None:
        assert self._lib.tavrosim_set_present(index, 0)

    def send(self, index: int, data: bytes) -> None:
        """Module index sends data to the host."""
        assert self._lib.tavrosim_send(index, (c_uint8 * len(data)).from_buffer_copy(data), len(data))

    def received(self, index: int) -> bytes:
        """Everything the host wrote to module index."""
        size = int(self._lib.tavrosim_received(index, None, 0))
        out = (c_uint8 * size)()
        self._lib.tavrosim_received(index, out, size)
        return bytes(out)

    def queued(self, index: int) -> int:
        return int(self._lib.tavrosim_queued(index))

    def pipe_open(self, index: int, pipe: int) -> bool:
        return bool(self._lib.tavrosim_pipe_open(index, pipe))

    def fail(self, function: str, nth: int, error: int, and_after: bool = False) -> None:
        self._lib.tavrosim_fail_call(function.encode(), nth, error, int(and_after))

    def clear_faults(self) -> None:
        self._lib.tavrosim_clear_faults()

    def handles(self) -> int:
        return int(self._lib.tavrosim_open_handles())

    def violations(self) -> List[str]:
        out = ctypes.create_string_buffer(1 << 16)
        self._lib.tavrosim_violations(out, len(out))
        return out.value.decode().splitlines()

    def clear_log(self) -> None:
        self._lib.tavrosim_clear_log()
