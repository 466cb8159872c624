"""Runs a Python script the way a user would, against simulated modules.

    drive_sim.py SIM_LIBRARY SCRIPT

A machine with three registered modules (the second not attached); the
first has a touch report waiting to be read, and once that is read it sends
a stroke (a touch at 16,32, then a pen lift). The package, from wherever this
interpreter finds it, is pointed at SIM_LIBRARY through load_library(); then
SCRIPT runs as __main__. Last, what the host wrote to each module.
"""

import runpy
import sys
import threading
import time

from simctl import Sim

REPORT = b"\x81\x05\x02\x82\x10\x03"
STROKE = (b"\x81\x10\x00\x82\x20\x00", b"\x83")


def main() -> int:
    sim_path, script = sys.argv[1], sys.argv[2]
    sim = Sim(__import__("pathlib").Path(sim_path))
    sim.reset()
    for present in (True, False, True):
        sim.add(present)
    sim.start()
    sim.send(0, REPORT)

    done = threading.Event()

    def stroke() -> None:
        deadline = time.monotonic() + 10
        while sim.queued(0) and time.monotonic() < deadline and not done.is_set():
            time.sleep(0.002)
        for chunk in STROKE:
            if done.wait(0.1):
                return
            sim.send(0, chunk)

    module = threading.Thread(target=stroke)
    module.start()

    import tavro

    print("tavro from", tavro.__file__, file=sys.stderr)
    tavro.load_library(sim_path)
    sys.argv = [script]
    status = 0
    try:
        runpy.run_path(script, run_name="__main__")
    except SystemExit as e:
        status = e.code if isinstance(e.code, int) else 1
    finally:
        done.set()
        module.join()
    sys.stdout.flush()
    for index in range(3):
        print("received %d: %s" % (index, sim.received(index).hex(" ")), file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
