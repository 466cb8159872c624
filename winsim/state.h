// winsim's internals: the model of the simulated machine and the helpers its
// platform functions and its control interface share. Only winsim's own
// sources include this; tests use winsim.h.
//
// One lock (mu) guards the whole model. A platform function that a test can
// script runs its on_call actions first (run_hooks), then holds the lock for
// the rest of the call. cv is signalled when an operation ends, an event is
// set or a notification's callbacks have returned.
#pragma once

#include "winsim.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace winsim::internal {

bool same_guid(const GUID& a, const GUID& b);

struct Interface {
  std::string path;
  bool present = true;
  bool in_profile = true;
  GUID cls{};
  unsigned generation = 0;  // bumped at every unplug: handles of an older one are dead
  bool open[3] = {false, false, false};
  std::deque<uint8_t> to_host;
  std::vector<uint8_t> from_host;
  std::deque<Fate> fates[3];
  int id = 0;  // stable identity, independent of the position in the list
};

enum class Kind { kFile, kEvent, kSet };

struct Object {
  Kind kind = Kind::kFile;
  // file
  int iface_id = -1;
  Pipe pipe = kWritePipe;
  unsigned generation = 0;
  // event
  bool manual_reset = false;
  bool signalled = false;
  // set
  std::vector<std::string> members;
};

enum class OpState { kPending, kDone };

struct Op {
  uintptr_t file = 0;
  uintptr_t event = 0;
  OVERLAPPED* ov = nullptr;
  Pipe pipe = kWritePipe;
  uint8_t* read_buf = nullptr;
  const uint8_t* write_buf = nullptr;
  DWORD length = 0;
  Fate fate;
  bool natural = false;  // no scripted fate: completes when the module sends
  OpState state = OpState::kPending;
  bool cancel_requested = false;
  DWORD bytes = 0;
  DWORD error = 0;
  std::thread::id thread;  // the issuer: CancelIo cancels only its own
};

struct Rule {
  int nth;
  DWORD error;
  bool and_after;
  int seen = 0;
};

struct Hook {
  std::string fn;
  int nth;
  std::function<void()> action;
  int seen = 0;
};

// A registration of CM_Register_Notification.
struct Registration {
  GUID cls{};
  PVOID context = nullptr;
  PCM_NOTIFY_CALLBACK callback = nullptr;
  int running = 0;  // callbacks in progress
  std::set<std::thread::id> in_callback;
};

struct State {
  std::vector<Interface> tree;
  std::map<uintptr_t, Registration> registrations;
  uintptr_t next_registration = 0x10000;
  Notify notify = Notify::kAnnounced;
  int next_iface_id = 1;
  std::map<uintptr_t, Object> objects;
  uintptr_t next_handle = 0x100;
  std::vector<Op> ops;
  std::map<std::string, std::vector<Rule>> rules;
  std::vector<Rule> alloc_rules;
  std::vector<Hook> hooks;
  std::vector<Call> log;
  std::set<void*> blocks;
  std::vector<std::string> violations;
  bool real_waits = false;
  uint64_t clock = 0;
};

// ---- the state and each call's steps (state.cpp) --------------------------
extern std::mutex mu;
extern std::condition_variable_any cv;
State& st();
extern thread_local DWORD last_error;

using Lock = std::unique_lock<std::mutex>;

std::string hname(uintptr_t h);
void log_call(const char* fn, const std::string& arg = {});
void violation(const std::string& what);

// Runs the on_call actions due at this call of `fn`. Called first thing by
// every platform function, before it takes the lock, so that an action can
// use the control interface.
void run_hooks(const char* fn);

// An operation that its issuer cancelled must be seen to end by that issuer
// before the issuer does anything else (see violations() in winsim.h). Every
// platform function calls this with what it concerns: the handle it was given
// and, for GetOverlappedResult, the record.
void check_cancelled(const char* fn, uintptr_t handle, const OVERLAPPED* ov = nullptr);

// Checks the fault rules of `fn`; true when this call is to fail (error set).
bool faulted(const std::string& fn);

Interface* iface_by_id(int id);
Object* object(HANDLE h, Kind kind);
uintptr_t new_handle(Object o);
void signal_event(uintptr_t ev);

// ---- how operations end (operations.cpp) ----------------------------------
// Finishes an operation: the platform's last writes into the caller's
// buffer and record happen here.
void complete(Op& op, DWORD error, const std::vector<uint8_t>* data);
// Completes a scripted operation as its fate says.
void complete_by_fate(Op& op);
Op* op_for(const OVERLAPPED* ov);
// A cancel takes effect some time after CancelIo. With real waits that is a
// short real delay, in which the operation may still complete normally (the
// module sends); otherwise at once. Returns the operation, now ended, or null
// if it is gone.
Op* land_cancel(Lock& l, const OVERLAPPED* ov);
Op* pending_op_for_event(uintptr_t ev);
void forget_ops(const std::function<bool(const Op&)>& pred);
// A pending natural read takes the module's bytes as soon as there are any.
void feed_pending_reads(Interface& i);

// ---- notifications (notify.cpp) -------------------------------------------
// Calls every registration for the class of the interface at `path` whose
// presence changed, outside the lock, as the system's notification thread
// would; each registration's callbacks are counted while they run, so
// that an unregister can wait for them.
void announce(Lock& l, const GUID& cls, const std::string& path, bool arrival);

}  // namespace winsim::internal
