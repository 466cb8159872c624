// The registry: every module interface registered on the machine, with its
// path and id, in RegistryTable.
#include <string.h>
#include <zlib.h>

#include "tables.h"

// Ids are zlib's crc32 seeded with this value, so they are stable across
// loads and machines.
static const uLong kIdSeed = 0x11111111;

uint32_t path_id(const char* path, size_t n) {
  return static_cast<uint32_t>(crc32(kIdSeed, reinterpret_cast<const Bytef*>(path), static_cast<uInt>(n)));
}

uint32_t scan_registry(char** retired) {
  HDEVINFO set = SetupDiGetClassDevsA(&ModuleClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PROFILE);
  if (set == INVALID_HANDLE_VALUE) return 0;
  // An interface the library cannot hold (a path over 259 characters, a
  // detail the platform will not give) is passed over, so that it hides none
  // of those after it.
  uint32_t r = 0;
  for (DWORD m = 0; r < MAX_DEVICES; ++m) {
    const Member got = read_member(set, m, DetailBuffer);
    if (got == Member::kEnd) break;
    if (got == Member::kUnusable) continue;
    const size_t n = strlen(DetailBuffer.path);
    char* copy = static_cast<char*>(heap_alloc(n + 1));
    if (!copy) break;  // the row keeps what it had
    memcpy(copy, DetailBuffer.path, n + 1);
    RegistryRow& row = RegistryTable[r];
    if (retired) {
      retired[r] = row.path;
    } else {
      heap_free(row.path);
    }
    row.path = copy;
    row.id = path_id(copy, n);
    ++r;
  }
  SetupDiDestroyDeviceInfoList(set);
  return r;
}

void free_paths() {
  for (RegistryRow& row : RegistryTable) {
    heap_free(row.path);
    row.path = nullptr;
  }
}

uint32_t register_path(const char* path) {
  if (RegDevCount >= MAX_DEVICES) return DEVNO_NONE;
  const size_t n = strlen(path);
  char* copy = static_cast<char*>(heap_alloc(n + 1));
  if (!copy) return DEVNO_NONE;
  memcpy(copy, path, n + 1);
  RegistryRow& row = RegistryTable[RegDevCount];
  heap_free(row.path);
  row.path = copy;
  row.id = path_id(copy, n);
  return RegDevCount++;
}

uint32_t registry_row(const char* path) {
  // The stored ids let most rows be passed over without reading their paths.
  const uint32_t id = path_id(path, strlen(path));
  for (uint32_t r = 0; r < RegDevCount && r < MAX_DEVICES; ++r) {
    const RegistryRow& row = RegistryTable[r];
    if (row.id == id && row.path && strcmp(row.path, path) == 0) return r;
  }
  return DEVNO_NONE;
}

// The rescan moves modules to other rows, but the device numbers of the last
// refresh still hold the old rows: each is moved to the new row of its
// module, or unmapped when the module has left the registry, so that no
// number reaches another module before the next refresh.
extern "C" uint32_t TAVRO_CALL TAVROGetRegDevCount(void) {
  TableLock lock;
  char* retired[MAX_DEVICES] = {};
  RegDevCount = scan_registry(retired);
  for (uint32_t& r : DevNoMap) {
    if (r >= MAX_DEVICES) continue;
    const char* path = retired[r] ? retired[r] : RegistryTable[r].path;
    r = path ? registry_row(path) : DEVNO_NONE;
  }
  for (char* old : retired) heap_free(old);
  return RegDevCount;
}

extern "C" uint32_t TAVRO_CALL TAVRORegDevNoToId(uint32_t regDevNo) {
  TableLock lock;
  return regDevNo < RegDevCount ? RegistryTable[regDevNo].id : fail_with(ERROR_INVALID_PARAMETER, ID_NONE);
}

uint32_t find_id(uint32_t id) {
  if (id == ID_NONE) return DEVNO_NONE;
  for (uint32_t r = 0; r < MAX_DEVICES; ++r)
    if (RegistryTable[r].id == id) return r;
  return DEVNO_NONE;
}

extern "C" uint32_t TAVRO_CALL TAVROIdToRegDevNo(uint32_t id) {
  if (id == ID_NONE) return fail_with(ERROR_INVALID_PARAMETER, DEVNO_NONE);
  TableLock lock;
  const uint32_t r = find_id(id);
  return r != DEVNO_NONE ? r : fail_with(ERROR_NOT_FOUND, DEVNO_NONE);
}

extern "C" uint32_t TAVRO_CALL TAVROGetPath(uint32_t id, char* buffer, uint32_t size) {
  if (id == ID_NONE) return fail_with(ERROR_INVALID_PARAMETER, 0u);
  TableLock lock;
  const uint32_t r = find_id(id);
  if (r == DEVNO_NONE || !RegistryTable[r].path) return fail_with(ERROR_NOT_FOUND, 0u);
  const size_t n = strlen(RegistryTable[r].path) + 1;
  if (buffer && size >= n) memcpy(buffer, RegistryTable[r].path, n);
  return static_cast<uint32_t>(n);
}
