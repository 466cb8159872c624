// winsim's control interface (winsim.h): what a test scripts and observes.
#include "state.h"

#include "tavro_dll.h"

#include <algorithm>
#include <cstdio>

namespace winsim {

using namespace internal;


// The class the modules' driver registers them under, as the library's header
// publishes it.
const GUID kModuleClass = TAVRO_INTERFACE_CLASS_INIT;

// Puts the simulation back to its starting state between tests. next_iface_id is not rewound, so
// an id from before the reset matches no interface added after it.
void reset() {
  Lock l(mu);
  State& s = st();
  s.tree.clear();
  s.objects.clear();
  s.ops.clear();
  s.rules.clear();
  s.alloc_rules.clear();
  s.hooks.clear();
  s.log.clear();
  s.violations.clear();
  s.real_waits = false;
  s.clock = 0;
  s.registrations.clear();
  s.notify = Notify::kAnnounced;
  // Blocks still live belong to whoever allocated them; they are not ours to free.
  s.blocks.clear();
}

// Returns the index the other calls take. It is a position in the tree and shifts when
// move_interface reorders it; the id given here stays with the interface, and open files refer to
// it by that id.
int add_interface(const std::string& path, bool present, bool in_profile, const GUID& cls) {
  Lock l(mu);
  Interface i;
  i.path = path;
  i.present = present;
  i.in_profile = in_profile;
  i.cls = cls;
  i.id = st().next_iface_id++;
  st().tree.push_back(std::move(i));
  return static_cast<int>(st().tree.size() - 1);
}

// The length is a minimum: a shorter path is filled up with 'x' and a longer one is never cut. For
// n = 3 the instance part is "0003" and the unpadded path ends in "tavrosim3".
std::string module_path(int n, size_t length) {
  char inst[16];
  std::snprintf(inst, sizeof inst, "%04d", n);
  std::string p = std::string("\\\\?\\root#tavrosim#") + inst +
                  "#{e0b8c816-61b0-4db1-8d7d-bcd4f0d6d9e7}\\tavrosim" + std::to_string(n);
  // The comparison must come first, since the subtraction is unsigned and would wrap to a huge
  // count.
  if (length > p.size()) p.append(length - p.size(), 'x');
  return p;
}

void add_modules(int n, int first) {
  for (int k = first; k < first + n; ++k) add_interface(module_path(k));
}

// The caller holds mu for as long as it uses the reference. An index outside the tree throws
// std::out_of_range, a negative one too, since the cast makes it huge.
static Interface& at(int index) { return st().tree.at(static_cast<size_t>(index)); }

// Announces without touching the interface's presence, so a test can send a notice that disagrees
// with the tree, or names another path.
void notify(int index, bool arrival, const std::string& path) {
  Lock l(mu);
  const Interface& i = at(index);
  const GUID cls = i.cls;
  const std::string named = path.empty() ? i.path : path;
  announce(l, cls, named, arrival);
}

void set_notifications(Notify mode) {
  Lock l(mu);
  st().notify = mode;
}

int open_notifications() {
  Lock l(mu);
  return static_cast<int>(st().registrations.size());
}

// Removal ends the interface's pending operations and invalidates its open files before the change
// is announced. Setting the state it already has announces nothing.
void set_present(int index, bool present) {
  Lock l(mu);
  Interface& i = at(index);
  const bool changed = i.present != present;
  if (i.present && !present) {
    // Files keep the generation they were opened at, so transfer refuses them even after the
    // module returns: one opened at generation 0 stays broken once this reaches 1.
    ++i.generation;
    for (Op& op : st().ops) {
      auto f = st().objects.find(op.file);
      if (op.state == OpState::kPending && f != st().objects.end() && f->second.iface_id == i.id)
        complete(op, ERROR_BROKEN_PIPE, nullptr);
    }
    // Both pipes can be opened again after a return, and bytes the host had not read are lost.
    i.open[1] = i.open[2] = false;
    i.to_host.clear();
  }
  i.present = present;
  if (changed) {
    const GUID cls = i.cls;
    const std::string path = i.path;
    announce(l, cls, path, present);
  }
}

void set_in_profile(int index, bool in_profile) {
  Lock l(mu);
  at(index).in_profile = in_profile;
}

// The target position counts after the removal: with A, B, C, moving 0 to 2 gives B, C, A.
void move_interface(int index, int to) {
  Lock l(mu);
  Interface i = std::move(at(index));
  st().tree.erase(st().tree.begin() + index);
  st().tree.insert(st().tree.begin() + to, std::move(i));
}

const std::string& interface_path(int index) {
  Lock l(mu);
  return at(index).path;
}

int interface_count() {
  Lock l(mu);
  return static_cast<int>(st().tree.size());
}

Fate now(std::vector<uint8_t> bytes) {
  Fate f;
  f.kind = Fate::kNow;
  f.use_bytes = !bytes.empty();
  f.bytes = std::move(bytes);
  return f;
}
Fate during_wait(std::vector<uint8_t> bytes) {
  Fate f = now(std::move(bytes));
  f.kind = Fate::kDuringWait;
  return f;
}
// WaitForSingleObject with a finite time reports a timeout, yet the operation has ended by the
// time the caller can cancel it.
Fate in_window(std::vector<uint8_t> bytes) {
  Fate f = now(std::move(bytes));
  f.kind = Fate::kInWindow;
  return f;
}
Fate never() {
  Fate f;
  f.kind = Fate::kNever;
  return f;
}
// The transfer call itself fails with this error; with pending_fail it first reports
// ERROR_IO_PENDING and the error comes from a later wait.
Fate fail(DWORD error) {
  Fate f;
  f.kind = Fate::kFail;
  f.error = error;
  return f;
}
Fate pending_fail(DWORD error) {
  Fate f;
  f.kind = Fate::kPendingFail;
  f.error = error;
  return f;
}
Fate partial_read(std::vector<uint8_t> bytes) {
  Fate f = now(std::move(bytes));
  f.kind = Fate::kPartial;
  return f;
}
Fate partial_write(long count) {
  Fate f;
  f.kind = Fate::kPartial;
  f.count = count;
  return f;
}
Fate wait_fails() {
  Fate f;
  f.kind = Fate::kWaitFails;
  return f;
}

// Each transfer on the pipe takes one fate, oldest first; with none queued, transfer decides by
// what the module has sent.
void queue_fate(int index, Pipe pipe, const Fate& fate) {
  Lock l(mu);
  at(index).fates[pipe].push_back(fate);
}

// The bytes are queued before the pending reads are fed, so a read already waiting can take them.
void module_send(int index, const std::vector<uint8_t>& bytes) {
  Lock l(mu);
  Interface& i = at(index);
  i.to_host.insert(i.to_host.end(), bytes.begin(), bytes.end());
  feed_pending_reads(i);
}

std::vector<uint8_t> module_received(int index) {
  Lock l(mu);
  return at(index).from_host;
}

size_t module_queued(int index) {
  Lock l(mu);
  return at(index).to_host.size();
}

bool pipe_open(int index, Pipe pipe) {
  Lock l(mu);
  return at(index).open[pipe];
}

void set_real_waits(bool on) {
  Lock l(mu);
  st().real_waits = on;
}

uint64_t clock_ms() {
  Lock l(mu);
  return st().clock;
}

void fail_call(const std::string& fn, int nth, DWORD error, bool and_after) {
  Lock l(mu);
  st().rules[fn].push_back({nth, error, and_after});
}

// With nth = 2 the second allocation counted by the rule fails, and with and_after every later one
// too. The error is 0 because winsim_malloc reports failure by a null pointer alone.
void fail_alloc(int nth, bool and_after) {
  Lock l(mu);
  st().alloc_rules.push_back({nth, 0, and_after});
}

void on_call(const std::string& fn, int nth, std::function<void()> action) {
  Lock l(mu);
  st().hooks.push_back({fn, nth, std::move(action)});
}

// Fates queued on the interfaces and the call log are kept.
void clear_faults() {
  Lock l(mu);
  st().rules.clear();
  st().alloc_rules.clear();
  st().hooks.clear();
}

std::vector<Call> calls() {
  Lock l(mu);
  return st().log;
}

std::vector<std::string> call_names() {
  Lock l(mu);
  std::vector<std::string> out;
  for (const Call& c : st().log) out.push_back(c.fn);
  return out;
}

int call_count(const std::string& fn) {
  Lock l(mu);
  return static_cast<int>(std::count_if(st().log.begin(), st().log.end(),
                                        [&](const Call& c) { return c.fn == fn; }));
}

void clear_log() {
  Lock l(mu);
  st().log.clear();
}

static int count_kind(Kind k) {
  Lock l(mu);
  return static_cast<int>(std::count_if(st().objects.begin(), st().objects.end(),
                                        [k](const auto& o) { return o.second.kind == k; }));
}
int open_handles() {
  Lock l(mu);
  return static_cast<int>(st().objects.size());
}
int open_files() { return count_kind(Kind::kFile); }
int open_events() { return count_kind(Kind::kEvent); }
int open_sets() { return count_kind(Kind::kSet); }

size_t live_allocations() {
  Lock l(mu);
  return st().blocks.size();
}

std::vector<std::string> violations() {
  Lock l(mu);
  return st().violations;
}

// Finished operations stay in ops until their result is collected, hence the test on the state.
int pending_operations() {
  Lock l(mu);
  return static_cast<int>(std::count_if(st().ops.begin(), st().ops.end(),
                                        [](const Op& o) { return o.state == OpState::kPending; }));
}

std::string handle_name(HANDLE h) { return hname(reinterpret_cast<uintptr_t>(h)); }

}  // namespace winsim
