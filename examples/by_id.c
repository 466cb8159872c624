/* by_id.c -- one module named by its id while other modules come and go.
 *
 * Device numbers count the attached modules in the platform's order, so they
 * shift when a module before yours is plugged in or out: device 1 may be
 * another module a moment later. The id (TAVRODevNoToId, TAVROIdToDevNo)
 * names one module for good. This program remembers the id of the module it
 * talks to, opens it by id, and writes to it twice a second; each time, it
 * asks which device number the module has now and says when it changed.
 *
 *   by_id [ID [SECONDS]]   ID in hex (as tavro-cli list shows it); without
 *                          it, the module that is device 0 now. SECONDS: 10.
 *
 * The channel stays in the slot of the device number the module had when it
 * was opened (TAVROWrite and TAVROCloseWr address it there), even after that
 * number has come to name another module; so the program keeps that slot
 * number for its channel and the id for finding the module again.
 */
#include <stdio.h>
#include <stdlib.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "tavro_dll.h"

int main(int argc, char** argv) {
  uint32_t id, slot = DEVNO_NONE, shown = DEVNO_NONE - 1, count, sent = 0;
  unsigned seconds = argc > 2 ? (unsigned)strtoul(argv[2], NULL, 10) : 10;
  DWORD end;

  count = TAVROGetDeviceCount();
  printf("%u module(s) attached\n", count);
  if (argc > 1) {
    id = (uint32_t)strtoul(argv[1], NULL, 16);
  } else if (count > 0) {
    id = TAVRODevNoToId(0);
  } else {
    printf("no module attached\n");
    return 0;
  }
  printf("talking to module %08X for %u s\n", id, seconds);
  fflush(stdout);

  end = GetTickCount() + seconds * 1000u;
  while ((LONG)(end - GetTickCount()) > 0) {
    /* A refresh: which device number stands for the module now. */
    const uint32_t devNo = TAVROIdToDevNo(id);
    if (devNo != shown) {
      if (devNo == DEVNO_NONE)
        printf("module %08X is not attached\n", id);
      else
        printf("module %08X is device %u\n", id, devNo);
      fflush(stdout);
      shown = devNo;
    }
    if (slot == DEVNO_NONE && devNo != DEVNO_NONE && TAVROOpenByIdWr(id)) {
      /* The open put the channel into the slot of the module's number now. */
      slot = TAVROIdToDevNo(id);
    }
    if (slot != DEVNO_NONE) {
      static const uint8_t ping[] = {0x00}; /* stands for a module command */
      if (TAVROWrite(slot, ping, sizeof ping, NULL, 1000)) {
        ++sent;
      } else {
        /* Unplugged (or gone another way): close, find it by id again later. */
        printf("module %08X: write failed (error %lu); closing\n", id, GetLastError());
        fflush(stdout);
        TAVROCloseWr(slot);
        slot = DEVNO_NONE;
      }
    }
    Sleep(500);
  }
  if (slot != DEVNO_NONE) TAVROCloseWr(slot);
  printf("sent %u command(s) to module %08X\n", sent, id);
  return 0;
}
