"""The package's API against the simulation build of each edition."""

import threading
import time

import pytest

import tavro
from conftest import READ_PIPE, WRITE_PIPE, Sim, is_legacy, open_first

REPORT = b"\x81\x05\x02\x82\x10\x03"  # x 261, y 400


# ---- listing ---------------------------------------------------------------

def test_list_modules_gives_the_attached_ones_in_device_number_order(sim: Sim) -> None:
    first, _, third = sim.add(), sim.add(present=False), sim.add()
    sim.start()
    modules = tavro.list_modules()
    assert [m.device_number for m in modules] == [0, 1]
    assert all(m.attached for m in modules)
    if is_legacy():
        assert not any(m.has_id for m in modules)
        for attribute in ("id", "registry_number", "path"):
            with pytest.raises(TypeError, match="legacy edition"):
                getattr(modules[0], attribute)
    else:
        # Rows 0 and 2 of the registry; the library's own ids, all different.
        assert [m.registry_number for m in modules] == [first, third]
        ids = {m.id for m in modules}
        assert len(ids) == 2 and 0 not in ids


def test_no_modules_lists_nothing(sim: Sim) -> None:
    assert tavro.list_modules() == []
    assert tavro.list_modules(registered=True) == []


def test_registered_lists_every_row_with_the_device_number_of_the_attached(dll_sim: Sim) -> None:
    for present in (True, False, True):
        dll_sim.add(present)
    dll_sim.start()
    rows = tavro.list_modules(registered=True)
    assert [(m.registry_number, m.device_number) for m in rows] == [(0, 0), (1, None), (2, 1)]
    assert not rows[1].attached
    attached = tavro.list_modules()
    assert [m.id for m in attached] == [rows[0].id, rows[2].id]


def test_ids_stay_while_device_numbers_shift(dll_sim: Sim) -> None:
    a, b = dll_sim.add(), dll_sim.add()
    dll_sim.start()
    before = {m.registry_number: m for m in tavro.list_modules()}
    dll_sim.unplug(a)
    (only,) = tavro.list_modules()
    assert (only.id, only.registry_number, only.device_number) == (before[b].id, b, 0)
    dll_sim.plug(a)
    assert [m.id for m in tavro.list_modules()] == [before[a].id, before[b].id]


def test_paths_are_the_library_s(dll_sim: Sim) -> None:
    dll_sim.add()
    dll_sim.add(present=False)
    dll_sim.start()
    paths = [m.path for m in tavro.list_modules(registered=True)]
    assert len(set(paths)) == 2 and all(p.startswith("\\\\?\\") for p in paths)
    assert tavro.list_modules()[0].path == paths[0]


def test_a_module_installed_after_load_is_listed_and_one_not_attached_needs_a_rescan(dll_sim: Sim) -> None:
    dll_sim.add()
    dll_sim.start()
    dll_sim.add()  # installed after the library's registry scan, attached
    dll_sim.add(present=False)  # installed after it, not attached
    assert [(m.registry_number, m.device_number) for m in tavro.list_modules(registered=True)] == [(0, 0), (1, 1)]
    assert [m.device_number for m in tavro.list_modules(registered=True, rescan=True)] == [0, 1, None]


def test_legacy_counts_every_attached_module_without_a_registry(legacy_sim: Sim) -> None:
    legacy_sim.add()
    legacy_sim.add()
    legacy_sim.start()
    assert [m.device_number for m in tavro.list_modules(registered=True, rescan=True)] == [0, 1]
    with pytest.raises(TypeError, match="no ids"):
        tavro.open(1)


# ---- transfers -------------------------------------------------------------

@pytest.mark.parametrize("data", [b"\x01\xfc\x00", bytearray(b"\x05" * 16), memoryview(b"abc"), b""])
def test_write_reaches_the_module_and_returns_the_count(sim: Sim, data: bytes) -> None:
    sim.add()
    index = sim.add()
    sim.start()
    with open_first(1) as connection:
        assert connection.write(data, timeout=1.0) == len(data)
    assert sim.received(index) == bytes(data)
    assert sim.received(0) == b""


