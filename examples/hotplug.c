/* hotplug.c -- notice modules plugged in and out, and keep talking to one.
 *
 * Two ways to hear of modules coming and going, one per form of the program:
 *   - a window: Windows tells a window about arriving and leaving device
 *     interfaces of a class it registered for (RegisterDeviceNotification,
 *     WM_DEVICECHANGE with DBT_DEVICEARRIVAL and DBT_DEVICEREMOVECOMPLETE);
 *   - --wait, no window: the library's TAVROWaitForChange sleeps until the
 *     attached modules differ from the list the program has, woken by the
 *     system's notifications, and looks again once a second for a system
 *     that sends none.
 * Either way, on a change it takes a new list (TAVROGetDeviceList) and finds
 * the module it wants there by its id.
 *
 * While the module it wants is attached, the program keeps a write channel
 * open to it and sends it a command every half second; when the module goes,
 * it closes the channel; when the module comes back, under whatever device
 * number, it opens it again by id.
 *
 *   hotplug [--wait] [SECONDS [ID]]   SECONDS: how long to run (30). ID in hex
 *                                     (as tavro-cli list shows it); without
 *                                     it, the first module it sees.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <dbt.h>

#include "tavro_dll.h"

static uint32_t wanted;            /* the id of the module to talk to; 0 until known */
static uint32_t slot = DEVNO_NONE; /* where its write channel is, when open */
static uint32_t listed[MAX_DEVICES], listedCount = MAX_DEVICES + 1;
static unsigned sent;

static int in_list(const uint32_t* ids, uint32_t n, uint32_t id) {
  uint32_t i;
  for (i = 0; i < n; ++i)
    if (ids[i] == id) return 1;
  return 0;
}

/* A new list of the attached modules: says what changed, and opens or closes
 * the channel to the wanted module. */
static void look(void) {
  static uint32_t ids[MAX_DEVICES];
  const uint32_t n = TAVROGetDeviceList(ids, NULL, MAX_DEVICES);
  uint32_t d;

  if (n != listedCount || memcmp(ids, listed, n * sizeof ids[0]) != 0) {
    for (d = 0; d < n; ++d)
      if (listedCount > MAX_DEVICES || !in_list(listed, listedCount, ids[d]))
        printf("module %08X plugged in: device %u\n", ids[d], d);
    if (listedCount <= MAX_DEVICES)
      for (d = 0; d < listedCount; ++d)
        if (!in_list(ids, n, listed[d])) printf("module %08X unplugged\n", listed[d]);
    printf("%u module(s) attached\n", n);
    memcpy(listed, ids, n * sizeof ids[0]);
    listedCount = n;
  }

  if (wanted == 0 && n > 0) {
    wanted = ids[0];
    printf("talking to module %08X\n", wanted);
  }
  if (slot != DEVNO_NONE && !in_list(ids, n, wanted)) {
    TAVROCloseWr(slot);
    slot = DEVNO_NONE;
  }
  if (slot == DEVNO_NONE && wanted != 0 && in_list(ids, n, wanted)) {
    if (TAVROOpenByIdWr(wanted)) {
      slot = TAVROIdToDevNo(wanted);
      printf("module %08X opened as device %u\n", wanted, slot);
    } else {
      printf("module %08X: cannot open it (error %lu)\n", wanted, GetLastError());
    }
  }
  fflush(stdout);
}

static void talk(void) {
  static const uint8_t command[] = {0x00}; /* stands for a module command */
  if (slot == DEVNO_NONE) return;
  if (TAVROWrite(slot, command, sizeof command, NULL, 1000)) {
    ++sent;
    return;
  }
  /* Gone before the list said so: close now, open again when it is back. */
  printf("module %08X: write failed (error %lu)\n", wanted, GetLastError());
  fflush(stdout);
  TAVROCloseWr(slot);
  slot = DEVNO_NONE;
}

static LRESULT CALLBACK on_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DEVICECHANGE && (wparam == DBT_DEVICEARRIVAL || wparam == DBT_DEVICEREMOVECOMPLETE)) {
    const DEV_BROADCAST_HDR* header = (const DEV_BROADCAST_HDR*)lparam;
    if (header && header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) look();
    return TRUE;
  }
  return DefWindowProcA(window, message, wparam, lparam);
}

/* The window form: a message-only window registered for the modules' class
 * hears of every change; its timer talks to the module. */
static int run_with_window(DWORD end) {
  DEV_BROADCAST_DEVICEINTERFACE_A filter;
  HDEVNOTIFY notify;
  WNDCLASSA wc;
  HWND window;
  MSG msg;

  memset(&wc, 0, sizeof wc);
  wc.lpfnWndProc = on_message;
  wc.hInstance = GetModuleHandleA(NULL);
  wc.lpszClassName = "tavro-hotplug";
  RegisterClassA(&wc);
  window = CreateWindowA(wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, wc.hInstance, NULL);
  if (!window) {
    fprintf(stderr, "cannot make a window (error %lu)\n", GetLastError());
    return 1;
  }
  memset(&filter, 0, sizeof filter);
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = TAVRO_INTERFACE_CLASS;
  notify = RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  if (!notify) {
    fprintf(stderr, "no device notifications (error %lu): run with --wait\n", GetLastError());
    DestroyWindow(window);
    return 1;
  }
  printf("hearing of modules through WM_DEVICECHANGE\n");
  look();
  SetTimer(window, 1, 500, NULL);
  while ((LONG)(end - GetTickCount()) > 0 && GetMessageA(&msg, NULL, 0, 0) > 0) {
    if (msg.message == WM_TIMER) talk();
    DispatchMessageA(&msg);
  }
  KillTimer(window, 1);
  UnregisterDeviceNotification(notify);
  DestroyWindow(window);
  return 0;
}

/* The --wait form: no window. Each wait ends on a change, or after half a
 * second, when it is time to talk. */
static int run_with_wait(DWORD end) {
  printf("hearing of modules through TAVROWaitForChange\n");
  look();
  while ((LONG)(end - GetTickCount()) > 0) {
    if (TAVROWaitForChange(listed, listedCount, NULL, 500)) {
      look();
    } else if (GetLastError() == ERROR_TIMEOUT) {
      talk();
    } else {
      fprintf(stderr, "the wait failed (error %lu)\n", GetLastError());
      return 1;
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  const int use_wait = argc > 1 && strcmp(argv[1], "--wait") == 0;
  const int first = use_wait ? 2 : 1;
  const unsigned seconds = argc > first ? (unsigned)strtoul(argv[first], NULL, 10) : 30;
  const DWORD end = GetTickCount() + seconds * 1000u;
  int status;

  if (argc > first + 1) wanted = (uint32_t)strtoul(argv[first + 1], NULL, 16);
  status = use_wait ? run_with_wait(end) : run_with_window(end);
  if (slot != DEVNO_NONE) TAVROCloseWr(slot);
  printf("sent %u command(s) to module %08X\n", sent, wanted);
  return status;
}
