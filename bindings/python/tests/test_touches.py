"""touches() and TouchStream: every report and pen lift, in order, as the
library's stream decoder gives them, wherever the reads cut the bytes.

The library's rule: once both an x and a y group have completed, every
group that completes is a report, so a second report's x group gives an
event with its new x and the y before; a lift gives the last report's
position."""

import threading
from typing import List

import pytest

import tavro
from conftest import Sim, open_first

T, L = True, False


def report(x: int, y: int) -> bytes:
    return bytes([0x81, x & 0x7F, x >> 7, 0x82, y & 0x7F, y >> 7])


LIFT = b"\x83"

BURST = b"".join(report(100 + i, 200 + i) for i in range(11))  # 66 bytes

# What the module sends (all queued before the first read), and the events.
CASES = {
    "three queued reports": (report(1, 2) + report(3, 4) + report(5, 6),
                             [(T, 1, 2), (T, 3, 2), (T, 3, 4), (T, 5, 4), (T, 5, 6)]),
    "a tap in one packet": (report(261, 400) + LIFT, [(T, 261, 400), (L, 261, 400)]),
    "a lift without a report": (LIFT, [(L, None, None)]),
    "a lift after a lone x group": (report(7, 8) + LIFT + b"\x81\x09\x00" + LIFT,
                                    [(T, 7, 8), (L, 7, 8), (L, None, None)]),
    # The default read of 64 bytes cuts the eleventh report between its
    # groups: no event may come of the cut.
    "an 11-report burst": (BURST, [(T, 100, 200)] + [e for i in range(1, 11)
                                                     for e in ((T, 100 + i, 199 + i), (T, 100 + i, 200 + i))]),
    "bytes that are no report": (b"\x10\x20\x05", []),
}


@pytest.mark.parametrize("case", CASES)
def test_touches_yields_every_event_in_order(dll_sim: Sim, case: str) -> None:
    sent, expected = CASES[case]
    dll_sim.add()
    dll_sim.start()
    with open_first() as connection:
        dll_sim.send(0, sent)
        events = list(connection.touches(duration=0.15))
    assert events == [tavro.Touch(*e) for e in expected]


def test_a_report_split_across_two_reads_is_not_lost(dll_sim: Sim) -> None:
    dll_sim.add()
    dll_sim.start()
    seen: List[bytes] = []
    with open_first() as connection:
        dll_sim.send(0, report(10, 20)[:4])
        touches = connection.touches(size=64, on_bytes=seen.append)
        threading.Timer(0.1, lambda: dll_sim.send(0, report(10, 20)[4:] + LIFT)).start()
        assert next(touches) == tavro.Touch(True, 10, 20)
        assert next(touches) == tavro.Touch(False, 10, 20)
        touches.close()
    # The caller has every byte read, replies among reports included.
    assert b"".join(seen) == report(10, 20) + LIFT


@pytest.mark.parametrize("size", [1, 5, 6, 7, 64])
def test_any_read_size_gives_the_same_events(dll_sim: Sim, size: int) -> None:
    data = report(1, 2) + b"\x10" + report(300, 16000) + LIFT + report(9, 9)
    dll_sim.add()
    dll_sim.start()
    with open_first() as connection:
        dll_sim.send(0, data)
        events = list(connection.touches(duration=0.2, size=size))
    assert events == tavro.TouchStream().feed(data)
    assert events[-3:] == [(T, 300, 16000), (L, 300, 16000), (T, 9, 9)]
    # Every coordinate is one the panel sent, never the low byte of a cut group.
    assert {e.x for e in events} <= {1, 300, 9} and {e.y for e in events} <= {2, 16000, 9}


def test_a_stream_fed_in_any_pieces(dll_sim: Sim) -> None:
    data = report(5, 6) * 3 + LIFT + report(16383, 0)
    whole = tavro.TouchStream().feed(data)
    assert whole == [(T, 5, 6)] * 5 + [(L, 5, 6), (T, 16383, 0)]
    for cut in range(len(data) + 1):
        stream = tavro.TouchStream()
        assert stream.feed(data[:cut]) + stream.feed(memoryview(data)[cut:]) == whole, cut
    # More events than the decoder's buffer holds at once.
    many = tavro.TouchStream().feed(report(1, 1) * 100)
    assert many == [(T, 1, 1)] * 199


def test_the_legacy_edition_has_no_stream_decoder(legacy_sim: Sim) -> None:
    with pytest.raises(TypeError, match="legacy"):
        tavro.TouchStream()
