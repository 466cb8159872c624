// Module handles: a connection to one module. A handle owns its module's
// interface path and a channel of each direction opened on it, each with the
// one event its transfers use. Nothing done by device number reaches them:
// the handle never looks at a slot, and the tables are read only to find the
// path at open and to answer TAVROModuleDevNo. A channel that fails is
// reopened on the same path or not at all, so a handle reaches its own module
// or nothing.
//
// Handles live in a table of their own. A value given to the application
// holds a slot's index and the slot's generation at open; every call checks
// both against the table under the slot's lock, so a closed, made-up or
// stale value is refused and never dereferenced. Transfers take only their
// slot's lock, and only to enter and leave: never the table lock, never
// across a wait.
#include "module.h"

#include <string.h>

#include "module_slots.h"

namespace handles {

// Static zeros: free slots, unlocked locks, generation 0 (never given out).
Slot Slots[MAX_DEVICES];

Slot* lock_open(TAVRO_MODULE module) {
  const uintptr_t v = reinterpret_cast<uintptr_t>(module);
  const uintptr_t index = (v & kIndexMask) - 1;  // wraps for a 0 index field
  const uintptr_t generation = v >> kIndexBits;
  if (index >= MAX_DEVICES || generation == 0 || generation > kMaxGeneration) return nullptr;
  Slot& s = Slots[index];
  AcquireSRWLockExclusive(&s.lock);
  if (s.state == State::kOpen && s.generation == generation) return &s;
  ReleaseSRWLockExclusive(&s.lock);
  return nullptr;
}

void unlock_and_wake(Slot& s) {
  const bool wake = s.waiting != 0;
  ReleaseSRWLockExclusive(&s.lock);
  if (wake) WakeAllConditionVariable(&s.changed);
}

}  // namespace handles

