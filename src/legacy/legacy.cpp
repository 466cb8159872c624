// The legacy edition: 127 slots, numbering of attached modules only, no
// registry. Transfers, opens, closes, decoder and helpers are the shared
// ones; this file holds what differs: the tables, the count, one open
// attempt, what a read channel remembers, start-up and shut-down.
#include <string.h>

#include "close_channel.h"
#include "legacy_tables.h"

ChannelPair LegacyChannels[LEGACY_MAX_DEVICES];
uint32_t LegacyMembers[LEGACY_MAX_DEVICES];
uint32_t LegacyCount;
DetailRecord LegacyDetailBuffer;
char LegacyReadPaths[LEGACY_MAX_DEVICES][sizeof(DetailRecord::path)];

static const DWORD kPresentFlags = DIGCF_DEVICEINTERFACE | DIGCF_PRESENT;

HANDLE* channel_slot(uint32_t devNo, Direction dir) {
  if (devNo >= LEGACY_MAX_DEVICES) return nullptr;
  return dir == kWrite ? &LegacyChannels[devNo].hWrite : &LegacyChannels[devNo].hRead;
}

// Reads the path of present member m into the scratch record, from a set of
// its own: the path is taken fresh from the platform at every open.
static bool present_query(uint32_t m) {
  HDEVINFO set = SetupDiGetClassDevsA(&ModuleClass, nullptr, nullptr, kPresentFlags);
  if (set == INVALID_HANDLE_VALUE) return false;
  const bool found = interface_query(set, m, LegacyDetailBuffer);
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

// One snapshot for the whole count, so that a module coming or going during
// the count cannot shift the numbering under it. A member whose path cannot
// be read or held is passed over and the count goes on after it, so that it
// hides none of the modules after it; device number k then stands for the
// k-th member that could be read.
uint32_t refresh() {
  LegacyCount = 0;
  HDEVINFO set = SetupDiGetClassDevsA(&ModuleClass, nullptr, nullptr, kPresentFlags);
  if (set == INVALID_HANDLE_VALUE) return 0;
  for (DWORD m = 0; LegacyCount < LEGACY_MAX_DEVICES; ++m) {
    const Member got = read_member(set, m, LegacyDetailBuffer);
    if (got == Member::kEnd) break;
    if (got == Member::kUnusable) continue;
    LegacyMembers[LegacyCount++] = m;
  }
  SetupDiDestroyDeviceInfoList(set);
  return LegacyCount;
}

extern "C" uint32_t TAVRO_CALL TAVROGetDeviceCount(void) {
  TableLock lock;
  return refresh();
}

// Opens the pipe of the path staged in the scratch record into slot k. The
// pipes are exclusive: a channel left in the slot would leak and keep the
// module locked. If it cannot be closed, it stays and the open fails. A read
// channel remembers the path it is opened for.
static bool open_staged(uint32_t k, Direction dir) {
  HANDLE* slot = channel_slot(k, dir);
  if (!close_channel(slot)) return false;
  char path[sizeof LegacyDetailBuffer.path];
  memcpy(path, LegacyDetailBuffer.path, sizeof path);  // before the suffix goes on
  *slot = open_pipe(LegacyDetailBuffer, dir);
  if (*slot == INVALID_HANDLE_VALUE) return false;
  if (dir == kRead) memcpy(LegacyReadPaths[k], path, sizeof path);
  return true;
}

bool open_attempt(uint32_t k, Direction dir) {
  if (LegacyMembers[k] == LEGACY_DEVNO_NONE || !present_query(LegacyMembers[k]))
    return fail_with(ERROR_DEVICE_NOT_CONNECTED, false);
  return open_staged(k, dir);
}

bool remembers_module(uint32_t k) { return LegacyReadPaths[k][0] != '\0'; }

void forget_module(uint32_t k) { LegacyReadPaths[k][0] = '\0'; }

bool reopen_remembered(uint32_t k) {
  refresh();
  if (k >= LegacyCount || !present_query(LegacyMembers[k]) || strcmp(LegacyDetailBuffer.path, LegacyReadPaths[k]) != 0)
    return fail_with(ERROR_DEVICE_NOT_CONNECTED, false);
  return open_staged(k, kRead);
}

// The loader runs these one at a time, with no other thread in the library:
// they take no lock.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    for (uint32_t k = 0; k < LEGACY_MAX_DEVICES; ++k) {
      LegacyMembers[k] = LEGACY_DEVNO_NONE;
      LegacyChannels[k] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
      forget_module(k);
    }
    LegacyCount = 0;
  } else if (reason == DLL_PROCESS_DETACH) {
    for (uint32_t k = 0; k < LEGACY_MAX_DEVICES; ++k) {
      close_channel(&LegacyChannels[k].hWrite);
      close_channel(&LegacyChannels[k].hRead);
    }
  }
  return TRUE;
}
