// Closing channels. Shared by both editions.
#include "close_channel.h"

BOOL close_channel(HANDLE* slot) {
  if (*slot == INVALID_HANDLE_VALUE) return TRUE;
  CancelIo(*slot);
  const BOOL closed = CloseHandle(*slot);
  if (closed) *slot = INVALID_HANDLE_VALUE;
  return closed;
}

// The application's close: it also ends what a read channel remembers of its
// module, so the next read opens whatever the number stands for then.
static int close_export(uint32_t devNo, Direction dir) {
  HANDLE* slot = channel_slot(devNo, dir);
  if (!slot) return fail_with(ERROR_INVALID_PARAMETER, 0);
  TableLock lock;
  const BOOL closed = close_channel(slot);
  if (closed && dir == kRead) forget_module(devNo);
  return closed;
}

extern "C" int TAVRO_CALL TAVROCloseWr(uint32_t devNo) { return close_export(devNo, kWrite); }
extern "C" int TAVRO_CALL TAVROCloseRd(uint32_t devNo) { return close_export(devNo, kRead); }
