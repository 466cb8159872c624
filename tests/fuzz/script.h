// The scripted platform of the fuzz targets: an input is read as a machine
// (a few module interfaces, some attached, some in the profile) and a
// sequence of steps -- plug, unplug, a module sending, a transfer's fate, a
// platform call made to fail, a module pulled out in the middle of a call,
// and the library's own calls, which each edition's target adds. After every
// step the machine must be clean:
//   - winsim saw no misuse and no transfer is left pending;
//   - no device information set is open, and every open file handle and
//     event is a channel in one of the edition's slots or belongs to an open
//     module handle (nothing leaked);
//   - every path copy on the heap belongs to a row of the edition's table;
//   - a transfer's waits add up to no more than its time-outs allow.
// At the end (and at every reload step) the library is unloaded, and then
// nothing at all may be left open or allocated.
//
// Waits take simulated time, so a call that would block without end shows
// up as misuse (a wait for what nothing will end) rather than as a hang;
// libFuzzer's -timeout catches anything else that does not return.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "winsim.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID);

namespace fuzz {

constexpr int kMaxInterfaces = 6;
constexpr int kMaxSteps = 256;

// The input, read a byte at a time; zeros once it is used up.
class Script {
 public:
  Script(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool more() const { return i_ < n_; }
  uint8_t byte() { return i_ < n_ ? p_[i_++] : 0; }
  uint32_t below(uint32_t k) { return byte() % k; }
  uint32_t word() {
    uint32_t w = 0;
    for (int k = 0; k < 4; ++k) w = w << 8 | byte();
    return w;
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t i_ = 0;
};

[[noreturn]] inline void fail(const std::string& step, const std::string& what) {
  fprintf(stderr, "after step %s: %s\n", step.c_str(), what.c_str());
  for (const std::string& v : winsim::violations()) fprintf(stderr, "  winsim: %s\n", v.c_str());
  abort();
}

// What each edition's target tells the driver about its tables.
struct Edition {
  const char* name;
  uint32_t slots;                              // device numbers with a slot
  HANDLE (*slot)(uint32_t devNo, bool write);  // the handle in that slot
  size_t (*path_copies)();                     // rows holding a path copy
  // Runs one of the edition's calls, chosen and fed from the script; returns
  // its name and sets *budget to the simulated milliseconds its waits may
  // take (0 for calls that never wait).
  std::function<std::string(Script&, uint64_t* budget)> call;
  // Files and events held by what the edition hands out besides its slots
  // (module handles); none when it hands out nothing.
  std::function<std::pair<int, int>()> held_elsewhere = [] { return std::make_pair(0, 0); };
  // Operations pending by design between two calls (transfers started on a
  // completion queue); none where the edition has no such thing.
  std::function<int()> started = [] { return 0; };
};

// Device numbers worth trying: the attached range and the edges of the table.
inline uint32_t device_number(Script& s, uint32_t slots) {
  const uint8_t b = s.byte();
  switch (b % 16) {
    case 0:
      return slots - 1;
    case 1:
      return slots;
    case 2:
      return slots + 1;
    case 3:
      return 0xFFFFFFFFu;
    default:
      return b % 16 % 6;
  }
}

// A transfer's time-out: mostly short, sometimes a poll.
inline uint32_t timeout(Script& s) {
  static const uint32_t kTimeouts[] = {0, 0, 1, 2, 5, 10, 50, 1000};
  return kTimeouts[s.below(8)];
}

// A buffer of exactly `length` bytes, so that a transfer running past the
// length it was given is caught by AddressSanitizer.
struct Buffer {
  explicit Buffer(uint32_t length) : length(length), data(static_cast<uint8_t*>(malloc(length ? length : 1))) {
    for (uint32_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i);
  }
  ~Buffer() { free(data); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  uint32_t length;
  uint8_t* data;
};

// A place for the count, or none; a count larger than the length is a fault.
struct Count {
  explicit Count(Script& s) : given(s.byte() % 4 != 0) {}
  uint32_t* ptr() { return given ? &value : nullptr; }
  void check(const std::string& step, uint32_t length) const {
    if (given && value != kUntouched && value > length)
      fail(step, "count " + std::to_string(value) + " beyond the length " + std::to_string(length));
  }
  static constexpr uint32_t kUntouched = 0xA5A5A5A5u;
  bool given;
  uint32_t value = kUntouched;
};

class Driver {
 public:
  explicit Driver(const Edition& e) : e_(e) {}

  void run(const uint8_t* data, size_t size) {
    Script s(data, size);
    winsim::reset();
    // The machine: up to four interfaces, each attached or not, in the profile or not.
    const int n = static_cast<int>(s.below(5));
    const uint8_t present = s.byte(), profile = ~s.byte();
    for (int k = 0; k < n; ++k) winsim::add_interface(winsim::module_path(k), present >> k & 1, profile >> k & 1);
    load();
    check("load");
    for (int step = 0; step < kMaxSteps && s.more(); ++step) {
      uint64_t budget = 0;
      const uint64_t before = winsim::clock_ms();
      const std::string name = this->step(s, &budget);
      check(name);
      const uint64_t spent = winsim::clock_ms() - before;
      if (spent > budget)
        fail(name, "waited " + std::to_string(spent) + " ms, more than its time-outs allow (" + std::to_string(budget) +
                       " ms)");
    }
    unload("unload");
  }

 private:
  int interface(Script& s) {
    const int n = winsim::interface_count();
    return n ? static_cast<int>(s.below(static_cast<uint32_t>(n))) : -1;
  }

  std::string step(Script& s, uint64_t* budget) {
    switch (s.below(12)) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
        return e_.call(s, budget);
      case 6: {
        const int k = interface(s);
        if (k < 0) return "plug (none)";
        const bool on = s.byte() & 1;
        winsim::set_present(k, on);
        return std::string(on ? "plug " : "unplug ") + std::to_string(k);
      }
      case 7: {
        const int k = interface(s);
        if (k < 0) return "send (none)";
        std::vector<uint8_t> bytes(s.below(80));
        for (uint8_t& b : bytes) b = s.byte();
        winsim::module_send(k, bytes);
        return "module " + std::to_string(k) + " sends " + std::to_string(bytes.size());
      }
      case 8: {
        const int k = interface(s);
        if (k < 0) return "fate (none)";
        static const DWORD kErrors[] = {ERROR_GEN_FAILURE, ERROR_HANDLE_EOF, ERROR_BROKEN_PIPE,
                                        ERROR_OPERATION_ABORTED};
        const DWORD error = kErrors[s.below(4)];
        std::vector<uint8_t> bytes(s.below(8));
        for (uint8_t& b : bytes) b = s.byte();
        winsim::Fate f;
        switch (s.below(7)) {
          case 0:
            f = winsim::now(bytes);
            break;
          case 1:
            f = winsim::during_wait(bytes);
            break;
          case 2:
            f = winsim::in_window(bytes);
            break;
          case 3:
            f = winsim::never();
            break;
          case 4:
            f = winsim::fail(error);
            break;
          case 5:
            f = winsim::pending_fail(error);
            break;
          default:
            f = winsim::wait_fails();
            break;
        }
        if (s.byte() & 1) f.count = s.below(8);  // a write that the module takes in part
        const winsim::Pipe pipe = s.byte() & 1 ? winsim::kReadPipe : winsim::kWritePipe;
        winsim::queue_fate(k, pipe, f);
        return "fate for " + std::to_string(k);
      }
      case 9: {
        // Calls that may fail without leaving anything behind for the
        // library to release. (A refused CloseHandle or
        // SetupDiDestroyDeviceInfoList leaves its object open by the
        // platform's choice; a refused CancelIo or GetOverlappedResult wait
        // would leave the library nothing safe to do but wait on.)
        static const char* const kCalls[] = {"SetupDiGetClassDevsA",
                                             "SetupDiEnumDeviceInterfaces",
                                             "SetupDiGetDeviceInterfaceDetailA",
                                             "CreateFileA",
                                             "ReadFile",
                                             "WriteFile",
                                             "WaitForSingleObject",
                                             "CreateEventA",
                                             "ResetEvent"};
        const int which = static_cast<int>(s.below(10));
        const int nth = 1 + static_cast<int>(s.below(4));
        if (which == 9) {
          winsim::fail_alloc(nth);
          return "allocation " + std::to_string(nth) + " fails";
        }
        winsim::fail_call(kCalls[which], nth, ERROR_GEN_FAILURE);
        return std::string(kCalls[which]) + " " + std::to_string(nth) + " fails";
      }
      case 10: {
        // A module plugged or pulled out in the middle of a later call.
        static const char* const kCalls[] = {"WaitForSingleObject", "SetupDiEnumDeviceInterfaces", "CreateFileA",
                                             "ReadFile", "GetOverlappedResult"};
        const int k = interface(s);
        if (k < 0) return "churn (none)";
        const char* fn = kCalls[s.below(5)];
        const int nth = 1 + static_cast<int>(s.below(3));
        const bool on = s.byte() & 1;
        winsim::on_call(fn, nth, [k, on] { winsim::set_present(k, on); });
        return std::string(on ? "plug " : "unplug ") + std::to_string(k) + " during " + fn;
      }
      default: {
        const uint8_t b = s.byte();
        if (b % 4 == 0) {
          // Unload and load again: nothing may survive the unload.
          unload("reload");
          load();
          return "reload";
        }
        // A module installed after the library was loaded, at times with
        // the longest path accepted or the shortest refused.
        const int k = winsim::interface_count();
        if (k >= kMaxInterfaces) return "install (full)";
        static const size_t kLengths[] = {0, 0, 259, 260};
        winsim::add_interface(winsim::module_path(k, kLengths[b / 4 % 4]), b & 0x40, !(b & 0x80));
        return "install " + std::to_string(k);
      }
    }
  }

  void load() {
    if (!DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr)) fail("load", "attach failed");
  }

  void unload(const char* why) {
    winsim::clear_faults();
    check(why);
    if (!DllMain(nullptr, DLL_PROCESS_DETACH, nullptr)) fail(why, "detach failed");
    if (!winsim::violations().empty()) fail(why, "platform misuse during unload");
    if (winsim::open_handles() != 0)
      fail(why, std::to_string(winsim::open_handles()) + " handles left open after unload");
    if (winsim::live_allocations() != 0)
      fail(why, std::to_string(winsim::live_allocations()) + " heap blocks left after unload");
  }

  void check(const std::string& step) {
    if (!winsim::violations().empty()) fail(step, "platform misuse");
    if (winsim::pending_operations() != e_.started())
      fail(step, std::to_string(winsim::pending_operations()) + " transfers pending, " + std::to_string(e_.started()) +
                     " of them started on a queue: a transfer was left behind");
    const std::pair<int, int> elsewhere = e_.held_elsewhere();
    if (winsim::open_events() != elsewhere.second)
      fail(step, std::to_string(winsim::open_events()) + " events open, " + std::to_string(elsewhere.second) +
                     " of them module handles': an event leaked");
    if (winsim::open_sets() != 0)
      fail(step, std::to_string(winsim::open_sets()) + " device information sets left open");
    // The script reaches device numbers 0..5 and the table's last: only
    // those slots can hold a channel. A handle stored anywhere else would
    // show as a file open outside the slots looked at, that is as a leak.
    std::set<HANDLE> held;
    size_t slots = 0;
    for (uint32_t d = 0; d < e_.slots; d = d < 7 ? d + 1 : std::max(d + 1, e_.slots - 1)) {
      for (bool write : {true, false}) {
        HANDLE h = e_.slot(d, write);
        if (h == INVALID_HANDLE_VALUE) continue;
        ++slots;
        held.insert(h);
      }
    }
    if (held.size() != slots) fail(step, "one handle in two slots");
    if (static_cast<size_t>(winsim::open_files()) != held.size() + static_cast<size_t>(elsewhere.first))
      fail(step, std::to_string(winsim::open_files()) + " files open, " + std::to_string(held.size()) +
                     " of them in slots and " + std::to_string(elsewhere.first) +
                     " in module handles: a handle leaked");
    if (winsim::live_allocations() != e_.path_copies())
      fail(step, std::to_string(winsim::live_allocations()) + " heap blocks, " + std::to_string(e_.path_copies()) +
                     " of them path copies in the table: a copy leaked");
  }

  const Edition& e_;
};

}  // namespace fuzz
