/* threads.c -- a reader thread and a writer thread on one module.
 *
 * A read on one thread and a write on another may run at the same time on
 * one module: they use its two channels. Here the main thread opens both
 * channels of device 0, a writer thread sends commands, and a reader thread
 * reads what the module sends (replies and touch reports) with short
 * time-outs until it is told to stop. Each thread only transfers; the opens
 * and closes happen on the main thread, before the threads start and after
 * they have ended, so no channel is closed under a transfer.
 *
 *   threads [COMMANDS]     COMMANDS: how many 3-byte commands to send (20)
 */
#include <stdio.h>
#include <stdlib.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "tavro_dll.h"

static const uint32_t kDevNo = 0;

struct writer {
  unsigned commands;
  unsigned sent; /* bytes */
  int failed;
};

struct reader {
  volatile LONG stop;
  unsigned received; /* bytes */
  unsigned touches;
  int failed;
};

static DWORD WINAPI write_commands(void* arg) {
  struct writer* w = (struct writer*)arg;
  unsigned i;
  for (i = 0; i < w->commands; ++i) {
    /* Stands for a module command carrying a colour. */
    uint32_t colour = TAVROColorFromRGB((uint8_t)(i * 12), 128, 0), written = 0;
    uint8_t command[3];
    command[0] = 0x00;
    command[1] = GetByteFromDword(colour, 1);
    command[2] = GetByteFromDword(colour, 0);
    if (!TAVROWrite(kDevNo, command, sizeof command, &written, 1000)) {
      w->failed = 1;
      break;
    }
    w->sent += written;
    Sleep(20);
  }
  return 0;
}

static DWORD WINAPI read_replies(void* arg) {
  struct reader* r = (struct reader*)arg;
  while (!InterlockedCompareExchange(&r->stop, 0, 0)) {
    uint8_t buffer[64];
    uint32_t received = 0;
    int32_t touched, x, y;
    /* Returns within 100 ms, with 0 bytes when nothing came. */
    if (!TAVRORead(kDevNo, buffer, sizeof buffer, &received, 100)) {
      r->failed = 1;
      break;
    }
    r->received += received;
    if (received > 0 && TAVRODecodeTouch(buffer, received, &touched, &x, &y) && touched) ++r->touches;
  }
  return 0;
}

int main(int argc, char** argv) {
  struct writer w = {20, 0, 0};
  struct reader r = {0, 0, 0, 0};
  HANDLE threads[2];
  uint32_t count = TAVROGetDeviceCount();

  if (argc > 1) w.commands = (unsigned)strtoul(argv[1], NULL, 10);
  printf("%u module(s) attached\n", count);
  if (count == 0) {
    printf("no module attached\n");
    return 0;
  }
  if (!TAVROOpenWr(kDevNo) || !TAVROOpenRd(kDevNo)) {
    fprintf(stderr, "device 0: cannot open its channels (error %lu)\n", GetLastError());
    TAVROCloseWr(kDevNo);
    return 1;
  }

  threads[0] = CreateThread(NULL, 0, read_replies, &r, 0, NULL);
  threads[1] = CreateThread(NULL, 0, write_commands, &w, 0, NULL);
  if (!threads[0] || !threads[1]) {
    fprintf(stderr, "cannot start the threads\n");
    return 1;
  }
  /* The writer ends by itself; the reader reads the last replies a little
   * longer, then is told to stop. */
  WaitForSingleObject(threads[1], INFINITE);
  Sleep(500);
  InterlockedExchange(&r.stop, 1);
  WaitForSingleObject(threads[0], INFINITE);
  CloseHandle(threads[0]);
  CloseHandle(threads[1]);

  TAVROCloseRd(kDevNo);
  TAVROCloseWr(kDevNo);
  printf("wrote %u bytes, read %u bytes, %u touch report(s)\n", w.sent, r.received, r.touches);
  if (w.failed) printf("a write failed\n");
  if (r.failed) printf("a read failed\n");
  return w.failed || r.failed;
}