namespace {

using namespace handles;

// Ends what is pending on the slot's channels, whichever thread started it.
// Called with the slot's lock held, so no channel is swapped meanwhile.
void cancel_pending(Slot& s) {
  s.cancels.fetch_add(1);
  for (Channel& c : s.ch)
    if (c.file != INVALID_HANDLE_VALUE) CancelIoEx(c.file, nullptr);
}

// A module that is not there has no pipe to open: that is the library's
// "not attached", whatever the platform calls it.
DWORD open_reason(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ERROR_DEVICE_NOT_CONNECTED : error;
}

// Opens the pipe of `dir` on `path`. INVALID_HANDLE_VALUE with the reason in
// the last error.
HANDLE open_on(const char* path, Direction dir) {
  DetailRecord rec;
  memcpy(rec.path, path, sizeof rec.path);
  const HANDLE h = open_pipe(rec, dir);
  if (h == INVALID_HANDLE_VALUE) SetLastError(open_reason(GetLastError()));
  return h;
}

void close_quietly(HANDLE h) {
  if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
}

// How one transfer on a channel ended.
enum class Outcome { kDone, kTimedOut, kCancelled, kFailed };

struct Result {
  Outcome outcome;
  DWORD count;        // what went through, also of a time-out or a failure
  DWORD error;        // of a failure
  bool began = true;  // false: refused by the platform at the call, nothing went out
};

// One overlapped operation on h with the channel's own event, waiting at most
// timeoutMs. When it returns, the platform has finished with buffer and the
// record. `entered` is the slot's cancel count when the caller came in.
Result channel_io(Slot& s, Direction dir, HANDLE h, HANDLE event, void* buffer, uint32_t length,
                  uint32_t timeoutMs, uint32_t entered) {
  OVERLAPPED ov;
  memset(&ov, 0, sizeof ov);
  ov.hEvent = event;
  DWORD n = 0;
  const BOOL done = dir == kRead ? ReadFile(h, buffer, length, &n, &ov) : WriteFile(h, buffer, length, &n, &ov);
  if (done) return {Outcome::kDone, n, 0};
  DWORD error = GetLastError();
  if (error != ERROR_IO_PENDING) return {Outcome::kFailed, 0, error, false};

  // A cancel that came after the entry and before the operation began found
  // nothing to cancel: this one ends it. One that comes later cancels the
  // operation itself.
  Outcome if_cancelled = Outcome::kTimedOut;
  bool cancel = false;
  if (s.cancels.load() != entered) {
    if_cancelled = Outcome::kCancelled;
    cancel = true;
  } else {
    const DWORD wait = WaitForSingleObject(event, timeoutMs);
    if (wait == WAIT_OBJECT_0) {
      if (GetOverlappedResult(h, &ov, &n, FALSE)) return {Outcome::kDone, n, 0};
      error = GetLastError();
      if (error == ERROR_OPERATION_ABORTED) {
        // Whatever arrived before the cancel is the caller's.
        if (n > 0) return {Outcome::kDone, n, 0};
        return {Outcome::kCancelled, 0, ERROR_OPERATION_ABORTED};
      }
      if (error != ERROR_IO_INCOMPLETE) return {Outcome::kFailed, n, error};
      cancel = true;
    } else if (wait == WAIT_TIMEOUT) {
      cancel = true;
    } else {
      if_cancelled = Outcome::kFailed;
      error = GetLastError();
      cancel = true;
    }
  }
  // CancelIo only asks; the wait after it keeps buffer and record ours
  // again before the call returns. What went through before the cancel took
  // effect is reported, so that no byte read is lost and no byte written is
  // sent twice.
  if (cancel) CancelIo(h);
  n = 0;
  if (GetOverlappedResult(h, &ov, &n, TRUE)) return {Outcome::kDone, n, 0};
  const DWORD after = GetLastError();
  if (after != ERROR_OPERATION_ABORTED) return {Outcome::kFailed, n, after};
  if (if_cancelled == Outcome::kFailed) return {Outcome::kFailed, n, error ? error : after};
  if (if_cancelled == Outcome::kCancelled && n == 0) return {Outcome::kCancelled, 0, ERROR_OPERATION_ABORTED};
  if (if_cancelled == Outcome::kCancelled) return {Outcome::kDone, n, 0};
  return {Outcome::kTimedOut, n, 0};
}

// Waits, with the slot locked, until channel `dir` is free, and takes it.
// Gives 0, or the reason the caller must not go on: ERROR_OPERATION_ABORTED
// (a cancel or the close came), ERROR_TIMEOUT (the other transfer outlasted
// timeoutMs).
DWORD take_channel(Slot& s, Direction dir, uint32_t timeoutMs, uint32_t entered) {
  const ULONGLONG start = s.ch[dir].busy && timeoutMs != INFINITE ? GetTickCount64() : 0;
  while (s.ch[dir].busy) {
    DWORD left = INFINITE;
    if (timeoutMs != INFINITE) {
      const ULONGLONG spent = GetTickCount64() - start;
      if (spent >= timeoutMs) return ERROR_TIMEOUT;
      left = static_cast<DWORD>(timeoutMs - spent);
    }
    ++s.waiting;
    SleepConditionVariableSRW(&s.changed, &s.lock, left, 0);
    --s.waiting;
    if (s.state != State::kOpen || s.cancels.load() != entered) return ERROR_OPERATION_ABORTED;
  }
  s.ch[dir].busy = true;
  ++s.active;
  return 0;
}

void give_back(Slot& s, Direction dir) {
  AcquireSRWLockExclusive(&s.lock);
  s.ch[dir].busy = false;
  --s.active;
  unlock_and_wake(s);
}

int module_transfer(TAVRO_MODULE module, Direction dir, void* buffer, uint32_t length, uint32_t* transferred,
                    uint32_t timeoutMs) {
  Slot* sp = lock_open(module);
  if (!sp) return fail_with(ERROR_INVALID_HANDLE, 0);
  Slot& s = *sp;
  const uint32_t entered = s.cancels.load();
  const DWORD refused = take_channel(s, dir, timeoutMs, entered);
  const HANDLE event = s.ch[dir].event;
  ReleaseSRWLockExclusive(&s.lock);
  if (transferred) *transferred = 0;
  if (refused == ERROR_TIMEOUT) return dir == kRead ? 1 : fail_with(ERROR_TIMEOUT, 0);
  if (refused) return fail_with(refused, 0);

  Result r{Outcome::kFailed, 0, 0};
  // A transfer that fails gets one fresh channel on the same path and one
  // more try -- a write only when the platform refused it at the call, so
  // that bytes that may have reached the module are never sent twice. A
  // module unplugged and plugged in again between two calls is then used
  // again at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const HANDLE h = ready_channel(s, dir);
    if (h == INVALID_HANDLE_VALUE) {
      r = {Outcome::kFailed, 0, GetLastError()};
      break;
    }
    r = channel_io(s, dir, h, event, buffer, length, timeoutMs, entered);
    if (r.outcome != Outcome::kFailed) break;
    drop_channel(s, dir);
    if (r.count > 0) break;  // what went through is reported, not sent or read over
    if (dir == kWrite && r.began) break;
  }
  give_back(s, dir);