def test_read_returns_what_the_module_sent_and_empty_bytes_on_a_time_out(sim: Sim) -> None:
    index = sim.add()
    sim.start()
    with open_first() as connection:
        sim.send(index, REPORT + b"\x83")
        assert connection.read(4, timeout=0.05) == REPORT[:4]
        assert connection.read(64, timeout=0.05) == REPORT[4:] + b"\x83"
        assert connection.read(64, timeout=0.02) == b""
        assert connection.read(64, timeout=0) == b""


def test_a_read_on_one_thread_ends_when_the_module_sends(sim: Sim) -> None:
    index = sim.add()
    sim.start()
    got = []
    with open_first() as connection:
        reader = threading.Thread(target=lambda: got.append(connection.read(64, timeout=5.0)))
        reader.start()
        connection.write(b"ping")  # a write beside the pending read
        sim.send(index, b"pong")
        reader.join()
    assert got == [b"pong"] and sim.received(index) == b"ping"


def test_touches_yields_the_library_s_decoding_of_each_read(sim: Sim) -> None:
    index = sim.add()
    sim.start()
    with open_first() as connection:
        sim.send(index, REPORT)
        assert next(connection.touches(duration=1.0)) == tavro.Touch(True, 261, 400)
        sim.send(index, b"\x83")
        sim.send(index, b"\x10\x20")  # no report: nothing yielded for it
        events = list(connection.touches(duration=0.2))
    assert events == [tavro.Touch(False, None, None)]


@pytest.mark.parametrize("timeout", [-1.0, float("nan"), 5e6])
def test_time_outs_out_of_range_are_refused_before_any_call(sim: Sim, timeout: float) -> None:
    index = sim.add()
    sim.start()
    with open_first() as connection:
        with pytest.raises(ValueError):
            connection.write(b"x", timeout=timeout)
        with pytest.raises(ValueError):
            connection.read(1, timeout=timeout)
    assert sim.received(index) == b""


# ---- opening and closing ---------------------------------------------------

def test_a_connection_closes_both_channels_on_exit(sim: Sim) -> None:
    index = sim.add()
    sim.start()
    baseline = sim.handles()
    with open_first() as connection:
        assert connection.is_open and connection.device_number == 0
        assert (sim.pipe_open(index, WRITE_PIPE), sim.pipe_open(index, READ_PIPE)) == (True, True)
    assert (sim.pipe_open(index, WRITE_PIPE), sim.pipe_open(index, READ_PIPE)) == (False, False)
    assert sim.handles() == baseline
    assert not connection.is_open and "closed" in repr(connection)
    connection.close()  # again: nothing happens
    # As a closed file: ValueError, before any call.
    calls = [lambda: connection.write(b"x"), lambda: connection.read(), lambda: connection.read_until(),
             lambda: connection.readinto(bytearray(4)), lambda: connection.reset_input_buffer(),
             lambda: connection.touches()]
    for call in calls:
        with pytest.raises(ValueError, match="closed connection"):
            call()


def test_open_by_id_opens_that_module_whatever_its_device_number(dll_sim: Sim) -> None:
    a, b = dll_sim.add(), dll_sim.add()
    dll_sim.start()
    id_b = tavro.list_modules()[1].id
    dll_sim.unplug(a)
    with tavro.open(id_b) as connection:
        assert (connection.id, connection.device_number) == (id_b, 0)
        connection.write(b"to b")
    assert dll_sim.received(b) == b"to b"
    with tavro.open_device(0) as connection:  # by number, it follows the id
        assert connection.id == id_b


@pytest.mark.parametrize("case, exception, winerror", [
    ("unplugged", tavro.NotConnectedError, 1167),
    ("unknown id", tavro.TavroError, 1168),
    ("id 0", tavro.TavroError, 87),
])
def test_open_by_id_failures_carry_the_library_s_reason(dll_sim: Sim, case: str, exception: type,
                                                          winerror: int) -> None:
    dll_sim.add()
    dll_sim.add()
    dll_sim.start()
    module = tavro.list_modules()[0]
    id = {"unplugged": module.id, "unknown id": module.id ^ 1, "id 0": 0}[case]
    if case == "unplugged":
        dll_sim.unplug(0)
    with pytest.raises(exception) as caught:
        tavro.open(id)
    assert caught.value.winerror == winerror
    assert isinstance(caught.value, OSError)


