// winsim's shared state and the steps every platform function takes: on_call
// actions, the call log, fault rules, violations, handles.
#include "state.h"

#include <cstring>

namespace winsim::internal {

// Holds the one model of the simulated machine and the steps that platform functions share.
// run_hooks takes mu itself and must be called without it; the other helpers that touch the model
// leave locking to their caller. Handles are keys into one object map, and object() also checks
// the kind, so a handle of the wrong kind counts as unknown.
bool same_guid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::mutex mu;
std::condition_variable_any cv;
State& st() {
  static State* s = new State;  // never destroyed: the library may call in at exit
  return *s;
}
thread_local DWORD last_error = 0;

std::string hname(uintptr_t h) { return "h" + std::to_string(h); }

void log_call(const char* fn, const std::string& arg) { st().log.push_back({fn, arg}); }

void violation(const std::string& what) { st().violations.push_back(what); }

void run_hooks(const char* fn) {
  std::vector<std::function<void()>> due;
  {
    Lock l(mu);
    auto& hooks = st().hooks;
    for (auto it = hooks.begin(); it != hooks.end();) {
      // seen advances only on calls of this hook's own function; the hook fires once, at the nth,
      // and is removed.
      if (it->fn == fn && ++it->seen == it->nth) {
        due.push_back(std::move(it->action));
        it = hooks.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Run after the lock is released, because an action may take mu through the control interface.
  for (auto& action : due) action();
}

void check_cancelled(const char* fn, uintptr_t handle, const OVERLAPPED* ov) {
  const std::thread::id me = std::this_thread::get_id();
  const std::string f = fn;
  auto& ops = st().ops;
  for (auto it = ops.begin(); it != ops.end();) {
    // These calls are themselves the way to see the operation end, so they are no misuse.
    const bool waits_for_it = f == "CancelIo" || (f == "GetOverlappedResult" && ov == it->ov) ||
                              (f == "WaitForSingleObject" && it->event != 0 && handle == it->event);
    if (it->state != OpState::kPending || !it->cancel_requested || it->thread != me || waits_for_it) {
      ++it;
      continue;
    }
    violation("operation on " + hname(it->file) + " cancelled and not waited for before " + f + " " + hname(handle) +
              ": its record and event are released while the platform may still write them");
    it = ops.erase(it);  // no longer modelled: nothing writes into its record again
  }
}

bool faulted(const std::string& fn) {
  auto it = st().rules.find(fn);
  if (it == st().rules.end()) return false;
  bool fail = false;
  for (Rule& r : it->second) {
    // Every rule counts every call, even after one has matched: rules for the 1st and 2nd call
    // fail both in turn.
    ++r.seen;
    if (r.seen == r.nth || (r.and_after && r.seen > r.nth)) {
      // The first matching rule decides the error.
      if (!fail) last_error = r.error;
      fail = true;
    }
  }
  return fail;
}

Interface* iface_by_id(int id) {
  for (Interface& i : st().tree)
    if (i.id == id) return &i;
  return nullptr;
}

Object* object(HANDLE h, Kind kind) {
  auto it = st().objects.find(reinterpret_cast<uintptr_t>(h));
  if (it == st().objects.end() || it->second.kind != kind) return nullptr;
  return &it->second;
}

uintptr_t new_handle(Object o) {
  uintptr_t h = st().next_handle;
  st().next_handle += 4;
  st().objects.emplace(h, std::move(o));
  return h;
}

void signal_event(uintptr_t ev) {
  auto it = st().objects.find(ev);
  // Only sets the flag; waking the waiters on cv is left to the caller, as complete() does.
  if (it != st().objects.end() && it->second.kind == Kind::kEvent) it->second.signalled = true;
}

}  // namespace winsim::internal