  if (transferred) *transferred = r.count;
  switch (r.outcome) {
    case Outcome::kDone:
      return 1;
    case Outcome::kTimedOut:
      // An empty poll is not an error for a read; the caller tells it by the count.
      return dir == kRead ? 1 : fail_with(ERROR_TIMEOUT, 0);
    case Outcome::kCancelled:
      return fail_with(ERROR_OPERATION_ABORTED, 0);
    case Outcome::kFailed:
      if (dir == kRead && r.count > 0) return 1;
      break;
  }
  return fail_with(r.error ? r.error : ERROR_GEN_FAILURE, 0);
}

void reset_channel(Channel& c) {
  c.file = INVALID_HANDLE_VALUE;
  c.event = nullptr;
  c.busy = false;
}

// Releases what an opening or open slot holds; the slot's lock is not held
// and no transfer is inside.
void release(Slot& s) {
  for (Channel& c : s.ch) {
    if (c.file != INVALID_HANDLE_VALUE) {
      CancelIo(c.file);
      close_quietly(c.file);
    }
    close_quietly(c.event);
    reset_channel(c);
  }
}

void free_slot(Slot& s) {
  AcquireSRWLockExclusive(&s.lock);
  s.state = State::kFree;
  unlock_and_wake(s);
}

// Finds the path of the attached module with this id, in one refresh, into
// path. 0, or the reason there is none.
DWORD attached_path(uint32_t id, char* path) {
  TableLock lock;
  const uint32_t n = refresh();
  for (uint32_t d = 0; d < n; ++d) {
    const RegistryRow& row = RegistryTable[DevNoMap[d]];
    if (row.id != id || !row.path) continue;
    const size_t len = strlen(row.path);
    if (len + sizeof "\\PIPE01" > sizeof(DetailRecord::path)) continue;
    memcpy(path, row.path, len + 1);
    return 0;
  }
  return find_id(id) != DEVNO_NONE ? ERROR_DEVICE_NOT_CONNECTED : ERROR_NOT_FOUND;
}

}  // namespace

// Called holding the channel (take_channel, or a started transfer), so
// nothing else swaps it.
HANDLE handles::ready_channel(Slot& s, Direction dir) {
  if (s.ch[dir].file != INVALID_HANDLE_VALUE) return s.ch[dir].file;
  const HANDLE h = open_on(s.path, dir);
  if (h == INVALID_HANDLE_VALUE) return h;
  AcquireSRWLockExclusive(&s.lock);
  s.ch[dir].file = h;
  ReleaseSRWLockExclusive(&s.lock);
  return h;
}

void handles::drop_channel(Slot& s, Direction dir) {
  AcquireSRWLockExclusive(&s.lock);
  const HANDLE h = s.ch[dir].file;
  s.ch[dir].file = INVALID_HANDLE_VALUE;
  ReleaseSRWLockExclusive(&s.lock);
  close_quietly(h);
}


