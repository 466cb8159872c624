// Timed transfers: TAVROWrite, TAVROWriteByte and TAVRORead with its open and
// one reopen. Shared by both editions; the edition is reached only through
// channel_slot, TAVROGetDeviceCount and TAVROOpenRd.
#include "transfer.h"

#include <string.h>

#include "close.h"

int transfer(HANDLE* slot, Direction dir, void* buffer, uint32_t length, uint32_t* transferred,
             uint32_t timeoutMs) {
  if (!slot || *slot == INVALID_HANDLE_VALUE) return 0;
  const HANDLE h = *slot;
  OVERLAPPED ov;
  memset(&ov, 0, sizeof ov);
  // Without an event the transfer still runs: one that completes at once
  // succeeds, a pending one fails its wait and is cancelled.
  ov.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  DWORD n = 0;
  if (transferred) *transferred = 0;

  const BOOL done = dir == kRead ? ReadFile(h, buffer, length, &n, &ov) : WriteFile(h, buffer, length, &n, &ov);
  int result = 0;
  if (done) {
    if (transferred) *transferred = n;
    result = 1;
  } else {
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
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
          ended = GetLastError() != ERROR_IO_INCOMPLETE;
        }
      } else if (wait == WAIT_TIMEOUT) {
        // An empty poll is not an error for a read; the caller tells it by the count.
        result = dir == kRead ? 1 : 0;
      }
      CancelIo(h);
      // CancelIo only asks. Wait until the operation has ended, so that
      // nothing is written into ov, the event or buffer after this returns.
      // If it completed before the cancel took effect, it did happen: the
      // bytes of a read are in buffer and a write reached the module, so
      // report them rather than a time-out.
      if (!ended && GetOverlappedResult(h, &ov, &n, TRUE)) {
        if (transferred) *transferred = n;
        result = 1;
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
  return result;
}

extern "C" int TAVRO_CALL TAVROWrite(uint32_t devNo, const void* buffer, uint32_t length, uint32_t* transferred,
                                     uint32_t timeoutMs) {
  return transfer(channel_slot(devNo, kWrite), kWrite, const_cast<void*>(buffer), length, transferred, timeoutMs);
}

extern "C" int TAVRO_CALL TAVROWriteByte(uint32_t devNo, uint8_t value, uint32_t* transferred, uint32_t timeoutMs) {
  return TAVROWrite(devNo, &value, 1, transferred, timeoutMs);
}

extern "C" int TAVRO_CALL TAVRORead(uint32_t devNo, void* buffer, uint32_t length, uint32_t* transferred,
                                    uint32_t timeoutMs) {
  HANDLE* slot = channel_slot(devNo, kRead);
  if (!slot) return 0;
  if (*slot == INVALID_HANDLE_VALUE) {
    if (devNo >= TAVROGetDeviceCount()) return 0;
    if (!TAVROOpenRd(devNo)) return 0;
  }
  if (transfer(slot, kRead, buffer, length, transferred, timeoutMs)) return 1;
  // One fresh channel and one more try; if the reopen failed, the slot is
  // empty and the second transfer says so.
  close_channel(slot);
  TAVROOpenRd(devNo);
  return transfer(slot, kRead, buffer, length, transferred, timeoutMs);
}
