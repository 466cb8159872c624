// Opening channels of tavro_dll, one attempt by device number and the opens
// by id, and what a read channel remembers of its module. The opens by
// device number are in open_channel.cpp and closing is in
// close_channel.cpp, both shared with the legacy edition.
#include <string.h>

#include "close_channel.h"
#include "tables.h"

// Stages the path of registry row r in DetailBuffer; false when the row has
// none. Scanned paths always fit with a pipe suffix; the check keeps a row
// filled by other means from running past the buffer.
static bool stage_path(uint32_t r) {
  if (r >= MAX_DEVICES || !RegistryTable[r].path) return false;
  const size_t n = strlen(RegistryTable[r].path);
  if (n + sizeof "\\PIPE01" > sizeof DetailBuffer.path) return false;
  memcpy(DetailBuffer.path, RegistryTable[r].path, n + 1);
  return true;
}

// Opens the pipe of registry row r, whose path is staged, into the slot of
// device number d. The pipes are exclusive, so a channel still in the slot is
// closed first: overwriting it would leak the handle and keep that module
// locked until the process ends. If the platform refuses to close it, it
// stays in the slot (a later close tries again) and the open fails. A read
// channel remembers the module it is opened for.
static bool open_into(uint32_t d, Direction dir, uint32_t r) {
  HANDLE* slot = channel_slot(d, dir);
  if (!close_channel(slot)) return false;
  *slot = open_pipe(DetailBuffer, dir);
  if (*slot == INVALID_HANDLE_VALUE) return false;
  if (dir == kRead) ReadModules[d] = {true, RegistryTable[r].id};
  return true;
}

// One attempt by device number, on the map of the last refresh.
bool open_attempt(uint32_t devNo, Direction dir) {
  const uint32_t r = DevNoMap[devNo];
  if (!stage_path(r)) return fail_with(ERROR_DEVICE_NOT_CONNECTED, false);
  return open_into(devNo, dir, r);
}

// One attempt by id. The channel goes where transfers and closes will look
// for it: the slot of the device number that the id's module has now, which
// a refresh inside the attempt determines. A module that is not attached has
// no such slot, and the attempt fails without trying to open anything.
static bool open_by_id(uint32_t id, Direction dir) {
  const uint32_t r = find_id(id);
  if (r == DEVNO_NONE) return fail_with(ERROR_NOT_FOUND, false);
  const uint32_t n = refresh();
  for (uint32_t d = 0; d < n; ++d) {
    if (DevNoMap[d] != r) continue;
    // The application opens this slot anew: what it remembered ends.
    if (dir == kRead) forget_module(d);
    // Staged after the refresh, which reads interface details into DetailBuffer.
    if (!stage_path(r)) return fail_with(ERROR_DEVICE_NOT_CONNECTED, false);
    return open_into(d, dir, r);
  }
  return fail_with(ERROR_DEVICE_NOT_CONNECTED, false);
}

bool remembers_module(uint32_t devNo) { return ReadModules[devNo].known; }

void forget_module(uint32_t devNo) { ReadModules[devNo] = {false, ID_NONE}; }

bool reopen_remembered(uint32_t devNo) {
  // A refresh that finds devNo given to another module must not leave that
  // numbering behind: the application has not seen it, and the next open's
  // first attempt, which uses the map of the last refresh, would reach that
  // other module. So a refused reopen puts the numbering back as it was.
  uint32_t before[MAX_DEVICES];
  memcpy(before, DevNoMap, sizeof before);
  refresh();
  const uint32_t r = DevNoMap[devNo];
  if (r >= MAX_DEVICES || RegistryTable[r].id != ReadModules[devNo].id || !stage_path(r)) {
    memcpy(DevNoMap, before, sizeof before);
    return fail_with(ERROR_DEVICE_NOT_CONNECTED, false);
  }
  return open_into(devNo, kRead, r);
}

static int open_id(uint32_t id, Direction dir) {
  TableLock lock;
  if (open_by_id(id, dir)) return 1;
  refresh();
  if (open_by_id(id, dir)) return 1;
  return id == ID_NONE ? fail_with(ERROR_INVALID_PARAMETER, 0) : 0;
}

extern "C" int TAVRO_CALL TAVROOpenByIdWr(uint32_t id) { return open_id(id, kWrite); }
extern "C" int TAVRO_CALL TAVROOpenByIdRd(uint32_t id) { return open_id(id, kRead); }
