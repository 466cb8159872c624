// Timed transfers: TAVROWrite, TAVROWriteByte and TAVRORead with its open and
// one reopen. Shared by both editions; the edition is reached only through
// edition.h.
#include "transfer.h"

#include <string.h>

#include "close_channel.h"

int transfer_on(HANDLE h, Direction dir, void* buffer, uint32_t length, uint32_t* transferred,
                uint32_t timeoutMs) {
  if (h == INVALID_HANDLE_VALUE) return fail_with(ERROR_INVALID_HANDLE, 0);
  OVERLAPPED ov;
  memset(&ov, 0, sizeof ov);
  // Without an event the transfer still runs: one that completes at once
  // succeeds, a pending one fails its wait and is cancelled.
  ov.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  DWORD n = 0;
  if (transferred) *transferred = 0;

  const BOOL done = dir == kRead ? ReadFile(h, buffer, length, &n, &ov) : WriteFile(h, buffer, length, &n, &ov);
  int result = 0;
  // The reason of a failure, taken where it happens: the clean-up calls
  // after it may change the thread's last error.
  DWORD error = 0;
  if (done) {
    if (transferred) *transferred = n;
    result = 1;
  } else {
    error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      error = 0;
      // Whether the operation is known to have ended; until it has, the
      // platform may still write ov and buffer and set the event.
      bool ended = false;
      const DWORD wait = WaitForSingleObject(ov.hEvent, timeoutMs);
      if (wait == WAIT_OBJECT_0) {
        if (GetOverlappedResult(h, &ov, &n, FALSE)) {
          if (transferred) *transferred = n;
          result = 1;
          ended = true;
        } else {
          error = GetLastError();
          ended = error != ERROR_IO_INCOMPLETE;
        }
      } else if (wait == WAIT_TIMEOUT) {
        // An empty poll is not an error for a read; the caller tells it by the count.
        result = dir == kRead ? 1 : 0;
        if (dir == kWrite) error = ERROR_TIMEOUT;
      } else {
        error = GetLastError();
      }
      CancelIo(h);
      // CancelIo only asks. Wait until the operation has ended, so that
      // nothing is written into ov, the event or buffer after this returns.
      // What went through before the cancel took effect did happen: the
      // bytes of a read are in buffer and a write reached the module, so it
      // is reported, whole or in part, rather than lost or sent twice.
      if (!ended) {
        n = 0;
        if (GetOverlappedResult(h, &ov, &n, TRUE)) {
          if (transferred) *transferred = n;
          result = 1;
        } else {
          if (error == 0 || error == ERROR_IO_INCOMPLETE) error = GetLastError();
          if (n > 0) {
            if (transferred) *transferred = n;
            if (dir == kRead) result = 1;
          }
        }
      }
    } else if (error != ERROR_HANDLE_EOF) {
      // Failed at once, so nothing was queued and there is nothing to wait
      // for; the cancel leaves the channel with no I/O of this thread.
      CancelIo(h);
    }
  }
  if (ov.hEvent) {
    ResetEvent(ov.hEvent);
    CloseHandle(ov.hEvent);
  }
  if (!result) SetLastError(error ? error : ERROR_GEN_FAILURE);
  return result;
}

int transfer(HANDLE* slot, Direction dir, void* buffer, uint32_t length, uint32_t* transferred,
             uint32_t timeoutMs) {
  if (!slot) return fail_with(ERROR_INVALID_PARAMETER, 0);
  return transfer_on(*slot, dir, buffer, length, transferred, timeoutMs);
}

extern "C" int TAVRO_CALL TAVROWrite(uint32_t devNo, const void* buffer, uint32_t length, uint32_t* transferred,
                                     uint32_t timeoutMs) {
  return transfer(channel_slot(devNo, kWrite), kWrite, const_cast<void*>(buffer), length, transferred, timeoutMs);
}

extern "C" int TAVRO_CALL TAVROWriteByte(uint32_t devNo, uint8_t value, uint32_t* transferred, uint32_t timeoutMs) {
  return TAVROWrite(devNo, &value, 1, transferred, timeoutMs);
}

// The read channel of devNo, opened if it is empty: on the module it
// remembers, or else on whatever devNo stands for now. INVALID_HANDLE_VALUE
// with the reason in the last error when there is none.
static HANDLE ready_read_channel(uint32_t devNo, HANDLE* slot) {
  TableLock lock;
  if (*slot != INVALID_HANDLE_VALUE) return *slot;
  if (remembers_module(devNo)) {
    reopen_remembered(devNo);
  } else if (devNo >= refresh()) {
    SetLastError(ERROR_DEVICE_NOT_CONNECTED);
  } else {
    open_channel(devNo, kRead);
  }
  return *slot;
}

// After a failed transfer on h: a fresh channel on the same module, or none
// (INVALID_HANDLE_VALUE with the reason in the last error).
static HANDLE renew_read_channel(uint32_t devNo, HANDLE* slot, HANDLE h) {
  TableLock lock;
  // Another thread may have closed or reopened the channel meanwhile; a
  // channel that is not the one that failed is left as it is, and so is one
  // that the platform refuses to close.
  if (*slot == h) close_channel(slot);
  if (*slot != INVALID_HANDLE_VALUE) return *slot;
  if (remembers_module(devNo)) {
    reopen_remembered(devNo);
  } else {
    SetLastError(ERROR_INVALID_HANDLE);  // the application closed it meanwhile
  }
  return *slot;
}

extern "C" int TAVRO_CALL TAVRORead(uint32_t devNo, void* buffer, uint32_t length, uint32_t* transferred,
                                    uint32_t timeoutMs) {
  HANDLE* slot = channel_slot(devNo, kRead);
  if (!slot) return fail_with(ERROR_INVALID_PARAMETER, 0);
  // An open channel is used as it is: the lock is taken only to open or
  // reopen one, and never held across the transfer's wait, so a read does not
  // wait behind a refresh.
  HANDLE h = *slot;
  if (h == INVALID_HANDLE_VALUE) h = ready_read_channel(devNo, slot);
  if (h == INVALID_HANDLE_VALUE) return 0;
  if (transfer_on(h, kRead, buffer, length, transferred, timeoutMs)) return 1;
  // One fresh channel and one more try, on the same module only: if it has
  // gone, or its number now stands for another one, the read fails.
  h = renew_read_channel(devNo, slot, h);
  if (h == INVALID_HANDLE_VALUE) return 0;
  return transfer_on(h, kRead, buffer, length, transferred, timeoutMs);
}
