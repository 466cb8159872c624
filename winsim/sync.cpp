// Slim reader/writer locks and condition variables, on the standard library's.
#include "state.h"

#include <chrono>

using namespace winsim::internal;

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
