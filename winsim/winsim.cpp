// winsim: the simulated Windows platform. See winsim.h for the model.
#include "state.h"

#include "tavro_dll.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace winsim;
using namespace winsim::internal;

extern "C" DWORD WINAPI GetLastError(void) { return last_error; }

// Each lock gets a mutex of its own the first time it is taken, so a lock
// that starts as SRWLOCK_INIT needs no set-up, as on Windows. The mutexes
// live as long as the process. Acquiring one twice on a thread deadlocks,
// as it does on Windows.
namespace {
std::mutex* srw_mutex(PSRWLOCK lock) {
  void* cur = __atomic_load_n(&lock->Ptr, __ATOMIC_ACQUIRE);
  if (cur) return static_cast<std::mutex*>(cur);
  auto* fresh = new std::mutex;
  void* expected = nullptr;
  if (__atomic_compare_exchange_n(&lock->Ptr, &expected, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    return fresh;
  delete fresh;
  return static_cast<std::mutex*>(expected);
}
}  // namespace

extern "C" void WINAPI AcquireSRWLockExclusive(PSRWLOCK lock) { srw_mutex(lock)->lock(); }
extern "C" void WINAPI ReleaseSRWLockExclusive(PSRWLOCK lock) { srw_mutex(lock)->unlock(); }
extern "C" void WINAPI SetLastError(DWORD e) { last_error = e; }

// A condition variable gets its std::condition_variable_any the first time
// it is used, as a lock gets its mutex.
namespace {
std::condition_variable_any* cond(PCONDITION_VARIABLE c) {
  void* cur = __atomic_load_n(&c->Ptr, __ATOMIC_ACQUIRE);
  if (cur) return static_cast<std::condition_variable_any*>(cur);
  auto* fresh = new std::condition_variable_any;
  void* expected = nullptr;
  if (__atomic_compare_exchange_n(&c->Ptr, &expected, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    return fresh;
  delete fresh;
  return static_cast<std::condition_variable_any*>(expected);
}
}  // namespace

extern "C" BOOL WINAPI SleepConditionVariableSRW(PCONDITION_VARIABLE c, PSRWLOCK lock, DWORD ms, ULONG) {
  std::mutex& m = *srw_mutex(lock);
  if (ms == INFINITE) {
    cond(c)->wait(m);
    return TRUE;
  }
  if (cond(c)->wait_for(m, std::chrono::milliseconds(ms)) == std::cv_status::timeout) {
    last_error = ERROR_TIMEOUT;
    return FALSE;
  }
  return TRUE;
}

extern "C" void WINAPI WakeAllConditionVariable(PCONDITION_VARIABLE c) { cond(c)->notify_all(); }

extern "C" DWORD WINAPI FormatMessageA(DWORD flags, LPCVOID, DWORD id, DWORD, LPSTR buffer, DWORD size, va_list*) {
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !buffer) {
    last_error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  char text[64];
  const int n = std::snprintf(text, sizeof text, "Platform message %u.\r\n", static_cast<unsigned>(id));
  if (n < 0 || static_cast<DWORD>(n) >= size) {
    last_error = ERROR_INSUFFICIENT_BUFFER;
    return 0;
  }
  std::memcpy(buffer, text, static_cast<size_t>(n) + 1);
  return static_cast<DWORD>(n);
}

// ---- heap -----------------------------------------------------------------

extern "C" void* winsim_malloc(size_t n) {
  Lock l(mu);
  bool fail = false;
  for (Rule& r : st().alloc_rules) {
    ++r.seen;
    if (r.seen == r.nth || (r.and_after && r.seen > r.nth)) fail = true;
  }
  if (fail) return nullptr;
  void* p = std::malloc(n ? n : 1);
  if (p) st().blocks.insert(p);
  return p;
}

extern "C" void winsim_free(void* p) {
  if (!p) return;
  Lock l(mu);
  st().blocks.erase(p);
  std::free(p);
}
