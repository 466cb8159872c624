/* legacy.c -- the legacy edition, tavro.dll: count the attached modules and
 * report touches on the first one for about a second. New programs use
 * tavro_dll.dll (typical.c), which offers all of these calls and more.
 *
 * Build: the CMake project beside this file builds it when the package holds
 * tavro.dll, or with one line, for example
 *   i686-w64-mingw32-gcc -I include examples/legacy.c -L x86 -ltavro -o legacy.exe
 */
#include <stdio.h>

#include "tavro.h"

int main(void) {
  uint32_t count = TAVROGetDeviceCount();
  int i;

  printf("%u module(s) attached\n", count);
  if (count == 0) return 0;

  /* The read channel of device 0 opens on the first read. */
  for (i = 0; i < 20; ++i) {
    uint8_t buffer[64];
    uint32_t received = 0;
    int32_t touched, x, y;
    if (!TAVRORead(0, buffer, sizeof buffer, &received, 50)) {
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
  TAVROCloseRd(0);
  return 0;
}
