// Numbering of attached modules: the present map (DevNoMap) and the
// translations between device numbers, registry numbers and ids.
#include <string.h>

#include "tables.h"

static const DWORD kPresentFlags = DIGCF_DEVICEINTERFACE | DIGCF_PROFILE | DIGCF_PRESENT;

// All device numbers come from one set of present interfaces: a module
// plugged in or out meanwhile cannot shift the members under the loop and so
// be numbered twice or skipped, and the platform enumerates its devices once
// per refresh instead of once per number.
//
// No attached module the library can hold is left out: one the registry
// does not know yet (installed after the last scan) gets a new registry row,
// and one it cannot hold (a path too long, a detail the platform will not
// give) is passed over, and the numbering goes on after it. Device number d
// is the d-th attached module the library holds.
uint32_t refresh() {
  uint32_t d = 0;
  HDEVINFO set = SetupDiGetClassDevsA(&ModuleClass, nullptr, nullptr, kPresentFlags);
  if (set != INVALID_HANDLE_VALUE) {
    for (DWORD m = 0; d < MAX_DEVICES; ++m) {
      const Member got = read_member(set, m, DetailBuffer);
      if (got == Member::kEnd) break;
      if (got == Member::kUnusable) continue;
      uint32_t r = registry_row(DetailBuffer.path);
      if (r >= MAX_DEVICES) r = register_path(DetailBuffer.path);
      if (r >= MAX_DEVICES) continue;  // the registry is full, or no copy of the path could be had
      DevNoMap[d++] = r;
    }
    SetupDiDestroyDeviceInfoList(set);
  }
  for (uint32_t e = d; e < MAX_DEVICES; ++e) DevNoMap[e] = DEVNO_NONE;
  return d;
}

extern "C" uint32_t TAVRO_CALL TAVROGetDeviceCount(void) {
  TableLock lock;
  return refresh();
}

extern "C" uint32_t TAVRO_CALL TAVROGetDeviceList(uint32_t* ids, uint32_t* regDevNos, uint32_t capacity) {
  TableLock lock;
  // One refresh for the whole list: entries taken from one numbering cannot
  // name a module twice or miss one, whatever comes and goes meanwhile.
  const uint32_t n = refresh();
  for (uint32_t d = 0; d < n && d < capacity; ++d) {
    const uint32_t r = DevNoMap[d];
    if (ids) ids[d] = RegistryTable[r].id;
    if (regDevNos) regDevNos[d] = r;
  }
  return n;
}

extern "C" uint32_t TAVRO_CALL TAVRODevNoToId(uint32_t devNo) {
  if (devNo >= MAX_DEVICES) return fail_with(ERROR_INVALID_PARAMETER, ID_NONE);
  TableLock lock;
  refresh();
  const uint32_t r = DevNoMap[devNo];
  return r < MAX_DEVICES ? RegistryTable[r].id : fail_with(ERROR_DEVICE_NOT_CONNECTED, ID_NONE);
}

extern "C" uint32_t TAVRO_CALL TAVRODevNoToRegDevNo(uint32_t devNo) {
  if (devNo >= MAX_DEVICES) return fail_with(ERROR_INVALID_PARAMETER, DEVNO_NONE);
  TableLock lock;
  refresh();
  const uint32_t r = DevNoMap[devNo];
  return r < MAX_DEVICES ? r : fail_with(ERROR_DEVICE_NOT_CONNECTED, DEVNO_NONE);
}

extern "C" uint32_t TAVRO_CALL TAVROIdToDevNo(uint32_t id) {
  if (id == ID_NONE) return fail_with(ERROR_INVALID_PARAMETER, DEVNO_NONE);
  TableLock lock;
  refresh();
  for (uint32_t d = 0; d < MAX_DEVICES; ++d) {
    const uint32_t r = DevNoMap[d];
    if (r < MAX_DEVICES && RegistryTable[r].id == id) return d;
  }
  // Known but not attached, or not known at all.
  return fail_with(find_id(id) != DEVNO_NONE ? ERROR_DEVICE_NOT_CONNECTED : ERROR_NOT_FOUND, DEVNO_NONE);
}

extern "C" uint32_t TAVRO_CALL TAVRORegDevNoToDevNo(uint32_t regDevNo) {
  TableLock lock;
  if (regDevNo >= RegDevCount) return fail_with(ERROR_INVALID_PARAMETER, DEVNO_NONE);
  const uint32_t n = refresh();
  for (uint32_t d = 0; d < n; ++d)
    if (DevNoMap[d] == regDevNo) return d;
  return fail_with(ERROR_DEVICE_NOT_CONNECTED, DEVNO_NONE);
}
