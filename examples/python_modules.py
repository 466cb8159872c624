"""List the display modules, then drive the first attached one: a command
with a colour, its reply, and a second of touch events.

    python python_modules.py

Needs the tavro package (pip install tavro-VERSION-py3-none-win_amd64.whl,
or the win32 wheel for a 32-bit Python).
"""

import sys

import tavro


def main() -> int:
    registered = tavro.list_modules(registered=True)
    for module in registered:
        where = "device %d" % module.device_number if module.attached else "not attached"
        print("registry %d  id %08X  %s" % (module.registry_number, module.id, where))
    attached = [module for module in registered if module.attached]
    if not attached:
        print("no module attached")
        return 0

    orange = tavro.color(255, 128, 0)
    command = bytes([0x01, orange >> 8, orange & 0xFF])  # the module's command bytes
    try:
        with attached[0].open() as connection:  # by id, whatever its device number
            connection.write(command, timeout=1.0)
            print("sent", command.hex(" "))
            reply = connection.read(64, timeout=0.05)
            print("reply", reply.hex(" ") if reply else "(nothing within 50 ms)")
            for touch in connection.touches(duration=1.0):
                print("touched at %d,%d" % (touch.x, touch.y) if touch.touched else "pen lifted")
    except tavro.NotConnectedError as e:
        print("the module has gone:", e, file=sys.stderr)
        return 1
    except tavro.TavroError as e:
        print("failed:", e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
