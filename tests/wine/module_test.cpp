// Module handles of tavro_dll under Wine, against modules simulated by
// modsim.exe: what a handle promises, each shown on the real platform.
//   - its traffic stays with its module while other modules come and go and
//     renumber it, while device numbers are opened, closed, refreshed and
//     rescanned, and while other handles open and close;
//   - it touches no device number's channel;
//   - an unplug ends a read pending on it, and it reads and writes again
//     once its module is back, at another device number, repeating nothing;
//   - TAVROCancelModule ends a transfer that waits without limit, and
//     TAVROCloseModule after it ends the handle;
//   - closed and made-up values are refused with ERROR_INVALID_HANDLE;
//   - a module in use (by a handle, a device-number channel or another
//     program) is refused with an in-use reason and nothing is left open;
//   - the unload closes handles left open;
//   - TAVRODecodeTouches gives every report once across small reads.
// Bounds on time here catch hangs; they leave a loaded machine room.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "e2e_fixture.h"
#include "lanes.h"

namespace {

using e2e::Library;
using lanes::now_ms;

std::vector<uint8_t> bytes_of(std::initializer_list<int> v) {
  std::vector<uint8_t> b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

// Calls try_once until it is true or timeoutMs have passed: for an open
// right after another close, which the simulator serves again within a few
// ms (modsim/README.md).
bool eventually(const std::function<bool()>& try_once, double timeoutMs = 2000) {
  const double until = now_ms() + timeoutMs;
  for (;;) {
    if (try_once()) return true;
    if (now_ms() > until) return false;
    Sleep(2);
  }
}

class Handles : public e2e::ModulesTest {
 protected:
  // Opens a handle on simulated module m; null (with the reason in *error)
  // when the open fails.
  TAVRO_MODULE open(const Library& lib, unsigned m, DWORD* error = nullptr) {
    TAVRO_MODULE h = reinterpret_cast<TAVRO_MODULE>(uintptr_t{0x5A5A});
    const int ok = lib.OpenModule(e2e::id_of(sim.path(m)), &h);
    const DWORD why = GetLastError();
    if (error) *error = ok ? 0 : why;
    if (!ok) {
      EXPECT_EQ(h, nullptr) << "a failed open left a value in *module";
      return nullptr;
    }
    EXPECT_NE(h, nullptr);
    return h;
  }

  // The device number the platform's listing gives module m now, or
  // DEVNO_NONE.
  uint32_t listed_devno(unsigned m) {
    const int i = e2e::index_of(e2e::present_paths(), sim.path(m));
    return i < 0 ? DEVNO_NONE : static_cast<uint32_t>(i);
  }

  uint64_t status(unsigned m, const std::string& key) {
    std::string answer;
    if (!sim.ok("status " + std::to_string(m), &answer)) return UINT64_MAX;
    return lanes::field(answer, key);
  }

  // Reads from handle h until want bytes have come or totalMs have passed.
  static std::vector<uint8_t> read_handle(const Library& lib, TAVRO_MODULE h, size_t want, double totalMs = 5000) {
    std::vector<uint8_t> got;
    const double until = now_ms() + totalMs;
    uint8_t buf[256];
    while (got.size() < want && now_ms() < until) {
      uint32_t n = 0;
      if (!lib.ReadModule(h, buf, sizeof buf, &n, 100)) break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }

  // Loads tavro_dll once the test has registered its modules, so that the
  // scan at load holds them, as it does for an application.
  const Library& load() {
    lib_ = std::make_unique<Library>(e2e::kTavroDll);
    EXPECT_TRUE(lib_->loaded()) << lib_->error();
    EXPECT_TRUE(lib_->has_modules()) << "tavro_dll.dll has no module handles";
    return *lib_;
  }
  bool usable() const { return lib_ && lib_->loaded() && lib_->has_modules(); }
  void TearDown() override {
    lib_.reset();
    e2e::ModulesTest::TearDown();
  }
  std::unique_ptr<Library> lib_;
};

// ---- 1. Traffic stays with its module --------------------------------------

// Six modules; the two the platform lists last are the handles' (A and B),
// the other four are plugged in and out all along, so that A's and B's
// device numbers keep changing. Each handle has a writer sending its lane's
// sequence and a reader taking its module's stream of that lane. Meanwhile a
// thread works by device number (counts, opens, a byte written and a read
// on every number, closes, lists, rescans, opens of A by id), and another
// opens and closes handles on the four modules that come and go (and tries
// A). Every byte of A and B arrives once, in order, at its own module and
// nowhere else; A's and B's transfers never fail but for time-outs; no
// device-number read or other handle gets a byte of A or B; opens of A by
// id and by handle are refused while A's handle holds it.
TEST_F(Handles, TrafficStaysWithItsModuleWhileEverythingElseMoves) {
  constexpr unsigned kModules = 6;
  constexpr double kRunMs = 8000;
  ASSERT_TRUE(sim.add(0, kModules)) << sim.error();
  ASSERT_TRUE(sim.attach("all")) << sim.error();
  const Library& lib = load();
  ASSERT_TRUE(usable());
  const std::vector<std::string> present = e2e::present_paths();
  ASSERT_EQ(present.size(), kModules);
  std::vector<unsigned> order;  // modules in the platform's order
  for (const std::string& p : present) order.push_back(static_cast<unsigned>(sim.module_of(p)));
  const unsigned mine[2] = {order[5], order[4]};  // A, B: lanes 5 and 4
  const unsigned lane_of_mine[2] = {5, 4};
  const std::vector<unsigned> others(order.begin(), order.begin() + 4);
  const uint32_t idA = e2e::id_of(sim.path(mine[0]));

  TAVRO_MODULE h[2];
  for (int k = 0; k < 2; ++k) {
    h[k] = open(lib, mine[k]);
    ASSERT_NE(h[k], nullptr) << "error " << GetLastError();
    const std::string m = std::to_string(mine[k]), lane = std::to_string(lane_of_mine[k]);
    ASSERT_TRUE(sim.ok("check " + m + " start lane=" + lane)) << sim.error();
    ASSERT_TRUE(sim.ok("stream " + m + " 1000000000 burst=1-64 gap=0-2 lane=" + lane + " seed=" + m)) << sim.error();
  }
  ASSERT_EQ(lib.ModuleDevNo(h[0]), 5u);

  std::atomic<bool> stop{false};
  struct Side {
    uint64_t sent = 0, writes = 0, write_timeouts = 0;
    uint64_t got = 0, reads = 0;
    std::string failure;  // the first wrong thing seen
  } side[2];
  std::vector<std::thread> threads;
  for (int k = 0; k < 2; ++k) {
    threads.emplace_back([&, k] {  // writer
      static const uint32_t kTimeouts[] = {0, 1, 5, 20, 1000};
      lanes::Rng rng{101u + k};
      uint8_t buf[64];
      Side& s = side[k];
      while (!stop && s.failure.empty()) {
        const uint32_t len = 1 + rng.below(64), timeout = kTimeouts[rng.below(5)];
        for (uint32_t i = 0; i < len; ++i) buf[i] = lanes::byte(lane_of_mine[k], s.sent + i);
        uint32_t n = 0xFFFFFFFF;
        const int ok = lib.WriteModule(h[k], buf, len, &n, timeout);
        const DWORD why = GetLastError();
        ++s.writes;
        if (n > len)
          s.failure = "a write of " + std::to_string(len) + " counted " + std::to_string(n);
        else
          s.sent += n;
        if (!ok && why == ERROR_TIMEOUT)
          ++s.write_timeouts;
        else if (!ok)
          s.failure = "a write failed with " + std::to_string(why);
      }
    });
    threads.emplace_back([&, k] {  // reader
      lanes::Rng rng{201u + k};
      uint8_t buf[64];
      Side& s = side[k];
      while (!stop) {
        const uint32_t len = 1 + rng.below(64), timeout = rng.below(6);
        uint32_t n = 0xFFFFFFFF;
        const int ok = lib.ReadModule(h[k], buf, len, &n, timeout);
        const DWORD why = GetLastError();
        ++s.reads;
        if (!ok || n > len) {
          s.failure = "a read failed with " + std::to_string(why);
          return;
        }
        for (uint32_t i = 0; i < n; ++i, ++s.got) {
          if (buf[i] != lanes::byte(lane_of_mine[k], s.got)) {
            s.failure = "byte " + std::to_string(s.got) + " read is " + std::to_string(buf[i]) + " (lane " +
                        std::to_string(lanes::lane_of(buf[i])) + "), expected " +
                        std::to_string(lanes::byte(lane_of_mine[k], s.got));
            return;
          }
        }
      }
    });
  }

  // By device number: lane 7 bytes to whatever each number stands for.
  std::atomic<uint64_t> dev_rounds{0}, dev_writes{0}, dev_reads_bytes{0}, dev_foreign{0}, a_by_id{0};
  threads.emplace_back([&] {
    uint8_t buf[64];
    uint64_t k = 0;
    while (!stop) {
      const uint32_t count = lib.GetDeviceCount();
      for (uint32_t d = 0; d < count && d < MAX_DEVICES && !stop; ++d) {
        uint32_t n = 0;
        if (lib.OpenWr(d)) {
          if (lib.WriteByte(d, lanes::byte(7, k++), &n, 100)) ++dev_writes;
          lib.CloseWr(d);
        }
        if (lib.OpenRd(d)) {
          if (lib.Read(d, buf, sizeof buf, &n, 0)) {
            dev_reads_bytes += n;
            for (uint32_t i = 0; i < n; ++i)
              if (lanes::lane_of(buf[i]) == 4 || lanes::lane_of(buf[i]) == 5) ++dev_foreign;
          }
          lib.CloseRd(d);
        }
      }
      uint32_t ids[MAX_DEVICES];
      lib.GetDeviceList(ids, nullptr, MAX_DEVICES);
      if (dev_rounds % 8 == 0) lib.GetRegDevCount();
      lib.IdToDevNo(idA);
      if (lib.OpenByIdWr(idA)) ++a_by_id;
      if (lib.OpenByIdRd(idA)) ++a_by_id;
      ++dev_rounds;
    }
  });

  // Other handles: lane 6 bytes to the modules that come and go.
  std::atomic<uint64_t> other_opens{0}, other_foreign{0}, a_by_handle{0}, a_refused_not_in_use{0};
  threads.emplace_back([&] {
    lanes::Rng rng{301};
    uint8_t buf[64];
    uint64_t k = 0;
    std::vector<uint32_t> ids;
    for (unsigned m : others) ids.push_back(e2e::id_of(sim.path(m)));
    while (!stop) {
      TAVRO_MODULE o = nullptr;
      if (lib.OpenModule(ids[rng.below(4)], &o)) {
        ++other_opens;
        uint32_t n = 0;
        const uint8_t b = lanes::byte(6, k++);
        lib.WriteModule(o, &b, 1, &n, 100);
        if (lib.ReadModule(o, buf, sizeof buf, &n, 0))
          for (uint32_t i = 0; i < n; ++i)
            if (lanes::lane_of(buf[i]) == 4 || lanes::lane_of(buf[i]) == 5) ++other_foreign;
        lib.CloseModule(o);
      }
      TAVRO_MODULE a = nullptr;
      if (lib.OpenModule(idA, &a)) {
        ++a_by_handle;
        lib.CloseModule(a);
      } else if (lib.ErrorKind(GetLastError()) != TAVRO_ERROR_IN_USE) {
        ++a_refused_not_in_use;
      }
      Sleep(rng.below(3));
    }
  });

  // The plugs, and A's device number as the handle tells it.
  lanes::Rng rng{401};
  std::vector<bool> attached(4, true);
  uint64_t plugs = 0;
  std::set<uint32_t> a_numbers;
  const double start = now_ms();
  std::string sim_failure;
  while (now_ms() - start < kRunMs && sim_failure.empty()) {
    const unsigned i = rng.below(4);
    if (!(attached[i] ? sim.detach(others[i]) : sim.attach(others[i]))) sim_failure = sim.error();
    attached[i] = !attached[i];
    ++plugs;
    a_numbers.insert(lib.ModuleDevNo(h[0]));
    Sleep(5 + rng.below(30));
  }
  for (unsigned i = 0; i < 4; ++i)
    if (!attached[i] && !sim.attach(others[i])) sim_failure = sim.error();
  stop = true;
  for (std::thread& t : threads) t.join();
  const double took = now_ms() - start;
  ASSERT_EQ(sim_failure, "");

  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k == 0 ? "module A" : "module B");
    const Side& s = side[k];
    EXPECT_EQ(s.failure, "");
    EXPECT_GT(s.got, 1000u) << "the reader got little of its stream";
    EXPECT_GT(s.sent, 1000u) << "the writer got little through";
    const std::string m = std::to_string(mine[k]);
    ASSERT_TRUE(sim.ok("wait " + m + " received " + std::to_string(s.sent) + " 10000")) << sim.error();
    std::string answer;
    ASSERT_TRUE(sim.ok("check " + m, &answer)) << sim.error();
    EXPECT_EQ(lanes::field(answer, "received"), s.sent) << answer;
    EXPECT_EQ(lanes::field(answer, "mismatches"), 0u) << answer;
    EXPECT_EQ(lanes::field(answer, "foreign"), 0u) << answer;
  }
  for (unsigned m : others) {
    const std::vector<uint8_t> got = sim.written(m);
    size_t wrong = 0;
    for (uint8_t b : got) wrong += lanes::lane_of(b) != 6 && lanes::lane_of(b) != 7;
    EXPECT_EQ(wrong, 0u) << "module " << m << " got " << wrong << " bytes that were not written to it";
  }
  EXPECT_EQ(dev_foreign.load(), 0u) << "device-number reads got bytes of A or B";
  EXPECT_EQ(other_foreign.load(), 0u) << "other handles read bytes of A or B";
  EXPECT_EQ(a_by_id.load(), 0u) << "A opened by id while its handle held it";
  EXPECT_EQ(a_by_handle.load(), 0u) << "A opened twice";
  EXPECT_EQ(a_refused_not_in_use.load(), 0u) << "a second open of A was refused with a reason other than in use";
  EXPECT_GE(a_numbers.size(), 3u) << "A was hardly renumbered; the test shows little";
  EXPECT_EQ(lib.ModuleDevNo(h[0]), listed_devno(mine[0]));
  EXPECT_EQ(lib.CloseModule(h[0]), 1);
  EXPECT_EQ(lib.CloseModule(h[1]), 1);
  std::string numbers;
  for (uint32_t d : a_numbers) numbers += (numbers.empty() ? "" : " ") + std::to_string(d);
  std::printf(
      "[ figures  ] handle traffic: %.1f s, %llu plug events; A was device %s; A and B: %llu and %llu bytes "
      "read, %llu and %llu written (%llu and %llu writes timed out); by device number %llu rounds, %llu "
      "bytes written, %llu read; %llu other handles opened\n",
      took / 1000, static_cast<unsigned long long>(plugs), numbers.c_str(),
      static_cast<unsigned long long>(side[0].got), static_cast<unsigned long long>(side[1].got),
      static_cast<unsigned long long>(side[0].sent), static_cast<unsigned long long>(side[1].sent),
      static_cast<unsigned long long>(side[0].write_timeouts), static_cast<unsigned long long>(side[1].write_timeouts),
      static_cast<unsigned long long>(dev_rounds.load()), static_cast<unsigned long long>(dev_writes.load()),
      static_cast<unsigned long long>(dev_reads_bytes.load()), static_cast<unsigned long long>(other_opens.load()));
}

// ---- 2. No device number's channel is touched ------------------------------

// Device 0's channels are open by number while handles on modules 1 and 2
// open, move bytes, fail on an unplug of their module, reopen, are
// cancelled and closed: device 0's channels are never closed or opened
// again (the module counts its pipes' opens) and keep working.
TEST_F(Handles, TouchNoDeviceNumbersChannel) {
  ASSERT_TRUE(sim.add(0, 3)) << sim.error();
  ASSERT_TRUE(sim.attach("all")) << sim.error();
  const Library& lib = load();
  ASSERT_TRUE(usable());
  ASSERT_EQ(listed_devno(0), 0u) << "module 0 must be device 0 for this test";
  ASSERT_EQ(lib.GetDeviceCount(), 3u);
  ASSERT_EQ(lib.OpenWr(0), 1);
  ASSERT_EQ(lib.OpenRd(0), 1);
  ASSERT_TRUE(sim.wait_pipe(0, "wr", "open")) << sim.error();
  ASSERT_TRUE(sim.wait_pipe(0, "rd", "open")) << sim.error();
  const std::string opens = [&] {
    std::string a;
    sim.ok("status 0", &a);
    return a.substr(a.find("opens="), a.find(" received=") - a.find("opens="));
  }();

  uint8_t buf[64];
  uint32_t n = 0;
  for (unsigned m : {1u, 2u}) {
    TAVRO_MODULE h = open(lib, m);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(lib.WriteModule(h, buf, 4, &n, 2000), 1);
    ASSERT_TRUE(sim.ok("send " + std::to_string(m) + " 01 02")) << sim.error();
    EXPECT_EQ(read_handle(lib, h, 2).size(), 2u);
    ASSERT_TRUE(sim.detach(m)) << sim.error();
    EXPECT_EQ(lib.WriteModule(h, buf, 4, &n, 500), 0);
    EXPECT_EQ(lib.WriteModule(h, buf, 4, &n, 500), 0);
    EXPECT_EQ(lib.ReadModule(h, buf, 4, &n, 100), 0);
    ASSERT_TRUE(sim.attach(m)) << sim.error();
    EXPECT_EQ(lib.WriteModule(h, buf, 4, &n, 2000), 1);
    EXPECT_EQ(lib.CancelModule(h), 1);
    EXPECT_EQ(lib.CloseModule(h), 1);
  }
  std::string after;
  ASSERT_TRUE(sim.ok("status 0", &after)) << sim.error();
  EXPECT_NE(after.find(opens), std::string::npos) << "before: " << opens << "; after: " << after;
  EXPECT_NE(after.find("wr=open rd=open"), std::string::npos) << after;
  const uint8_t bytes[] = {0x21, 0x22, 0x23};
  EXPECT_EQ(lib.Write(0, bytes, sizeof bytes, &n, 2000), 1);
  EXPECT_EQ(sim.written(0), std::vector<uint8_t>(bytes, bytes + 3));
  ASSERT_TRUE(sim.ok("send 0 31 32")) << sim.error();
  EXPECT_EQ(e2e::read_until(lib, 0, 2), bytes_of({0x31, 0x32}));
}

// ---- 3. Unplug and return ----------------------------------------------------

// Three modules; the handle's is listed last (device 2). An unplug ends a
// read pending on the handle long before its time-out, with a reason of the
// kind gone, and reads fail with 1167 while the module is away; module 0
// goes too, so the module comes back as device 1, where the handle reads
// again. Module 1 has bytes ready all along, which the handle never takes.
TEST_F(Handles, AnUnplugEndsAPendingReadAndTheHandleReadsAgainAtAnotherNumber) {
  ASSERT_TRUE(sim.add(0, 3)) << sim.error();
  ASSERT_TRUE(sim.attach("all")) << sim.error();
  const Library& lib = load();
  ASSERT_TRUE(usable());
  ASSERT_EQ(listed_devno(2), 2u) << "module 2 must be listed last for this test";
  TAVRO_MODULE h = open(lib, 2);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(lib.ModuleDevNo(h), 2u);
  ASSERT_TRUE(sim.ok("send 1 FE FE FE")) << sim.error();

  const uint32_t timeoutMs = 8000;
  std::atomic<int> result{-1};
  std::atomic<DWORD> reason{0};
  std::atomic<uint32_t> count{77};
  double took = 0;
  std::thread reader([&] {
    uint8_t buf[64];
    uint32_t n = 77;
    const double t0 = now_ms();
    result = lib.ReadModule(h, buf, sizeof buf, &n, timeoutMs);
    reason = GetLastError();
    took = now_ms() - t0;
    count = n;
  });
  Sleep(300);  // the read is waiting by now
  const bool detached = sim.detach(2);
  reader.join();
  ASSERT_TRUE(detached) << sim.error();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(count.load(), 0u);
  EXPECT_EQ(lib.ErrorKind(reason.load()), TAVRO_ERROR_GONE) << "reason " << reason.load();
  EXPECT_LT(took, timeoutMs / 2) << "the read waited for its time-out instead of ending on the unplug";

  uint8_t buf[64];
  uint32_t n = 77;
  EXPECT_EQ(lib.ReadModule(h, buf, sizeof buf, &n, 200), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(lib.ModuleDevNo(h), DEVNO_NONE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));

  ASSERT_TRUE(sim.detach(0)) << sim.error();
  ASSERT_TRUE(sim.attach(2)) << sim.error();
  ASSERT_EQ(listed_devno(2), 1u);
  EXPECT_EQ(lib.ModuleDevNo(h), 1u);
  ASSERT_TRUE(sim.ok("touch 2 100,200 up")) << sim.error();
  EXPECT_EQ(read_handle(lib, h, 7), e2e::touch_bytes({{100, 200}, {0, -1}}));
  EXPECT_EQ(status(1, "sent"), 0u) << "the handle read module 1's bytes";
  EXPECT_EQ(lib.CloseModule(h), 1);
}

// Writes: after an unplug they fail (gone; 1167 once the channel is closed)
// until the module is back, at another device number, and then work; a
// failed write's bytes never reach the module later. A quick unplug and
// replug between two writes costs at most one failed write.
TEST_F(Handles, WritesAfterAnUnplugFailUntilTheModuleIsBackAndRepeatNothing) {
  ASSERT_TRUE(sim.add(0, 3)) << sim.error();
  ASSERT_TRUE(sim.attach("all")) << sim.error();
  const Library& lib = load();
  ASSERT_TRUE(usable());
  ASSERT_EQ(listed_devno(2), 2u) << "module 2 must be listed last for this test";
  TAVRO_MODULE h = open(lib, 2);
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> want;  // what the successful writes sent
  uint32_t n = 0;
  auto write = [&](std::initializer_list<int> v, uint32_t timeoutMs = 2000) {
    const std::vector<uint8_t> b = bytes_of(v);
    n = 77;
    const int ok = lib.WriteModule(h, b.data(), static_cast<uint32_t>(b.size()), &n, timeoutMs);
    const DWORD why = GetLastError();
    if (ok) {
      EXPECT_EQ(n, b.size());
      want.insert(want.end(), b.begin(), b.end());
    } else {
      EXPECT_EQ(n, 0u);
    }
    SetLastError(why);
    return ok;
  };

  ASSERT_EQ(write({1, 2, 3}), 1);
  EXPECT_EQ(sim.written(2), want);
  want.clear();
  ASSERT_TRUE(sim.detach(2)) << sim.error();
  EXPECT_EQ(write({4, 5}), 0);
  EXPECT_EQ(lib.ErrorKind(GetLastError()), TAVRO_ERROR_GONE) << GetLastError();
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(write({6}), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  }
  ASSERT_TRUE(sim.detach(0)) << sim.error();
  ASSERT_TRUE(sim.attach(2)) << sim.error();
  ASSERT_EQ(listed_devno(2), 1u);
  EXPECT_EQ(write({7, 8, 9}), 1);
  EXPECT_EQ(sim.written(2), want) << "a failed write reached the module, or one was repeated";
  want.clear();

  // Out and in again with no call between: the channel the handle holds is
  // dead, which only a write can tell.
  ASSERT_TRUE(sim.detach(2)) << sim.error();
  ASSERT_TRUE(sim.attach(2)) << sim.error();
  int failed = 0;
  for (int k = 0; k < 3; ++k) failed += !write({10 + k});
  EXPECT_LE(failed, 1) << "writes after a quick replug";
  EXPECT_EQ(sim.written(2), want);
  EXPECT_EQ(sim.written(0), std::vector<uint8_t>{});
  EXPECT_EQ(sim.written(1), std::vector<uint8_t>{});
  EXPECT_EQ(lib.CloseModule(h), 1);
}

// ---- 4. Cancel and close ------------------------------------------------------

// Runs transfer on a thread, waits until it is pending (300 ms), then runs
// end. Gives the transfer's result and reason, and how long it took after
// end began. A transfer still running 5 s after end is ended with
// TAVROCloseModule and reported as never ended (-1).
struct Ended {
  int result;
  DWORD reason;
  double after_ms;
};
Ended end_pending(const std::function<int()>& transfer, const std::function<void()>& end,
                  const std::function<void()>& rescue) {
  std::atomic<int> result{-2};
  std::atomic<DWORD> reason{0};
  std::thread t([&] {
    const int r = transfer();
    reason = GetLastError();
    result = r;
  });
  Sleep(300);
  const double t0 = now_ms();
  end();
  while (result == -2 && now_ms() - t0 < 5000) Sleep(1);
  const double after = now_ms() - t0;
  const bool hung = result == -2;
  if (hung) rescue();
  t.join();
  return {hung ? -1 : result.load(), reason.load(), after};
}

// A read and a write that wait without limit end at once, 0 with
// ERROR_OPERATION_ABORTED, when another thread calls TAVROCancelModule; the
// handle works on afterwards and the cancelled write left nothing behind.
// Then the documented end of a handle another thread reads: cancel, close,
// and the module's pipes are free again; a close alone ends a pending read
// too.
TEST_F(Handles, CancelEndsTransfersThatWaitWithoutLimit) {
  ASSERT_TRUE(sim.add(0, 1)) << sim.error();
  ASSERT_TRUE(sim.attach(0)) << sim.error();
  const Library& lib = load();
  ASSERT_TRUE(usable());
  TAVRO_MODULE h = open(lib, 0);
  ASSERT_NE(h, nullptr);
  uint8_t buf[64];
  uint32_t n = 0;
  auto rescue = [&] { lib.CloseModule(h); };

  const Ended read = end_pending([&] { return lib.ReadModule(h, buf, sizeof buf, &n, INFINITE); },
                                 [&] { EXPECT_EQ(lib.CancelModule(h), 1); }, rescue);
  ASSERT_NE(read.result, -1) << "the cancel did not end the read";
  EXPECT_EQ(read.result, 0);
  EXPECT_EQ(read.reason, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(lib.ErrorKind(read.reason), TAVRO_ERROR_CANCELLED);
  EXPECT_LT(read.after_ms, 2000);
  ASSERT_TRUE(sim.ok("send 0 41 42")) << sim.error();
  EXPECT_EQ(read_handle(lib, h, 2), bytes_of({0x41, 0x42})) << "the handle reads on after a cancel";

  ASSERT_TRUE(sim.ok("stall 0 wr")) << sim.error();
  const uint8_t bytes[] = {1, 2, 3, 4};
  const Ended write = end_pending([&] { return lib.WriteModule(h, bytes, sizeof bytes, &n, INFINITE); },
                                  [&] { EXPECT_EQ(lib.CancelModule(h), 1); }, rescue);
  ASSERT_NE(write.result, -1) << "the cancel did not end the write";
  EXPECT_EQ(write.result, 0);
  EXPECT_EQ(write.reason, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_LT(write.after_ms, 2000);
  ASSERT_TRUE(sim.ok("unstall 0 wr")) << sim.error();
  EXPECT_EQ(sim.written(0), std::vector<uint8_t>{}) << "a cancelled write reached the module";
  EXPECT_EQ(lib.WriteModule(h, bytes, sizeof bytes, &n, 2000), 1);
  EXPECT_EQ(sim.written(0), std::vector<uint8_t>(bytes, bytes + 4));

  const Ended closed = end_pending([&] { return lib.ReadModule(h, buf, sizeof buf, &n, INFINITE); },
                                   [&] {
                                     EXPECT_EQ(lib.CancelModule(h), 1);
                                     EXPECT_EQ(lib.CloseModule(h), 1);
                                   },
                                   [] {});
  ASSERT_NE(closed.result, -1) << "cancel and close did not end the read";
  EXPECT_EQ(closed.result, 0);
  EXPECT_EQ(lib.ErrorKind(closed.reason), TAVRO_ERROR_CANCELLED) << closed.reason;
  EXPECT_TRUE(sim.wait_pipe(0, "wr", "listening")) << sim.error();
  EXPECT_TRUE(sim.wait_pipe(0, "rd", "listening")) << sim.error();
  EXPECT_EQ(lib.ReadModule(h, buf, sizeof buf, &n, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  h = open(lib, 0);
  ASSERT_NE(h, nullptr) << "the module's pipes were not free after the close";
  const Ended alone = end_pending([&] { return lib.ReadModule(h, buf, sizeof buf, &n, INFINITE); },
                                  [&] { EXPECT_EQ(lib.CloseModule(h), 1); }, [] {});
  ASSERT_NE(alone.result, -1) << "the close did not end the read";
  EXPECT_EQ(alone.result, 0);
  EXPECT_NE(alone.reason, 0u);
  std::printf(
      "[ figures  ] cancel: a read waiting without limit ended %.1f ms after TAVROCancelModule, a write "
      "%.1f ms; a read %.1f ms after cancel and close, %.1f ms after a close alone\n",
      read.after_ms, write.after_ms, closed.after_ms, alone.after_ms);
}

// ---- 5. Values that are not open handles --------------------------------------

// A closed handle, a stale one whose slot is open again, and made-up values
// are refused by every function with ERROR_INVALID_HANDLE and touch nothing:
// the count and the buffer stay as they were, and the open handle's module
// gets no byte of them.
TEST_F(Handles, RefusesValuesThatAreNotOpenHandles) {
  ASSERT_TRUE(sim.add(0, 1)) << sim.error();
  ASSERT_TRUE(sim.attach(0)) << sim.error();
  const Library& lib = load();
  ASSERT_TRUE(usable());
  TAVRO_MODULE closed = open(lib, 0);
  ASSERT_NE(closed, nullptr);
  ASSERT_EQ(lib.CloseModule(closed), 1);
  ASSERT_TRUE(sim.wait_pipe(0, "wr", "listening")) << sim.error();
  TAVRO_MODULE live = nullptr;
  ASSERT_TRUE(eventually([&] { return (live = open(lib, 0)) != nullptr; }));
  uint8_t local = 0;
  const uintptr_t v = reinterpret_cast<uintptr_t>(live);
  const struct {
    const char* what;
    TAVRO_MODULE value;
  } values[] = {
      {"closed", closed},
      {"null", nullptr},
      {"1", reinterpret_cast<TAVRO_MODULE>(uintptr_t{1})},
      {"all ones", reinterpret_cast<TAVRO_MODULE>(~uintptr_t{0})},
      {"a pointer", reinterpret_cast<TAVRO_MODULE>(&local)},
      {"another generation", reinterpret_cast<TAVRO_MODULE>(v ^ (uintptr_t{1} << 12))},
      {"another slot", reinterpret_cast<TAVRO_MODULE>(v + 1)},
  };
  for (const auto& c : values) {
    if (c.value == live) continue;
    SCOPED_TRACE(c.what);
    uint8_t buf[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    uint32_t n = 77;
    SetLastError(0);
    EXPECT_EQ(lib.WriteModule(c.value, buf, sizeof buf, &n, 100), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(lib.ReadModule(c.value, buf, sizeof buf, &n, 100), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(n, 77u);
    EXPECT_EQ(buf[0], 9);
    EXPECT_EQ(lib.CancelModule(c.value), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(lib.ModuleDevNo(c.value), DEVNO_NONE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(lib.CloseModule(c.value), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  EXPECT_EQ(sim.written(0), std::vector<uint8_t>{});
  const uint8_t bytes[] = {0x51, 0x52};
  uint32_t n = 0;
  EXPECT_EQ(lib.WriteModule(live, bytes, sizeof bytes, &n, 2000), 1) << "the open handle was disturbed";
  EXPECT_EQ(sim.written(0), bytes_of({0x51, 0x52}));
  EXPECT_EQ(lib.CloseModule(live), 1);
  EXPECT_EQ(lib.CloseModule(live), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// ---- 6. A module in use -------------------------------------------------------

// A module held by another handle, by a device-number channel of either
// direction, or by another program (one pipe or both): TAVROOpenModule
// fails with an in-use reason, stores null and leaves nothing open: the pipe
// the holder does not have is free (opened by number at once), and once the
// holder lets go the module opens by handle. A handle's holder keeps
// working, and device-number opens of its module fail too.
TEST_F(Handles, AModuleInUseIsRefusedAndNothingIsLeftOpen) {
  ASSERT_TRUE(sim.add(0, 2)) << sim.error();
  ASSERT_TRUE(sim.attach("all")) << sim.error();
  const Library& lib = load();
  ASSERT_TRUE(usable());
  const unsigned m = 1;
  const uint32_t id = e2e::id_of(sim.path(m));
  const uint32_t d = listed_devno(m);
  ASSERT_LT(d, 2u);
  ASSERT_EQ(lib.GetDeviceCount(), 2u);
  const std::string holder_exe = e2e::program_dir() + "\\hold_pipes.exe";

  enum Holder { kHandle, kNumberWr, kNumberRd, kProgramWr, kProgramRd, kProgramBoth };
  const struct {
    const char* what;
    Holder holder;
  } cases[] = {
      {"another handle", kHandle},
      {"a device-number write channel", kNumberWr},
      {"a device-number read channel", kNumberRd},
      {"another program's write pipe", kProgramWr},
      {"another program's read pipe", kProgramRd},
      {"both pipes in another program", kProgramBoth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TAVRO_MODULE first = nullptr;
    e2e::Program program;
    bool holds_wr = true, holds_rd = true;
    switch (c.holder) {
      case kHandle:
        ASSERT_TRUE(eventually([&] { return (first = open(lib, m)) != nullptr; }));
        break;
      case kNumberWr:
        holds_rd = false;
        ASSERT_TRUE(eventually([&] { return lib.OpenWr(d) == 1; }));
        break;
      case kNumberRd:
        holds_wr = false;
        ASSERT_TRUE(eventually([&] { return lib.OpenRd(d) == 1; }));
        break;
      case kProgramWr:
      case kProgramRd:
      case kProgramBoth: {
        holds_wr = c.holder != kProgramRd;
        holds_rd = c.holder != kProgramWr;
        const char* which = c.holder == kProgramWr ? "wr" : c.holder == kProgramRd ? "rd" : "both";
        ASSERT_TRUE(program.start(holder_exe, "\"" + sim.path(m) + "\" " + which));
        break;
      }
    }
    if (holds_wr) {
      ASSERT_TRUE(sim.wait_pipe(m, "wr", "open")) << sim.error();
    }
    if (holds_rd) {
      ASSERT_TRUE(sim.wait_pipe(m, "rd", "open")) << sim.error();
    }

    TAVRO_MODULE second = reinterpret_cast<TAVRO_MODULE>(uintptr_t{0x5A5A});
    EXPECT_EQ(lib.OpenModule(id, &second), 0);
    const DWORD why = GetLastError();
    EXPECT_EQ(lib.ErrorKind(why), TAVRO_ERROR_IN_USE) << "reason " << why;
    EXPECT_EQ(second, nullptr);
    // Nothing left open: the pipe the holder does not have opens by number.
    if (!holds_wr) {
      EXPECT_TRUE(eventually([&] { return lib.OpenWr(d) == 1; })) << "the failed open kept the write pipe";
      EXPECT_EQ(lib.CloseWr(d), 1);
    }
    if (!holds_rd) {
      EXPECT_TRUE(eventually([&] { return lib.OpenRd(d) == 1; })) << "the failed open kept the read pipe";
      EXPECT_EQ(lib.CloseRd(d), 1);
    }
    if (c.holder == kHandle) {
      EXPECT_EQ(lib.OpenWr(d), 0) << "a device number opened a module a handle holds";
      EXPECT_EQ(lib.OpenByIdRd(id), 0) << "an id opened a module a handle holds";
      const uint8_t b = 0x61;
      uint32_t n = 0;
      EXPECT_EQ(lib.WriteModule(first, &b, 1, &n, 2000), 1) << "the holding handle was disturbed";
      EXPECT_EQ(sim.written(m), std::vector<uint8_t>{0x61});
    }

    // The holder lets go; the module opens by handle.
    switch (c.holder) {
      case kHandle:
        EXPECT_EQ(lib.CloseModule(first), 1);
        break;
      case kNumberWr:
        EXPECT_EQ(lib.CloseWr(d), 1);
        break;
      case kNumberRd:
        EXPECT_EQ(lib.CloseRd(d), 1);
        break;
      default:
        program.finish(0);
        break;
    }
    TAVRO_MODULE again = nullptr;
    EXPECT_TRUE(eventually([&] { return (again = open(lib, m)) != nullptr; }));
    if (again) {
      EXPECT_EQ(lib.CloseModule(again), 1);
    }
    ASSERT_TRUE(sim.wait_pipe(m, "wr", "listening")) << sim.error();
    ASSERT_TRUE(sim.wait_pipe(m, "rd", "listening")) << sim.error();
  }
}

// ---- 7. Unload -------------------------------------------------------------------

// Wine 8 answers 0 to GetProcessHandleCount, but it hands out the lowest
// free handle value: the values eight new handles get show whether handles
// were left open (as in reliability_test.cpp).
std::vector<uintptr_t> probe() {
  HANDLE h[8];
  std::vector<uintptr_t> values;
  for (HANDLE& e : h) {
    e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    values.push_back(reinterpret_cast<uintptr_t>(e));
  }
  for (HANDLE e : h) CloseHandle(e);
  return values;
}

// Handles left open on two modules are closed when the library is
// unloaded: the modules see their pipes closed, the process's handles are
// as before the load, and the next load opens both modules again.
TEST_F(Handles, TheUnloadClosesHandlesLeftOpen) {
  ASSERT_TRUE(sim.add(0, 2)) << sim.error();
  ASSERT_TRUE(sim.attach("all")) << sim.error();
  const std::vector<uintptr_t> before = probe();
  for (int round = 0; round < 2; ++round) {
    Library lib(e2e::kTavroDll);
    ASSERT_TRUE(lib.loaded()) << lib.error();
    ASSERT_TRUE(lib.has_modules());
    for (unsigned m : {0u, 1u}) {
      TAVRO_MODULE h = nullptr;
      ASSERT_TRUE(eventually([&] { return (h = open(lib, m)) != nullptr; })) << "round " << round;
      uint32_t n = 0;
      const uint8_t b = 0x70;
      EXPECT_EQ(lib.WriteModule(h, &b, 1, &n, 2000), 1);
      ASSERT_TRUE(sim.wait_pipe(m, "wr", "open")) << sim.error();
      ASSERT_TRUE(sim.wait_pipe(m, "rd", "open")) << sim.error();
    }
    lib.unload();
    EXPECT_EQ(probe(), before) << "round " << round << ": the unload left handles open";
    for (unsigned m : {0u, 1u}) {
      EXPECT_TRUE(sim.wait_pipe(m, "wr", "listening")) << sim.error();
      EXPECT_TRUE(sim.wait_pipe(m, "rd", "listening")) << sim.error();
    }
  }
}

// ---- 8. Touch reports across small reads ---------------------------------------

// The module sends 600 positions in strokes of 1 to 9 with a pen lift after
// each, in writes of a few reports; the host reads them through the handle
// 1 to 7 bytes at a time and gives each read to TAVRODecodeTouches with
// room for 1 to 3 events, passing again what a full call did not take.
// The events are exactly those of the rule: a report at every completed
// group once both coordinates are known since the last lift, a lift as
// touched 0, none twice, none lost.
TEST_F(Handles, DecodeTouchesGivesEveryReportOnceAcrossSmallReads) {
  ASSERT_TRUE(sim.add(0, 1)) << sim.error();
  ASSERT_TRUE(sim.attach(0)) << sim.error();
  const Library& lib = load();
  ASSERT_TRUE(usable());
  TAVRO_MODULE h = open(lib, 0);
  ASSERT_NE(h, nullptr);

  lanes::Rng rng{7};
  std::vector<std::pair<int, int>> points;  // y < 0: a pen lift
  while (points.size() < 600) {
    const uint32_t stroke = 1 + rng.below(9);
    for (uint32_t i = 0; i < stroke; ++i)
      points.push_back({static_cast<int>(rng.below(16384)), static_cast<int>(rng.below(16384))});
    points.push_back({0, -1});
  }
  // The events the rule gives for these bytes.
  struct Event {
    int32_t touched, x, y;
    bool operator==(const Event& o) const { return touched == o.touched && x == o.x && y == o.y; }
  };
  std::vector<Event> want;
  {
    bool known = false;
    int32_t x = 0, y = 0;
    for (const auto& p : points) {
      if (p.second < 0) {
        want.push_back({0, x, y});
        known = false;
        continue;
      }
      if (known) want.push_back({1, p.first, y});  // the x group completes
      x = p.first;
      y = p.second;
      want.push_back({1, x, y});  // the y group
      known = true;
    }
  }
  const std::vector<uint8_t> sent = e2e::touch_bytes(points);
  for (size_t at = 0; at < points.size();) {
    std::string line = "touch 0";
    for (size_t k = 0; k < 20 && at < points.size(); ++k, ++at)
      line += points[at].second < 0 ? std::string(" up")
                                    : " " + std::to_string(points[at].first) + "," + std::to_string(points[at].second);
    ASSERT_TRUE(sim.ok(line)) << sim.error();
  }

  TAVRO_TOUCH_STREAM stream = TAVRO_TOUCH_STREAM_INIT;
  std::vector<Event> got;
  std::vector<uint8_t> read;
  const double until = now_ms() + 20000;
  uint64_t reads = 0, calls = 0;
  while (read.size() < sent.size() && now_ms() < until) {
    uint8_t buf[7];
    const uint32_t len = 1 + rng.below(7);
    uint32_t n = 0;
    ASSERT_EQ(lib.ReadModule(h, buf, len, &n, 200), 1) << "error " << GetLastError();
    ++reads;
    read.insert(read.end(), buf, buf + n);
    for (uint32_t at = 0; at < n;) {
      TAVRO_TOUCH ev[3];
      const uint32_t room = 1 + rng.below(3);
      uint32_t used = 0xFFFFFFFF;
      const uint32_t k = lib.DecodeTouches(&stream, buf + at, n - at, ev, room, &used);
      ++calls;
      ASSERT_LE(k, room);
      ASSERT_LE(used, n - at);
      ASSERT_TRUE(k == room || used == n - at) << "a call that had room left bytes over";
      ASSERT_TRUE(k > 0 || used > 0) << "a call took nothing";
      for (uint32_t i = 0; i < k; ++i) got.push_back({ev[i].touched, ev[i].x, ev[i].y});
      at += used;
    }
  }
  ASSERT_EQ(read, sent);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    ASSERT_EQ(got[i], want[i]) << "event " << i << ": got " << got[i].touched << " " << got[i].x << "," << got[i].y
                               << ", expected " << want[i].touched << " " << want[i].x << "," << want[i].y;
  EXPECT_EQ(lib.CloseModule(h), 1);
  std::printf("[ figures  ] touches: %zu bytes in %llu reads of 1-7 bytes, %llu decoder calls, %zu events\n",
              read.size(), static_cast<unsigned long long>(reads), static_cast<unsigned long long>(calls), got.size());
}

}  // namespace
