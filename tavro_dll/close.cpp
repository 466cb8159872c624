// Closing channels. Shared by both editions.
#include "close.h"

// An empty slot counts as closed, so closing twice gives TRUE both times.
BOOL close_channel(HANDLE* slot) {
  if (*slot == INVALID_HANDLE_VALUE) return TRUE;
  CancelIo(*slot);
  const BOOL closed = CloseHandle(*slot);
  // A refused close keeps the handle in its slot for a later try.
  if (closed) *slot = INVALID_HANDLE_VALUE;
  return closed;
}

extern "C" int TAVRO_CALL TAVROCloseWr(uint32_t devNo) {
  HANDLE* slot = channel_slot(devNo, kWrite);
  return slot ? close_channel(slot) : 0;
}

extern "C" int TAVRO_CALL TAVROCloseRd(uint32_t devNo) {
  HANDLE* slot = channel_slot(devNo, kRead);
  return slot ? close_channel(slot) : 0;
}
