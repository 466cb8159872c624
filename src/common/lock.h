// The one lock of an edition's tables. Shared by both editions; each DLL has
// its own.
//
// It serializes everything that reads or writes the tables and the scratch
// record: scans, refreshes, translations, opens, closes, and the open and
// reopen inside TAVRORead. It is never held across a transfer's wait, and a
// transfer on an open channel or a module handle never takes it. It is fair:
// callers enter in the order they came, so no call waits longer than the
// calls queued before it take, whatever another thread does in a loop. It
// starts unlocked (static zeros), so loading and unloading need no set-up.
// Not recursive: the exported functions take it, the internal ones they call
// assume it is held.
#pragma once

#include <stdint.h>

#include "platform.h"

class TableLock {
 public:
  TableLock();
  ~TableLock();
  TableLock(const TableLock&) = delete;
  // How many callers wait for the lock now (for tests of its order).
  static uint32_t queued();
  TableLock& operator=(const TableLock&) = delete;
};

// Sets the calling thread's last error and returns `result`: failures return
// through this so that the reason goes with them.
template <class T>
inline T fail_with(DWORD error, T result) {
  SetLastError(error);
  return result;
}
