/* typical.c -- the usual sequence of calls on tavro_dll.dll: count the
 * attached modules, open both channels of the first one, send it bytes, read
 * what it sends back within a time-out, decode touches, close.
 *
 * Build it with CMake (CMakeLists.txt beside this file), or with one line
 * from the distribution folder, for example with MinGW-w64:
 *   i686-w64-mingw32-gcc -I include examples/typical.c -L x86 -ltavro_dll -o typical.exe
 * and run it with tavro_dll.dll beside it.
 */
#include <stdio.h>

#include "tavro_dll.h"

/* Placeholder for the first byte of a module command: the command codes are
 * the module's, not the library's (see the module's manual). */
#define EXAMPLE_COMMAND 0x00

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
    fprintf(stderr, "module 0: cannot open its write channel (gone, or open elsewhere)\n");
    return 1;
  }

  /* A command carrying a 16-bit colour, high byte first. */
  colour = TAVROColorFromRGB(255, 128, 0);
  command[0] = EXAMPLE_COMMAND;
  command[1] = GetByteFromDword(colour, 1);
  command[2] = GetByteFromDword(colour, 0);
  if (!TAVROWrite(devNo, command, sizeof command, &written, 1000)) {
    fprintf(stderr, "module 0: write failed or timed out (%u of %u bytes)\n", written,
            (unsigned)sizeof command);
  }

  /* Replies and touch reports: each read returns within 50 ms, with 0 bytes
   * when nothing arrived. The read channel opens on the first read. */
  for (i = 0; i < 20; ++i) {
    uint8_t buffer[64];
    uint32_t received = 0;
    int32_t touched, x, y;
    if (!TAVRORead(devNo, buffer, sizeof buffer, &received, 50)) {
      fprintf(stderr, "module 0: read failed\n");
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
