// The opens by device number, TAVROOpenWr and TAVROOpenRd. Shared by both
// editions, which supply one attempt each (open_attempt).
#include "close_channel.h"

bool open_channel(uint32_t devNo, Direction dir) {
  // The application opens the read channel anew: what it remembered ends.
  if (dir == kRead) forget_module(devNo);
  if (open_attempt(devNo, dir)) return true;
  refresh();
  return open_attempt(devNo, dir);
}

static int open_export(uint32_t devNo, Direction dir) {
  if (!channel_slot(devNo, dir)) return fail_with(ERROR_INVALID_PARAMETER, 0);
  TableLock lock;
  return open_channel(devNo, dir) ? 1 : 0;
}

extern "C" int TAVRO_CALL TAVROOpenWr(uint32_t devNo) { return open_export(devNo, kWrite); }
extern "C" int TAVRO_CALL TAVROOpenRd(uint32_t devNo) { return open_export(devNo, kRead); }
