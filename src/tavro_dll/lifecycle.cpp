// The tables of tavro_dll, their capacity, the version, and what happens
// when a process loads and unloads the library.
#include "close_channel.h"
#include "module.h"
#include "tables.h"
#include "wait_for_change.h"

ChannelPair ChannelTable[MAX_DEVICES];
RegistryRow RegistryTable[MAX_DEVICES];
uint32_t RegDevCount;
uint32_t DevNoMap[MAX_DEVICES];
DetailRecord DetailBuffer;
ReadModule ReadModules[MAX_DEVICES];

HANDLE* channel_slot(uint32_t devNo, Direction dir) {
  if (devNo >= MAX_DEVICES) return nullptr;
  return dir == kWrite ? &ChannelTable[devNo].hWrite : &ChannelTable[devNo].hRead;
}

extern "C" uint32_t TAVRO_CALL TAVROGetMaxDevices(void) { return MAX_DEVICES; }

extern "C" uint32_t TAVRO_CALL TAVROGetVersion(void) { return TAVRO_VERSION_NUMBER; }

// The loader runs these one at a time, with no other thread in the library:
// they take no lock.
static void attach() {
  for (uint32_t& entry : DevNoMap) entry = DEVNO_NONE;
  for (ChannelPair& c : ChannelTable) c = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
  for (RegistryRow& row : RegistryTable) row = {0, nullptr};
  for (ReadModule& m : ReadModules) m = {false, ID_NONE};
  RegDevCount = scan_registry(nullptr);
}

static void detach() {
  close_modules();
  close_queues();
  for (uint32_t d = 0; d < MAX_DEVICES; ++d) {
    close_channel(&ChannelTable[d].hWrite);
    close_channel(&ChannelTable[d].hRead);
  }
  free_paths();
  forget_wait_api();
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) attach();
  if (reason == DLL_PROCESS_DETACH) detach();
  return TRUE;
}
