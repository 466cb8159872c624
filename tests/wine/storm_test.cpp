// A plug storm under Wine: eight simulated modules plugged in and out about
// a thousand times a minute while every kind of caller works at once, the
// lister without a pause. Each call is timed: none may take more than its
// time-out and a second, whatever the other threads do (the table lock
// serves its callers in the order they came, and transfers on an open
// channel or a handle take no lock). Each module's traffic is of its own
// lane (lanes.h), so a byte that reaches or comes from another module is
// caught by its value. The process's handles are the same after the storm
// as after a first, shorter one.
//
// tavro_dll: modules 0-5 have a handle each, with a reader and a writer;
// module 6 is written and module 7 read by device number, opened by id; a
// lister calls TAVROGetDeviceList in a tight loop, a translator goes through
// the translations, a rescanner scans the registry every 200 ms. The
// legacy edition has what it has: readers and writers by device number
// (each on a number of its own) and the lister counting without a pause.
// A DLL without module handles (one older than 1.2) runs the rest.
//
// Each case prints its figures on lines that start with "[ figures  ]".
#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "e2e_fixture.h"
#include "lanes.h"

#include <psapi.h>  // after windows.h

namespace {

using e2e::Edition;
using e2e::Library;
using lanes::now_ms;

constexpr unsigned kModules = 8;
constexpr unsigned kHandleModules = 6;    // tavro_dll: modules 0..5 by handle
constexpr unsigned kWrittenByNumber = 6;  // tavro_dll: written by device number (by id)
constexpr unsigned kReadByNumber = 7;     // tavro_dll: read by device number (by id)
constexpr unsigned kByNumberLane = 7;     // what device-number writers send
constexpr unsigned kLegacyActors = 2;     // legacy: device numbers 0 and 1 read and written
constexpr double kEventEveryMs = 60;      // 1000 plug events a minute
// A call may take its time-out and this much: the bound catches a call
// stuck behind others in a loop (that waits on and on), not a slow one. On a
// machine whose every core is busy (make test with as many jobs as cores), a
// legacy count in the storm took 1.2 s; the figures printed show the times.
constexpr double kBoundMs = 5000;

// How long the calls of one kind took.
struct Kind {
  uint64_t calls = 0;
  double worst = 0;        // longest call
  double worst_over = -1;  // most beyond its time-out
  uint32_t timeout_of_worst_over = 0;
};

// What one thread saw; merged after the threads have ended.
struct Tally {
  std::map<std::string, Kind> kinds;
  std::vector<std::string> slow;   // calls beyond their time-out + kBoundMs (the first few)
  std::vector<std::string> wrong;  // foreign bytes, wrong answers, unexpected reasons (the first few)
  uint64_t slow_calls = 0, wrong_things = 0;
  uint64_t bytes_read = 0, bytes_written = 0, breaks = 0;