def test_open_device_beyond_the_attached_ones_is_not_connected(sim: Sim) -> None:
    sim.add()
    sim.start()
    with pytest.raises(tavro.NotConnectedError) as caught:
        tavro.open_device(1)
    assert caught.value.winerror == 1167
    with pytest.raises(ValueError):
        tavro.open_device(-1)


@pytest.mark.parametrize("function, error, exception", [
    ("CreateFileA", 32, tavro.InUseError),       # another program holds the pipe
    ("CreateFileA", 5, tavro.InUseError),
    ("CreateFileA", 231, tavro.InUseError),
    ("CreateFileA", 2, tavro.NotConnectedError),  # the pipe has gone
])
def test_open_failures_from_the_platform(sim: Sim, function: str, error: int, exception: type) -> None:
    sim.add()
    sim.start()
    tavro.list_modules()
    sim.fail(function, 1, error, and_after=True)
    with pytest.raises(exception) as caught:
        tavro.open_device(0)
    # A module handle's open takes a pipe that is not there for the module
    # not attached.
    expected = 1167 if error == 2 and not is_legacy() else error
    assert caught.value.winerror == expected and caught.value.function.startswith("TAVROOpen")


def test_a_failed_read_channel_open_leaves_no_write_channel(sim: Sim) -> None:
    index = sim.add()
    sim.start()
    tavro.list_modules()
    sim.fail("CreateFileA", 2, 32, and_after=True)  # the write channel opens, the read one not
    with pytest.raises(tavro.InUseError):
        tavro.open_device(0)
    assert not sim.pipe_open(index, WRITE_PIPE)


@pytest.mark.parametrize("function, error, exception", [
    ("WriteFile", 1460, tavro.TavroTimeoutError),
    ("WriteFile", 31, tavro.TavroError),
])
def test_transfer_failures_of_a_module_still_there(sim: Sim, function: str, error: int,
                                                   exception: type) -> None:
    index = sim.add()
    sim.start()
    with open_first() as connection:
        # and_after: a module handle tries a write the platform refused at
        # once again on a fresh channel.
        sim.fail(function, 1, error, and_after=True)
        with pytest.raises(exception) as caught:
            connection.write(b"abc", timeout=0.1)
        sim.clear_faults()
        assert type(caught.value) is exception and caught.value.winerror == error
        if exception is tavro.TavroTimeoutError:
            assert caught.value.written == 0 and isinstance(caught.value, TimeoutError)
        assert connection.write(b"def") == 3  # still usable
    assert sim.received(index) == b"def"


# ---- a module that has gone ------------------------------------------------

def test_after_an_unplug_the_connection_never_reaches_the_next_module(sim: Sim) -> None:
    a, b = sim.add(), sim.add()
    sim.start()
    connection = open_first(0)
    sim.unplug(a)
    tavro.list_modules()  # b is device number 0 now
    sim.send(b, b"for b's own reader")
    # tavro_dll's handle tells that its module is away; the legacy edition
    # can only pass on the platform's reason for the failed write.
    write_error = tavro.TavroError if is_legacy() else tavro.NotConnectedError
    with pytest.raises(write_error):
        connection.write(b"for a")
    with pytest.raises(tavro.NotConnectedError):
        connection.read(64, timeout=0.05)
    assert sim.received(a) == b""
    assert sim.received(b) == b"" and sim.queued(b) == len(b"for b's own reader")
    sim.plug(a)
    if is_legacy():
        # Gone for good, and says so.
        assert not connection.is_open and "gone" in repr(connection)
        with pytest.raises(tavro.NotConnectedError):
            connection.write(b"for a")
        assert sim.received(a) == b""
    else:
        # The handle reaches its module again, at whatever device number.
        assert connection.is_open and connection.write(b"for a") == 5
        assert sim.received(a) == b"for a"
    connection.close()
    assert not any(sim.pipe_open(i, p) for i in (a, b) for p in (WRITE_PIPE, READ_PIPE))
    assert sim.received(b) == b""


def test_legacy_a_new_connection_in_the_old_device_number_takes_it_over(legacy_sim: Sim) -> None:
    a, b = legacy_sim.add(), legacy_sim.add()
    legacy_sim.start()
    old = open_first(0)
    legacy_sim.unplug(a)
    new = open_first(0)  # b, now device number 0: its channels go into the same slot
    assert new.device_number == old.device_number == 0
    assert not old.is_open and "gone" in repr(old)
    for call in (lambda: old.write(b"stale"), lambda: old.read(64, timeout=0)):
        with pytest.raises(tavro.NotConnectedError):
            call()
    old.close()  # must not close b's channels
    assert new.write(b"fresh") == 5 and legacy_sim.pipe_open(b, READ_PIPE)
    new.close()
    assert legacy_sim.received(b) == b"fresh"


