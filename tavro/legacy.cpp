// The legacy edition: 127 slots, numbering of attached modules only, no
// registry. Transfers, close, decoder and helpers are the shared ones; this
// file holds what differs: the tables, the count, the opens, start-up and
// shut-down.
#include "close.h"
#include "legacy_tables.h"

LegacyChannel LegacyChannels[LEGACY_MAX_DEVICES];
uint32_t LegacyMap[LEGACY_MAX_DEVICES];
uint32_t LegacyCount;
DetailRecord LegacyDetailBuffer;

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
// the count cannot shift the numbering under it.
extern "C" uint32_t TAVRO_CALL TAVROGetDeviceCount(void) {
  LegacyCount = 0;
  HDEVINFO set = SetupDiGetClassDevsA(&ModuleClass, nullptr, nullptr, kPresentFlags);
  if (set == INVALID_HANDLE_VALUE) return 0;
  for (uint32_t m = 0; m < LEGACY_MAX_DEVICES; ++m) {
    if (!interface_query(set, m, LegacyDetailBuffer)) break;
    LegacyMap[m] = m;
    ++LegacyCount;
  }
  SetupDiDestroyDeviceInfoList(set);
  return LegacyCount;
}

static BOOL open_channel(uint32_t k, Direction dir) {
  if (LegacyMap[k] == LEGACY_DEVNO_NONE) return FALSE;
  if (!present_query(LegacyMap[k])) return FALSE;
  HANDLE* slot = channel_slot(k, dir);
  // The pipes are exclusive: a channel left in the slot would leak and keep
  // the module locked. If it cannot be closed, it stays and the open fails.
  if (!close_channel(slot)) return FALSE;
  *slot = open_pipe(LegacyDetailBuffer, dir);
  return *slot != INVALID_HANDLE_VALUE;
}

static int open_with_retry(uint32_t k, Direction dir) {
  if (k >= LEGACY_MAX_DEVICES) return 0;
  if (open_channel(k, dir)) return 1;
  TAVROGetDeviceCount();
  return open_channel(k, dir) ? 1 : 0;
}

extern "C" int TAVRO_CALL TAVROOpenWr(uint32_t devNo) { return open_with_retry(devNo, kWrite); }
extern "C" int TAVRO_CALL TAVROOpenRd(uint32_t devNo) { return open_with_retry(devNo, kRead); }

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    for (uint32_t k = 0; k < LEGACY_MAX_DEVICES; ++k) {
      LegacyMap[k] = LEGACY_DEVNO_NONE;
      LegacyChannels[k] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
    }
    LegacyCount = 0;
  } else if (reason == DLL_PROCESS_DETACH) {
    for (uint32_t k = 0; k < LEGACY_MAX_DEVICES; ++k) {
      TAVROCloseWr(k);
      TAVROCloseRd(k);
    }
  }
  return TRUE;
}