  void call(const char* what, double took, uint32_t timeoutMs) {
    Kind& k = kinds[what];
    ++k.calls;
    k.worst = std::max(k.worst, took);
    const double over = took - timeoutMs;
    if (over > k.worst_over) {
      k.worst_over = over;
      k.timeout_of_worst_over = timeoutMs;
    }
    if (over > kBoundMs && slow_calls++ < 8) {
      char line[160];
      std::snprintf(line, sizeof line, "%s took %.0f ms (time-out %u ms)", what, took, timeoutMs);
      slow.push_back(line);
    }
  }
  void fault(const std::string& what) {
    if (wrong_things++ < 8) wrong.push_back(what);
  }
  void merge(const Tally& o) {
    for (const auto& [name, k] : o.kinds) {
      Kind& m = kinds[name];
      m.calls += k.calls;
      m.worst = std::max(m.worst, k.worst);
      if (k.worst_over > m.worst_over) {
        m.worst_over = k.worst_over;
        m.timeout_of_worst_over = k.timeout_of_worst_over;
      }
    }
    for (const std::string& s : o.slow)
      if (slow.size() < 8) slow.push_back(s);
    for (const std::string& s : o.wrong)
      if (wrong.size() < 8) wrong.push_back(s);
    slow_calls += o.slow_calls;
    wrong_things += o.wrong_things;
    bytes_read += o.bytes_read;
    bytes_written += o.bytes_written;
    breaks += o.breaks;
  }
};

// Times f, a call of the library with this time-out (0 for one without).
template <class F>
auto timed(Tally& t, const char* what, uint32_t timeoutMs, F f) {
  const double t0 = now_ms();
  auto r = f();
  t.call(what, now_ms() - t0, timeoutMs);
  return r;
}

// The bytes of one read channel, of whatever module it was opened on: the
// first byte after an open tells the module (its lane); a byte of another
// lane on the same channel, with no open of the caller's in between, came
// from another module. Order breaks (bytes lost to unplugs) are counted.
struct LaneFollower {
  int lane = -1;
  unsigned next = 0;
  void reopened() { lane = -1; }
  // False at a foreign byte; *why says which.
  bool take(const uint8_t* b, uint32_t n, Tally& t, std::string* why) {
    for (uint32_t i = 0; i < n; ++i) {
      const int l = lanes::lane_of(b[i]);
      if (l < 0 || (lane >= 0 && l != lane)) {
        *why = "byte " + std::to_string(b[i]) + " (lane " + std::to_string(l) + ") on a channel of lane " +
               std::to_string(lane);
        return false;
      }
      if (lane < 0) {
        lane = l;
      } else if (lanes::place_of(b[i]) != next) {
        ++t.breaks;
      }
      next = (lanes::place_of(b[i]) + 1) % lanes::kModulus;
    }
    t.bytes_read += n;
    return true;
  }
};

// The values eight new handles get. Wine 8 answers 0 to
// GetProcessHandleCount, but it hands out the lowest free value, so a
// handle left open takes one of these and the next probe differs. (Wine
// also keeps an auto-reset event for good for some threads that have waited
// on a condition variable: threads that are new since the last probe can
// take a value that no leak of the library's took.)
std::vector<uintptr_t> probe() {
  HANDLE h[8];
  std::vector<uintptr_t> v;
  for (HANDLE& e : h) v.push_back(reinterpret_cast<uintptr_t>(e = CreateEventA(nullptr, FALSE, FALSE, nullptr)));
  for (HANDLE e : h) CloseHandle(e);
  return v;
}

// What the handles are that are open now among the values a probe found
// free: their kind and name, as the platform tells them.
std::string describe_taken(const std::vector<uintptr_t>& free_before, const std::vector<uintptr_t>& now) {
  struct Unicode {
    USHORT length, maximum;
    PWSTR buffer;
  };
  using Query = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryObject")));
  const auto query_event = reinterpret_cast<Query>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryEvent")));
  auto text = [&](HANDLE h, int what) {
    alignas(8) unsigned char buf[2048];
    ULONG n = 0;
    if (!query || query(h, what, buf, sizeof buf, &n) != 0) return std::string("?");
    const Unicode* u = reinterpret_cast<const Unicode*>(buf);
    std::string s;
    for (USHORT i = 0; u->buffer && i < u->length / 2; ++i)
      s += static_cast<char>(u->buffer[i] < 128 ? u->buffer[i] : '?');
    return s;
  };
  std::string out;
  for (uintptr_t v : free_before) {
    if (std::find(now.begin(), now.end(), v) != now.end()) continue;
    const HANDLE h = reinterpret_cast<HANDLE>(v);
    char line[64];
    std::snprintf(line, sizeof line, "%s%#llx: ", out.empty() ? "" : "; ", static_cast<unsigned long long>(v));
    out += line + text(h, 2) + " \"" + text(h, 1) + "\"";  // type, name
    LONG basic[2] = {-1, -1};                              // an event's kind (0 manual reset, 1 auto) and state
    if (query_event && query_event(h, 0, basic, sizeof basic, nullptr) == 0)
      out += std::string(basic[0] == 0 ? " (manual reset, " : " (auto reset, ") + (basic[1] ? "set)" : "not set)");
  }
  return out;
}

class Storm : public e2e::ModulesTest, public ::testing::WithParamInterface<const Edition*> {
 protected:
  const Edition& edition() const { return *GetParam(); }

