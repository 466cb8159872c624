// Events, the waits on them, and the clock, which a wait that times out advances.
#include "state.h"

#include <chrono>

using namespace winsim;
using namespace winsim::internal;

// Hooks run before mu is taken, so their action is done before the call looks at any state. The
// call is logged before a fault rule can fail it, so failed calls appear in the log too.
extern "C" HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCSTR name) {
  run_hooks("CreateEventA");
  Lock l(mu);
  check_cancelled("CreateEventA", 0);
  log_call("CreateEventA");
  if (faulted("CreateEventA")) return nullptr;
  if (sa || name) {
    last_error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  Object e;
  e.kind = Kind::kEvent;
  e.manual_reset = manual != 0;
  e.signalled = initial != 0;
  return reinterpret_cast<HANDLE>(new_handle(std::move(e)));
}

// A null or unknown handle is recorded as a violation besides failing the call; SetEvent only
// fails.
extern "C" BOOL WINAPI ResetEvent(HANDLE h) {
  run_hooks("ResetEvent");
  Lock l(mu);
  check_cancelled("ResetEvent", reinterpret_cast<uintptr_t>(h));
  log_call("ResetEvent", hname(reinterpret_cast<uintptr_t>(h)));
  if (faulted("ResetEvent")) return FALSE;
  Object* e = object(h, Kind::kEvent);
  if (!e) {
    violation(h ? "ResetEvent on unknown handle " + hname(reinterpret_cast<uintptr_t>(h)) : std::string("ResetEvent(NULL)"));
    last_error = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  e->signalled = false;
  return TRUE;
}

extern "C" BOOL WINAPI SetEvent(HANDLE h) {
  run_hooks("SetEvent");
  Lock l(mu);
  check_cancelled("SetEvent", reinterpret_cast<uintptr_t>(h));
  log_call("SetEvent", hname(reinterpret_cast<uintptr_t>(h)));
  Object* e = object(h, Kind::kEvent);
  if (!e) {
    last_error = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  e->signalled = true;
  // Real waits sleep on cv and test the events again only when woken or at their deadline.
  cv.notify_all();
  return TRUE;
}

// Settles the wait in a fixed order: an event already signalled, a requested cancel, the fate
// scripted for the pending operation, and only then the passing of time. Only event handles are
// accepted.
extern "C" DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD ms) {
  run_hooks("WaitForSingleObject");
  Lock l(mu);
  check_cancelled("WaitForSingleObject", reinterpret_cast<uintptr_t>(h));
  uintptr_t hv = reinterpret_cast<uintptr_t>(h);
  log_call("WaitForSingleObject", hname(hv) + " " + std::to_string(ms));
  if (faulted("WaitForSingleObject")) return WAIT_FAILED;
  Object* e = object(h, Kind::kEvent);
  if (!e) {
    last_error = ERROR_INVALID_HANDLE;
    return WAIT_FAILED;
  }
  // Looks the event up afresh on each try, because wait_until releases mu while it sleeps and
  // another thread may close the handle meanwhile. An auto-reset event is consumed by the wait
  // that takes it.
  auto take = [&]() -> bool {
    Object* ev = object(h, Kind::kEvent);
    if (!ev || !ev->signalled) return false;
    if (!ev->manual_reset) ev->signalled = false;
    return true;
  };
  if (take()) return WAIT_OBJECT_0;
  Op* op = pending_op_for_event(hv);
  if (op && op->cancel_requested) {
    // A wait after CancelIo: the cancel lands, or the operation ends first.
    land_cancel(l, op->ov);
    // Called for its effect alone: it consumes the signal of an auto-reset event, as a successful
    // wait does.
    take();
    return WAIT_OBJECT_0;
  }
  // Natural operations have no scripted end, so they fall through to the ordinary wait below.
  if (op && !op->natural) {
    switch (op->fate.kind) {
      case Fate::kDuringWait:
      case Fate::kPendingFail:
        complete_by_fate(*op);
        take();
        return WAIT_OBJECT_0;
      // The wait fails but the operation stays pending, so the caller still has to cancel or
      // collect it.
      case Fate::kWaitFails:
        last_error = ERROR_INVALID_HANDLE;
        return WAIT_FAILED;
      case Fate::kInWindow:
        // Times out; the operation finishes just after, before any cancel.
        if (ms == INFINITE) {
          complete_by_fate(*op);
          take();
          return WAIT_OBJECT_0;
        }
        // For a wait of 100 ms the clock gains 100 and the caller sees WAIT_TIMEOUT. take is not
        // called, so a signal set by the completion is left for the next wait.
        st().clock += ms;
        complete_by_fate(*op);
        return WAIT_TIMEOUT;
      default:
        break;
    }
  }
  if (st().real_waits) {
    // INFINITE becomes 24 hours, or 86,400,000 ms, so even that wait has a deadline.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms == INFINITE ? 24 * 3600 * 1000ull : ms);
    if (cv.wait_until(l, until, take)) return WAIT_OBJECT_0;
    return WAIT_TIMEOUT;
  }
  // Without real waits no other thread is given a chance to set the event, so an endless wait is
  // reported instead of hanging the test.
  if (ms == INFINITE) {
    violation("WaitForSingleObject(INFINITE) on an event that nothing will set");
    last_error = ERROR_INVALID_HANDLE;
    return WAIT_FAILED;
  }
  // Time passes on the simulated clock only: two waits of 50 ms add 100 to clock_ms without
  // sleeping.
  st().clock += ms;
  return WAIT_TIMEOUT;
}

// Waits for any one of the events; a wait for all is refused. Unlike WaitForSingleObject it does
// not play out the fates of pending operations, but looks at the signals alone.
extern "C" DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL all, DWORD ms) {
  run_hooks("WaitForMultipleObjects");
  Lock l(mu);
  check_cancelled("WaitForMultipleObjects", 0);
  log_call("WaitForMultipleObjects", std::to_string(count) + " " + std::to_string(ms));
  if (faulted("WaitForMultipleObjects")) return WAIT_FAILED;
  if (count == 0 || !handles || all) {
    last_error = ERROR_INVALID_PARAMETER;
    return WAIT_FAILED;
  }
  // Every handle is checked first, so one bad handle fails the call even when an earlier event is
  // signalled.
  for (DWORD k = 0; k < count; ++k) {
    if (!object(handles[k], Kind::kEvent)) {
      last_error = ERROR_INVALID_HANDLE;
      return WAIT_FAILED;
    }
  }
  DWORD got = WAIT_TIMEOUT;
  // The lowest signalled index wins and only that event is reset: with 1 and 2 signalled the
  // result is WAIT_OBJECT_0 + 1, and event 2 keeps its signal.
  auto take = [&]() -> bool {
    for (DWORD k = 0; k < count; ++k) {
      Object* ev = object(handles[k], Kind::kEvent);
      if (!ev || !ev->signalled) continue;
      if (!ev->manual_reset) ev->signalled = false;
      got = WAIT_OBJECT_0 + k;
      return true;
    }
    return false;
  };
  if (take()) return got;
  if (st().real_waits) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms == INFINITE ? 24 * 3600 * 1000ull : ms);
    if (cv.wait_until(l, until, take)) return got;
    return WAIT_TIMEOUT;
  }
  if (ms == INFINITE) {
    violation("WaitForMultipleObjects(INFINITE) on events that nothing will set");
    last_error = ERROR_INVALID_HANDLE;
    return WAIT_FAILED;
  }
  st().clock += ms;
  return WAIT_TIMEOUT;
}

// Adds the simulated clock to the real time since the first call, so a simulated timeout of 500 ms
// moves the result on by at least 500.
extern "C" ULONGLONG WINAPI GetTickCount64(void) {
  static const auto start = std::chrono::steady_clock::now();
  const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  Lock l(mu);
  return static_cast<ULONGLONG>(real.count()) + st().clock;
}
