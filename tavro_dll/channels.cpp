// Opening channels of tavro_dll, by device number or by id. Closing is in
// close.cpp, shared with the legacy edition.
#include <string.h>

#include "close.h"
#include "tables.h"

// Stages the path of registry row r in DetailBuffer; false when the row has
// none. Scanned paths always fit with a pipe suffix; the check keeps a row
// filled by other means from running past the buffer.
static bool stage_path(uint32_t r) {
  if (r >= MAX_DEVICES || !DevTable[r].path) return false;
  const size_t n = strlen(DevTable[r].path);
  if (n + sizeof "\\PIPE01" > sizeof DetailBuffer.path) return false;
  memcpy(DetailBuffer.path, DevTable[r].path, n + 1);
  return true;
}

// Opens the pipe of the staged path into *slot. The pipes are exclusive, so a
// channel still in the slot is closed first: overwriting it would leak the
// handle and keep that module locked until the process ends. If the platform
// refuses to close it, it stays in the slot (a later close tries again) and
// the open fails.
static bool open_into(HANDLE* slot, Direction dir) {
  if (!close_channel(slot)) return false;
  *slot = open_pipe(DetailBuffer, dir);
  return *slot != INVALID_HANDLE_VALUE;
}

// One attempt by device number, on the map of the last refresh.
static bool open_by_devno(uint32_t devNo, Direction dir) {
  if (!stage_path(DevNoMap[devNo])) return false;
  return open_into(channel_slot(devNo, dir), dir);
}

// One attempt by id. The channel goes where transfers and closes will look
// for it: the slot of the device number that the id's module has now, which
// a refresh inside the attempt determines. A module that is not attached has
// no such slot, and the attempt fails without trying to open anything.
static bool open_by_id(uint32_t id, Direction dir) {
  const uint32_t r = find_id(id);
  if (r == DEVNO_NONE) return false;
  const uint32_t n = TAVROGetDeviceCount();
  for (uint32_t d = 0; d < n; ++d) {
    if (DevNoMap[d] != r) continue;
    // Staged after the refresh, which reads interface details into DetailBuffer.
    return stage_path(r) && open_into(channel_slot(d, dir), dir);
  }
  return false;
}

static int open_devno(uint32_t devNo, Direction dir) {
  if (!channel_slot(devNo, dir)) return 0;
  if (open_by_devno(devNo, dir)) return 1;
  TAVROGetDeviceCount();
  return open_by_devno(devNo, dir) ? 1 : 0;
}

static int open_id(uint32_t id, Direction dir) {
  if (open_by_id(id, dir)) return 1;
  TAVROGetDeviceCount();
  return open_by_id(id, dir) ? 1 : 0;
}

extern "C" int TAVRO_CALL TAVROOpenWr(uint32_t devNo) { return open_devno(devNo, kWrite); }
extern "C" int TAVRO_CALL TAVROOpenRd(uint32_t devNo) { return open_devno(devNo, kRead); }
extern "C" int TAVRO_CALL TAVROOpenByIdWr(uint32_t id) { return open_id(id, kWrite); }
extern "C" int TAVRO_CALL TAVROOpenByIdRd(uint32_t id) { return open_id(id, kRead); }