extern "C" int TAVRO_CALL TAVROOpenModule(uint32_t id, TAVRO_MODULE* module) {
  if (!module) return fail_with(ERROR_INVALID_PARAMETER, 0);
  *module = nullptr;
  if (id == ID_NONE) return fail_with(ERROR_INVALID_PARAMETER, 0);

  // A free slot, taken so that no other open takes it meanwhile.
  Slot* sp = nullptr;
  for (Slot& s : Slots) {
    AcquireSRWLockExclusive(&s.lock);
    const bool free = s.state == State::kFree;
    if (free) s.state = State::kOpening;
    ReleaseSRWLockExclusive(&s.lock);
    if (free) {
      sp = &s;
      break;
    }
  }
  if (!sp) return fail_with(ERROR_TOO_MANY_OPEN_FILES, 0);
  Slot& s = *sp;
  for (Channel& c : s.ch) reset_channel(c);

  // A pipe its last user has just closed may stay busy a moment: a busy
  // pipe gets a second attempt, after the refresh of its own.
  DWORD error = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    error = attached_path(id, s.path);
    // The pipes are opened on the path found, so what opens is that module
    // or nothing, whatever came and went since the refresh.
    for (int dir = kWrite; !error && dir <= kRead; ++dir) {
      Channel& c = s.ch[dir];
      c.event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      if (!c.event) {
        error = GetLastError();
        break;
      }
      c.file = open_on(s.path, static_cast<Direction>(dir));
      if (c.file == INVALID_HANDLE_VALUE) error = GetLastError();
    }
    if (!error) break;
    release(s);
    if (error != ERROR_PIPE_BUSY) break;
  }
  if (error) {
    free_slot(s);
    return fail_with(error, 0);
  }

  AcquireSRWLockExclusive(&s.lock);
  s.generation = s.generation % kMaxGeneration + 1;
  s.active = 0;
  s.state = State::kOpen;
  const uint32_t index = static_cast<uint32_t>(sp - Slots);
  *module = reinterpret_cast<TAVRO_MODULE>(value_of(index, s.generation));
  ReleaseSRWLockExclusive(&s.lock);
  return 1;
}

extern "C" int TAVRO_CALL TAVROWriteModule(TAVRO_MODULE module, const void* buffer, uint32_t length,
                                           uint32_t* transferred, uint32_t timeoutMs) {
  return module_transfer(module, kWrite, const_cast<void*>(buffer), length, transferred, timeoutMs);
}

extern "C" int TAVRO_CALL TAVROReadModule(TAVRO_MODULE module, void* buffer, uint32_t length,
                                          uint32_t* transferred, uint32_t timeoutMs) {
  return module_transfer(module, kRead, buffer, length, transferred, timeoutMs);
}

extern "C" int TAVRO_CALL TAVROCancelModule(TAVRO_MODULE module) {
  Slot* s = lock_open(module);
  if (!s) return fail_with(ERROR_INVALID_HANDLE, 0);
  cancel_pending(*s);
  unlock_and_wake(*s);
  return 1;
}

extern "C" int TAVRO_CALL TAVROCloseModule(TAVRO_MODULE module) {
  Slot* sp = lock_open(module);
  if (!sp) return fail_with(ERROR_INVALID_HANDLE, 0);
  Slot& s = *sp;
  // From here on the value is refused, and transfers waiting for a channel
  // leave; those in flight are cancelled and waited for, so no channel or
  // event is closed under an operation.
  s.state = State::kClosing;
  cancel_pending(s);
  if (s.waiting) WakeAllConditionVariable(&s.changed);
  while (s.active != 0) {
    ++s.waiting;
    SleepConditionVariableSRW(&s.changed, &s.lock, INFINITE, 0);
    --s.waiting;
  }
  end_started(s);
  release(s);
  free_slot(s);
  return 1;
}

extern "C" uint32_t TAVRO_CALL TAVROModuleDevNo(TAVRO_MODULE module) {
  char path[sizeof(DetailRecord::path)];
  Slot* s = lock_open(module);
  if (!s) return fail_with(ERROR_INVALID_HANDLE, DEVNO_NONE);
  memcpy(path, s->path, sizeof path);
  ReleaseSRWLockExclusive(&s->lock);

  TableLock lock;
  const uint32_t n = refresh();
  const uint32_t r = registry_row(path);
  for (uint32_t d = 0; r != DEVNO_NONE && d < n; ++d)
    if (DevNoMap[d] == r) return d;
  return fail_with(ERROR_DEVICE_NOT_CONNECTED, DEVNO_NONE);
}

void close_modules() {
  for (Slot& s : Slots) {
    if (s.state != State::kOpen) continue;
    abandon_started(s);
    release(s);
    s.state = State::kFree;
  }
}

ModuleHoldings module_holdings() {
  ModuleHoldings held{0, 0};
  for (Slot& s : Slots) {
    AcquireSRWLockExclusive(&s.lock);
    if (s.state != State::kFree) {
      for (const Channel& c : s.ch) {
        held.files += c.file != INVALID_HANDLE_VALUE;
        held.events += c.event != nullptr;
      }
    }
    ReleaseSRWLockExclusive(&s.lock);
  }
  return held;
}