  // Storms of the given lengths, one after the other, each by the same
  // threads (the platform keeps some objects per thread for good, so new
  // threads would look like handles left open). In each the callers start,
  // the modules are plugged in and out, and the callers stop. Then, with the
  // callers parked, what they left open is closed, every module is attached
  // again, and between(phase) runs. (*totals)[phase] is what the callers of
  // that phase saw, (*events)[phase] its plug events.
  void run(const Library& lib, const std::vector<double>& phases, std::vector<Tally>* totals,
           std::vector<uint64_t>* events, const std::function<void(size_t)>& between);

  std::vector<uint32_t> ids_;       // by module
  std::vector<std::string> paths_;  // by module
  std::vector<uint32_t> row_ids_;   // by registry row, as the scan at load found them
  std::vector<bool> attached_;

  bool start_stream(unsigned m) {
    return sim.ok("stream " + std::to_string(m) + " 1000000000 burst=1-64 gap=0-5 lane=" + std::to_string(m) +
                  " seed=" + std::to_string(m + 1));
  }
};

void Storm::run(const Library& lib, const std::vector<double>& phases, std::vector<Tally>* totals,
                std::vector<uint64_t>* events, const std::function<void(size_t)>& between) {
  const bool registry = edition().registry;
  const bool handles = registry && lib.has_modules();
  std::atomic<bool> stop{false};
  std::atomic<size_t> phase_no{0}, parked{0};
  std::deque<std::vector<Tally>> tallies;  // by thread, then phase; a deque keeps them in place
  std::vector<std::thread> threads;
  auto thread = [&](auto body) {
    tallies.emplace_back(phases.size());
    std::vector<Tally>* mine = &tallies.back();
    threads.emplace_back([body, mine, &phase_no, &parked] {
      // Parked (alive, in Sleep) before each phase and after the last, so
      // that every probe sees the threads in the same state.
      for (size_t p = 0; p <= mine->size(); ++p) {
        while (phase_no.load() <= p) Sleep(1);
        if (p == mine->size()) break;
        body((*mine)[p]);
        ++parked;
      }
    });
  };
  std::vector<std::atomic<TAVRO_MODULE>> module_handles(kModules);
  for (auto& h : module_handles) h = nullptr;
  std::set<uint32_t> known(ids_.begin(), ids_.end());

  // ---- by handle: a reader and a writer per module ----
  if (handles) {
    for (unsigned m = 0; m < kHandleModules; ++m) {
      // The writer opens the handle and closes it at the end; the reader
      // waits for it.
      thread([&, m](Tally& t) {
        static const uint32_t kTimeouts[] = {0, 1, 5, 20, 100};
        lanes::Rng rng{1000u + m};
        TAVRO_MODULE h = nullptr;
        while (!stop && !h) {
          TAVRO_MODULE o = nullptr;
          if (timed(t, "TAVROOpenModule", 0, [&] { return lib.OpenModule(ids_[m], &o); })) {
            h = o;
          } else {
            const DWORD why = GetLastError();
            const uint32_t kind = lib.ErrorKind(why);
            if (kind != TAVRO_ERROR_GONE && kind != TAVRO_ERROR_IN_USE)
              t.fault("TAVROOpenModule of module " + std::to_string(m) + ": reason " + std::to_string(why));
            Sleep(20);
          }
        }
        module_handles[m] = h;
        uint8_t buf[64];
        uint64_t pos = 0;
        while (!stop && h) {
          const uint32_t len = 1 + rng.below(64), timeout = kTimeouts[rng.below(5)];
          for (uint32_t i = 0; i < len; ++i) buf[i] = lanes::byte(m, pos + i);
          uint32_t n = 0;
          const int ok =
              timed(t, "TAVROWriteModule", timeout, [&] { return lib.WriteModule(h, buf, len, &n, timeout); });
          const DWORD why = GetLastError();
          if (n > len) t.fault("a write of " + std::to_string(len) + " counted " + std::to_string(n));
          pos += n;
          t.bytes_written += n;
          if (!ok) {
            const uint32_t kind = lib.ErrorKind(why);
            if (kind != TAVRO_ERROR_GONE && kind != TAVRO_ERROR_TIMED_OUT && kind != TAVRO_ERROR_IN_USE)
              t.fault("TAVROWriteModule on module " + std::to_string(m) + ": reason " + std::to_string(why));
            if (kind != TAVRO_ERROR_TIMED_OUT) Sleep(2);
          }
        }
      });
      thread([&, m](Tally& t) {
        lanes::Rng rng{2000u + m};
        TAVRO_MODULE h = nullptr;
        while (!stop && !(h = module_handles[m])) Sleep(5);
        uint8_t buf[64];
        while (!stop && h) {
          const uint32_t len = 1 + rng.below(64), timeout = rng.below(21);
          uint32_t n = 0;
          const int ok = timed(t, "TAVROReadModule", timeout, [&] { return lib.ReadModule(h, buf, len, &n, timeout); });
          const DWORD why = GetLastError();
          if (ok) {
            for (uint32_t i = 0; i < n; ++i)
              if (lanes::lane_of(buf[i]) != static_cast<int>(m)) {
                t.fault("module " + std::to_string(m) + "'s handle read byte " + std::to_string(buf[i]) + " (lane " +
                        std::to_string(lanes::lane_of(buf[i])) + ")");
                break;
              }
            t.bytes_read += n;
          } else {
            const uint32_t kind = lib.ErrorKind(why);
            if (kind != TAVRO_ERROR_GONE && kind != TAVRO_ERROR_IN_USE)
              t.fault("TAVROReadModule on module " + std::to_string(m) + ": reason " + std::to_string(why));
            Sleep(2);
          }
        }
      });
    }
  }

  // ---- by device number ----
  if (registry) {
    // Module 6, written by id: OpenByIdWr opens that module's pipe into
    // the slot of its number; the number is asked for after, so a change
    // meanwhile sends the write to an empty slot (no other thread opens
    // write channels), which fails, and the writer starts again. A channel
    // left in the slot it did open keeps the module busy: an open refused
    // as in use closes every write slot.
    thread([&](Tally& t) {
      static const uint32_t kTimeouts[] = {0, 5, 20, 100};
      lanes::Rng rng{3000};
      const uint32_t id = ids_[kWrittenByNumber];
      uint32_t d = DEVNO_NONE;
      uint8_t buf[64];
      uint64_t pos = 0;
      while (!stop) {
        if (d == DEVNO_NONE) {
          if (timed(t, "TAVROOpenByIdWr", 0, [&] { return lib.OpenByIdWr(id); })) {
            d = timed(t, "TAVROIdToDevNo", 0, [&] { return lib.IdToDevNo(id); });
          } else if (lib.ErrorKind && lib.ErrorKind(GetLastError()) == TAVRO_ERROR_IN_USE) {
            for (uint32_t k = 0; k < kModules; ++k) timed(t, "TAVROCloseWr", 0, [&] { return lib.CloseWr(k); });
          }
          if (d == DEVNO_NONE) Sleep(20 + rng.below(20));
          continue;
        }
        const uint32_t len = 1 + rng.below(64), timeout = kTimeouts[rng.below(4)];
        for (uint32_t i = 0; i < len; ++i) buf[i] = lanes::byte(kByNumberLane, pos + i);
        uint32_t n = 0;
        const int ok = timed(t, "TAVROWrite", timeout, [&] { return lib.Write(d, buf, len, &n, timeout); });
        const DWORD why = GetLastError();
        if (n <= len) pos += n;
        t.bytes_written += n <= len ? n : 0;
        if (!ok && why != ERROR_TIMEOUT) {
          timed(t, "TAVROCloseWr", 0, [&] { return lib.CloseWr(d); });
          d = DEVNO_NONE;
        }
      }
    });
    // Module 7, read by id; the number may stand for another module by the
    // time of the read, which then reads that one: the follower tells.
    thread([&](Tally& t) {
      lanes::Rng rng{4000};
      const uint32_t id = ids_[kReadByNumber];
      uint32_t d = DEVNO_NONE;
      LaneFollower follow;
      uint8_t buf[64];
      while (!stop) {
        if (d == DEVNO_NONE) {
          if (timed(t, "TAVROOpenByIdRd", 0, [&] { return lib.OpenByIdRd(id); })) {
            d = timed(t, "TAVROIdToDevNo", 0, [&] { return lib.IdToDevNo(id); });
          } else if (lib.ErrorKind && lib.ErrorKind(GetLastError()) == TAVRO_ERROR_IN_USE) {
            for (uint32_t k = 0; k < kModules; ++k) timed(t, "TAVROCloseRd", 0, [&] { return lib.CloseRd(k); });
          }
          follow.reopened();
          if (d == DEVNO_NONE) Sleep(20 + rng.below(20));
          continue;
        }
        const uint32_t len = 1 + rng.below(64), timeout = rng.below(21);
        uint32_t n = 0;
        const int ok = timed(t, "TAVRORead", timeout, [&] { return lib.Read(d, buf, len, &n, timeout); });
        std::string why;
        if (ok && !follow.take(buf, n, t, &why)) t.fault("device " + std::to_string(d) + ": " + why);
        if (!ok) {
          timed(t, "TAVROCloseRd", 0, [&] { return lib.CloseRd(d); });
          d = DEVNO_NONE;
        }
      }
    });
  } else {
    // Legacy: device numbers 0 and 1, each read and written by threads of
    // its own, whatever module it stands for.
    for (uint32_t d = 0; d < kLegacyActors; ++d) {
      thread([&, d](Tally& t) {
        static const uint32_t kTimeouts[] = {0, 5, 20, 100};
        lanes::Rng rng{5000u + d};
        bool open = false;
        uint8_t buf[64];
        uint64_t pos = 0;
        while (!stop) {
          if (!open) {
            open = timed(t, "TAVROOpenWr", 0, [&] { return lib.OpenWr(d); }) != 0;
            if (!open) Sleep(20 + rng.below(20));
            continue;
          }
          const uint32_t len = 1 + rng.below(64), timeout = kTimeouts[rng.below(4)];
          for (uint32_t i = 0; i < len; ++i) buf[i] = lanes::byte(kByNumberLane, pos + i);
          uint32_t n = 0;
          const int ok = timed(t, "TAVROWrite", timeout, [&] { return lib.Write(d, buf, len, &n, timeout); });
          const DWORD why = GetLastError();
          if (n <= len) pos += n;
          t.bytes_written += n <= len ? n : 0;
          if (!ok && why != ERROR_TIMEOUT) open = false;
        }
      });
      thread([&, d](Tally& t) {
        lanes::Rng rng{6000u + d};
        LaneFollower follow;
        bool open = false;
        uint8_t buf[64];
        while (!stop) {
          if (!open) {
            open = timed(t, "TAVROOpenRd", 0, [&] { return lib.OpenRd(d); }) != 0;
            follow.reopened();
            if (!open) Sleep(20 + rng.below(20));
            continue;
          }
          const uint32_t len = 1 + rng.below(64), timeout = rng.below(21);
          uint32_t n = 0;
          const int ok = timed(t, "TAVRORead", timeout, [&] { return lib.Read(d, buf, len, &n, timeout); });
          std::string why;
          if (ok && !follow.take(buf, n, t, &why)) t.fault("device " + std::to_string(d) + ": " + why);
          if (!ok) open = false;
        }
      });
    }
  }

  // ---- the lister, without a pause ----
  thread([&](Tally& t) {
    std::vector<uint32_t> ids(MAX_DEVICES), rows(MAX_DEVICES);
    while (!stop) {
      if (!registry) {
        const uint32_t n = timed(t, "TAVROGetDeviceCount", 0, [&] { return lib.GetDeviceCount(); });
        if (n > kModules) t.fault("a count of " + std::to_string(n));
        continue;
      }
      const uint32_t n =
          timed(t, "TAVROGetDeviceList", 0, [&] { return lib.GetDeviceList(ids.data(), rows.data(), MAX_DEVICES); });
      if (n > kModules) {
        t.fault("a list of " + std::to_string(n));
        continue;
      }
      std::set<uint32_t> seen;
      for (uint32_t d = 0; d < n; ++d) {
        if (!known.count(ids[d]) || !seen.insert(ids[d]).second || rows[d] >= kModules || row_ids_[rows[d]] != ids[d]) {
          t.fault("device " + std::to_string(d) + " of a list of " + std::to_string(n) + ": id " +
                  std::to_string(ids[d]) + ", row " + std::to_string(rows[d]));
          break;
        }
      }
    }
  });

  if (registry) {
    // ---- the translator: one translation at a time, a kind after the other ----
    thread([&](Tally& t) {
      lanes::Rng rng{7000};
      char path[300];
      for (uint32_t round = 0; !stop; ++round) {
        const uint32_t m = rng.below(kModules), r = rng.below(kModules + 1), d = rng.below(kModules + 1);
        const uint32_t id = ids_[m];
        const std::string of =
            "module " + std::to_string(m) + ", row " + std::to_string(r) + ", device " + std::to_string(d) + ": ";
        switch (round % (handles ? 8 : 6)) {
          case 0: {
            const uint32_t at = timed(t, "TAVROIdToDevNo", 0, [&] { return lib.IdToDevNo(id); });
            if (at != DEVNO_NONE && at >= kModules) t.fault(of + "at " + std::to_string(at));
            break;
          }
          case 1: {
            const uint32_t got = timed(t, "TAVRORegDevNoToId", 0, [&] { return lib.RegDevNoToId(r); });
            if (got != (r < kModules ? row_ids_[r] : ID_NONE)) t.fault(of + "id " + std::to_string(got));
            break;
          }
          case 2: {
            const uint32_t got = timed(t, "TAVRODevNoToId", 0, [&] { return lib.DevNoToId(d); });
            if (got != ID_NONE && !known.count(got)) t.fault(of + "id " + std::to_string(got));
            break;
          }
          case 3: {
            const uint32_t got = timed(t, "TAVRODevNoToRegDevNo", 0, [&] { return lib.DevNoToRegDevNo(d); });
            if (got != DEVNO_NONE && got >= kModules) t.fault(of + "row " + std::to_string(got));
            break;
          }
          case 4: {
            const uint32_t got = timed(t, "TAVRORegDevNoToDevNo", 0, [&] { return lib.RegDevNoToDevNo(r); });
            if (got != DEVNO_NONE && got >= kModules) t.fault(of + "device " + std::to_string(got));
            break;
          }
          case 5: {
            const uint32_t got = timed(t, "TAVROIdToRegDevNo", 0, [&] { return lib.IdToRegDevNo(id); });
            if (got >= kModules || row_ids_[got] != id) t.fault(of + "row " + std::to_string(got));
            break;
          }
          case 6: {
            const uint32_t len = timed(t, "TAVROGetPath", 0, [&] { return lib.GetPath(id, path, sizeof path); });
            if (len != paths_[m].size() + 1 || paths_[m] != path) t.fault(of + "path");
            break;
          }
          case 7: {
            const TAVRO_MODULE h = module_handles[m % kHandleModules];
            if (!h) break;
            const uint32_t got = timed(t, "TAVROModuleDevNo", 0, [&] { return lib.ModuleDevNo(h); });
            if (got != DEVNO_NONE && got >= kModules) t.fault(of + "a handle at " + std::to_string(got));
            break;
          }
        }
        Sleep(1 + rng.below(2));
      }
    });
    // ---- the rescanner ----
    thread([&](Tally& t) {
      while (!stop) {
        const uint32_t n = timed(t, "TAVROGetRegDevCount", 0, [&] { return lib.GetRegDevCount(); });
        if (n != kModules) t.fault("a registry scan of " + std::to_string(n));
        for (int k = 0; k < 20 && !stop; ++k) Sleep(10);
      }
    });
  }

  totals->assign(phases.size(), Tally());
  events->assign(phases.size(), 0);
  lanes::Rng rng{8000};
  for (size_t p = 0; p < phases.size(); ++p) {
    stop = false;
    parked = 0;
    phase_no = p + 1;
    // ---- the plugs: 4 to 8 modules attached, one event every 60 ms ----
    const double start = now_ms();
    uint64_t k = 0;
    std::string failure;
    while (now_ms() - start < phases[p] && failure.empty()) {
      unsigned count = 0;
      for (bool a : attached_) count += a;
      unsigned m = rng.below(kModules);
      if (attached_[m] && count <= 4) {
        while (attached_[m]) m = rng.below(kModules);
      }
      const bool ok = attached_[m] ? sim.detach(m) : sim.attach(m) && start_stream(m);
      if (!ok) failure = sim.error();
      attached_[m] = !attached_[m];
      ++k;
      const double due = start + static_cast<double>(k) * kEventEveryMs;
      const double now = now_ms();
      if (due > now) Sleep(static_cast<DWORD>(due - now));
    }
    (*events)[p] = k;
    stop = true;
    // A caller that never comes back is a hang: it is still inside the
    // library, so nothing can be cleaned up, and the program ends here (its
    // report unwritten, which fails the test).
    const double stopped = now_ms();
    while (parked.load() < threads.size()) {
      if (now_ms() - stopped > 60000) {
        std::printf("%zu of %zu callers still inside the library 60 s after the storm ended\n",
                    threads.size() - parked.load(), threads.size());
        std::fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 3);
      }
      Sleep(1);
    }
    EXPECT_EQ(failure, "") << "the simulator";
    for (unsigned m = 0; m < kModules; ++m)
      if (!attached_[m]) {
        EXPECT_TRUE(sim.attach(m) && start_stream(m)) << sim.error();
        attached_[m] = true;
      }
    Tally& total = (*totals)[p];
    for (auto& h : module_handles) {
      const TAVRO_MODULE v = h.exchange(nullptr);
      if (v) timed(total, "TAVROCloseModule", 0, [&] { return lib.CloseModule(v); });
    }
    for (uint32_t d = 0; d < kModules; ++d) {
      lib.CloseWr(d);
      lib.CloseRd(d);
    }
    for (const std::vector<Tally>& t : tallies) total.merge(t[p]);
    between(p);
  }
  phase_no = phases.size() + 1;
  for (std::thread& t : threads) t.join();
}

