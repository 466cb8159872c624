/* typical.c -- the usual sequence of calls on tavro_dll.dll: count the
 * attached modules, open both channels of the first one, send it bytes, read
 * what it sends back within a time-out, decode touches, close. Each failure
 * is shown with its reason: GetLastError() right after the call, and the
 * library's line of text for it.
 *
 * Build it with CMake (CMakeLists.txt beside this file), or with one line
 * from the distribution folder, for example with MinGW-w64:
 *   i686-w64-mingw32-gcc -I include examples/typical.c -L x86 -ltavro_dll -o typical.exe
 * and run it with tavro_dll.dll beside it.
 */
#include <windows.h>

#include <stdio.h>

#include "tavro_dll.h"

/* Placeholder for the first byte of a module command: the command codes are
 * the module's, not the library's (see the module's manual). */
#define EXAMPLE_COMMAND 0x00

/* Prints what failed and why. The reason must be taken right after the
 * failed call: any later call may change the thread's last error. */
static void report(const char* what, DWORD reason) {
  char text[256];
  TAVROGetErrorText(reason, text, (uint32_t)sizeof text);
  fprintf(stderr, "module 0: %s: %s\n", what, text);
}

int main(void) {
  const uint32_t devNo = 0;
  uint32_t count, colour, written = 0;
  uint8_t command[3];
  int i;

  /* Numbers the attached modules: device 0 is the first of them. */
  count = TAVROGetDeviceCount();
  printf("%u module(s) attached\n", count);
  if (count == 0) return 0;

  if (!TAVROOpenWr(devNo)) {
    report("cannot open its write channel", GetLastError());
    return 1;
  }

  /* A command carrying a 16-bit colour, high byte first. */
  colour = TAVROColorFromRGB(255, 128, 0);
  command[0] = EXAMPLE_COMMAND;
  command[1] = GetByteFromDword(colour, 1);
  command[2] = GetByteFromDword(colour, 0);
  if (!TAVROWrite(devNo, command, sizeof command, &written, 1000)) {
    DWORD reason = GetLastError();
    fprintf(stderr, "module 0: %u of %u bytes written\n", written, (unsigned)sizeof command);
    report("write failed", reason);
  }

  /* Replies and touch reports: each read returns within 50 ms, with 0 bytes
   * when nothing arrived. The read channel opens on the first read. */
  for (i = 0; i < 20; ++i) {
    uint8_t buffer[64];
    uint32_t received = 0;
    int32_t touched, x, y;
    if (!TAVRORead(devNo, buffer, sizeof buffer, &received, 50)) {
      report("read failed", GetLastError());
      break;
    }
    if (received > 0 && TAVRODecodeTouch(buffer, received, &touched, &x, &y)) {
      if (touched) {
        printf("touched at %d,%d\n", x, y);
      } else {
        printf("pen lifted\n");
      }
    }
  }

  TAVROCloseRd(devNo);
  TAVROCloseWr(devNo);
  return 0;
}