def test_the_same_module_cannot_be_opened_twice(dll_sim: Sim) -> None:
    index = dll_sim.add()
    dll_sim.start()
    id = tavro.list_modules()[0].id
    with tavro.open(id) as first:
        with pytest.raises(tavro.InUseError) as caught:
            tavro.open(id)
        assert isinstance(caught.value, PermissionError)
        assert first.write(b"y") == 1
    assert dll_sim.received(index) == b"y"



def test_close_ends_a_read_in_progress(sim: Sim) -> None:
    index = sim.add()
    sim.start()
    connection = open_first()
    started, got = threading.Event(), []

    def reader() -> None:
        started.set()
        try:
            connection.read(64, timeout=30.0)
        except ValueError as e:
            got.append(e)

    thread = threading.Thread(target=reader)
    thread.start()
    started.wait()
    time.sleep(0.05)
    connection.close()
    thread.join(5)
    assert not thread.is_alive() and len(got) == 1
    assert not sim.pipe_open(index, READ_PIPE)


# ---- decoder and colours ---------------------------------------------------

@pytest.mark.parametrize("data, touch", [
    # the table of TAVRODecodeTouch's contract (include/tavro_common.h)
    ("81 05 02 82 10 03", (True, 261, 400)),
    ("83", (False, None, None)),
    ("81 05 02 82 10 03 83", (False, 261, 400)),
    ("81 05 90 02 82 10 03", None),
    ("81 05 02 82 10 03 81 07", (True, 261, 400)),
    ("81 05 02 81 06 82 10 03", (True, 261, 400)),
    ("81 05 02 82 10 03 83 81 01 00 82 02 00", (True, 1, 2)),
    ("81 00 00 82 00 00", (True, 0, 0)),
    ("81 7f 7f 82 7f 7f", (True, 16383, 16383)),
    ("", None),
])
def test_decode_touch(sim: Sim, data: str, touch: object) -> None:
    decoded = tavro.decode_touch(bytes.fromhex(data))
    assert decoded == (tavro.Touch(*touch) if touch else None)  # type: ignore[misc]
    assert tavro.decode_touch(bytearray.fromhex(data)) == decoded


@pytest.mark.parametrize("rgb, packed", [
    ((255, 255, 255), 0xFFFF), ((7, 3, 7), 0), ((255, 0, 0), 0xF800), ((0, 255, 0), 0x07E0),
    ((0, 0, 255), 0x001F), ((255, 128, 0), 0xFC00),
])
def test_color(sim: Sim, rgb: tuple, packed: int) -> None:
    assert tavro.color(*rgb) == packed


@pytest.mark.parametrize("rgb", [(256, 0, 0), (0, -1, 0), (0, 0, 1000)])
def test_color_refuses_what_a_byte_cannot_hold(sim: Sim, rgb: tuple) -> None:
    with pytest.raises(ValueError):
        tavro.color(*rgb)


@pytest.mark.parametrize("seconds, ms", [
    (None, 0xFFFFFFFF), (0, 0), (0.05, 50), (0.07, 70), (0.0001, 1), (1.5, 1500), (4294967.294, 4294967294),
])
def test_timeout_ms(seconds: object, ms: int) -> None:
    assert tavro.timeout_ms(seconds) == ms  # type: ignore[arg-type]


def test_legacy_a_close_the_platform_refuses_can_be_tried_again(legacy_sim: Sim) -> None:
    sim = legacy_sim
    index = sim.add()
    sim.start()
    connection = open_first()
    sim.fail("CloseHandle", 1, 5)
    with pytest.raises(tavro.TavroError) as caught:
        connection.close()
    assert caught.value.function == "TAVROCloseRd" and caught.value.winerror == 5
    assert connection.is_open and sim.pipe_open(index, READ_PIPE)
    connection.close()
    assert not connection.is_open
    assert not sim.pipe_open(index, READ_PIPE) and not sim.pipe_open(index, WRITE_PIPE)