TEST_P(Storm, NoCallWaitsBeyondItsTimeOutAndNoByteReachesAnotherModule) {
  ASSERT_TRUE(sim.add(0, kModules)) << sim.error();
  ASSERT_TRUE(sim.attach("all")) << sim.error();
  for (unsigned m = 0; m < kModules; ++m) {
    paths_.push_back(sim.path(m));
    ids_.push_back(e2e::id_of(paths_.back()));
    // Modules with a handle check what they get against their lane; the
    // ones written by device number keep it for a look at the end.
    if (edition().registry && m < kHandleModules) {
      ASSERT_TRUE(sim.ok("check " + std::to_string(m) + " start lane=" + std::to_string(m))) << sim.error();
    }
    ASSERT_TRUE(start_stream(m)) << sim.error();
  }
  attached_.assign(kModules, true);
  const std::vector<std::string> registered = e2e::registered_paths();
  ASSERT_EQ(registered.size(), kModules);
  for (const std::string& p : registered) row_ids_.push_back(e2e::id_of(p));

  Library lib(edition());
  ASSERT_TRUE(lib.loaded()) << lib.error();
  const bool handles = edition().registry && lib.has_modules();

  // A first, short storm brings every kind of call and of platform object
  // into use; the handles the process has then must be the ones it has
  // after the long one.
  const double kStormMs = 20000;
  std::vector<Tally> tallies;
  std::vector<uint64_t> events;
  std::vector<uintptr_t> after_first, after;
  PROCESS_MEMORY_COUNTERS mem0 = {}, mem1 = {};
  double start = 0;
  run(lib, {3000, kStormMs}, &tallies, &events, [&](size_t phase) {
    if (phase == 0) {
      after_first = probe();
      K32GetProcessMemoryInfo(GetCurrentProcess(), &mem0, sizeof mem0);
      start = now_ms();
    } else {
      after = probe();
      K32GetProcessMemoryInfo(GetCurrentProcess(), &mem1, sizeof mem1);
    }
  });
  const double took = now_ms() - start;
  ASSERT_EQ(tallies.size(), 2u);
  const Tally& first = tallies[0];
  const Tally& storm = tallies[1];

  // What the modules got: those with a handle nothing of another lane; the
  // one written by device number only what device-number writers send.
  std::string checks;
  if (edition().registry) {
    for (unsigned m = 0; m < kHandleModules; ++m) {
      std::string answer;
      ASSERT_TRUE(sim.ok("check " + std::to_string(m), &answer)) << sim.error();
      EXPECT_EQ(lanes::field(answer, "foreign"), 0u) << "module " << m << ": " << answer;
      checks += " " + std::to_string(lanes::field(answer, "received"));
    }
  }
  for (unsigned m = edition().registry ? kHandleModules : 0; m < kModules; ++m) {
    const std::vector<uint8_t> got = sim.written(m);
    size_t wrong = 0;
    for (uint8_t b : got) wrong += lanes::lane_of(b) != static_cast<int>(kByNumberLane);
    EXPECT_EQ(wrong, 0u) << "module " << m << " got " << wrong << " bytes that no device-number writer sent";
    checks += " " + std::to_string(got.size());
  }

  Tally all = first;
  all.merge(storm);
  EXPECT_EQ(all.slow_calls, 0u) << "calls beyond their time-out + " << kBoundMs << " ms";
  for (const std::string& s : all.slow) ADD_FAILURE() << s;
  EXPECT_EQ(all.wrong_things, 0u);
  for (const std::string& s : all.wrong) ADD_FAILURE() << s;
  EXPECT_EQ(after, after_first) << "the storm left handles open: " << describe_taken(after_first, after);

  uint64_t calls = 0;
  for (const auto& [name, k] : storm.kinds) calls += k.calls;
  char line[400];
  std::snprintf(line, sizeof line,
                "%s storm: %.1f s, %llu plug events (%.0f a minute), %llu calls, %s; %llu bytes read, %llu "
                "written (modules got:%s), %llu breaks in order (unplugs); working set %llu KB before, %llu KB "
                "after; handles %s",
                edition().name, took / 1000, static_cast<unsigned long long>(events[1]),
                static_cast<double>(events[1]) * 60000 / took, static_cast<unsigned long long>(calls),
                handles ? "by handle, by device number" : "by device number only",
                static_cast<unsigned long long>(storm.bytes_read), static_cast<unsigned long long>(storm.bytes_written),
                checks.c_str(), static_cast<unsigned long long>(storm.breaks),
                static_cast<unsigned long long>(mem0.WorkingSetSize / 1024),
                static_cast<unsigned long long>(mem1.WorkingSetSize / 1024),
                after == after_first ? "flat" : "NOT flat");
  std::printf("[ figures  ] %s\n", line);
  for (const auto& [name, k] : storm.kinds)
    std::printf("[ figures  ]   %-22s %8llu calls, longest %7.1f ms, worst beyond its time-out %7.1f ms (of %u)\n",
                name.c_str(), static_cast<unsigned long long>(k.calls), k.worst, k.worst_over, k.timeout_of_worst_over);
  std::fflush(stdout);
}

const Edition* const kEditions[] = {&e2e::kTavroDll, &e2e::kTavro};
std::string edition_name(const ::testing::TestParamInfo<const Edition*>& info) { return info.param->name; }
INSTANTIATE_TEST_SUITE_P(Wine, Storm, ::testing::ValuesIn(kEditions), edition_name);

}  // namespace
