// TAVROWaitForChange on several threads with waits that really wait (make
// test-tsan runs it under ThreadSanitizer): beside a plug storm, a thread
// that refreshes, lists and rescans, and one that opens, uses and closes
// module handles, every waiter follows the changes, ends on its own cancel
// event, and none misses the last change.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "fixture.h"
#include "tables.h"
#include "tavro_dll.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<uint32_t> attached_ids() {
  std::vector<uint32_t> ids(MAX_DEVICES);
  ids.resize(TAVROGetDeviceList(ids.data(), nullptr, MAX_DEVICES));
  return ids;
}

uint32_t id_of(int module) {
  const std::string& p = winsim::interface_path(module);
  return path_id(p.c_str(), p.size());
}

class WaitThreads : public Lib {
 protected:
  void TearDown() override {
    winsim::set_real_waits(false);
    EXPECT_EQ(winsim::open_notifications(), 0);
    Lib::TearDown();
  }
};

TEST_F(WaitThreads, WaitersFollowAPlugStormBesideRefreshesAndHandles) {
  enum { kA, kB, kC, kD, kModules };
  winsim::add_modules(kModules);
  load();
  winsim::set_real_waits(true);

  // Waiters 0..2 wait without limit and are ended by their own cancel
  // events; waiter 3 has none and waits 20 ms at a time until told to stop.
  constexpr int kWaiters = 4;
  struct Waiter {
    HANDLE cancel = nullptr;
    int changes = 0, timeouts = 0, failures = 0;
    DWORD how_it_ended = 0;
    std::mutex mu;
    std::vector<uint32_t> list;  // the list of its current wait
  };
  Waiter waiters[kWaiters];
  for (int k = 0; k < 3; ++k) waiters[k].cancel = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> stop{false};
  auto wait_loop = [&](Waiter& w) {
    std::vector<uint32_t> ids = attached_ids();
    for (;;) {
      {
        std::lock_guard<std::mutex> g(w.mu);
        w.list = ids;
      }
      const int r =
          TAVROWaitForChange(ids.data(), static_cast<uint32_t>(ids.size()), w.cancel, w.cancel ? INFINITE : 20);
      const DWORD e = GetLastError();
      if (r == 1) {
        ++w.changes;
        ids = attached_ids();
        continue;
      }
      if (e == ERROR_TIMEOUT && !stop) {
        ++w.timeouts;
        continue;
      }
      if (e != ERROR_OPERATION_ABORTED && e != ERROR_TIMEOUT) ++w.failures;
      w.how_it_ended = e;
      return;
    }
  };
  std::vector<std::thread> threads;
  for (Waiter& w : waiters) threads.emplace_back(wait_loop, std::ref(w));

  std::atomic<long> rounds{0};
  std::thread numbers([&] {
    for (long k = 0; !stop; ++k) {
      uint32_t ids[8];
      TAVROGetDeviceList(ids, nullptr, 8);
      TAVROIdToDevNo(id_of(kA));
      if (k % 8 == 7) TAVROGetRegDevCount();
      rounds = k + 1;
      std::this_thread::sleep_for(100us);
    }
  });
  std::atomic<int> transfers{0}, opens{0};
  std::thread handles([&] {
    while (!stop) {
      TAVRO_MODULE m = nullptr;
      if (!TAVROOpenModule(id_of(kD), &m)) continue;
      ++opens;
      for (int k = 0; k < 5; ++k) {
        const uint8_t b = 0xD0;
        uint8_t in[8];
        uint32_t n = 0;
        if (TAVROWriteModule(m, &b, 1, &n, 5) && n == 1) ++transfers;
        TAVROReadModule(m, in, sizeof in, &n, 1);
      }
      TAVROCloseModule(m);
    }
  });

  for (int k = 0; k < 150; ++k) {
    const int m = k % 3 == 2 ? kB : kA;
    winsim::set_present(m, false);
    std::this_thread::sleep_for(std::chrono::microseconds(200 + 100 * (k % 7)));
    winsim::set_present(m, true);
    std::this_thread::sleep_for(std::chrono::microseconds(200 + 100 * (k % 5)));
  }
  // The last word: B goes. Every waiter must come to wait on that list.
  winsim::set_present(kB, false);
  const std::vector<uint32_t> last = {id_of(kA), id_of(kC), id_of(kD)};
  const auto deadline = Clock::now() + 5s;
  for (Waiter& w : waiters) {
    for (;;) {
      {
        std::lock_guard<std::mutex> g(w.mu);
        if (w.list == last) break;
      }
      if (Clock::now() > deadline) break;
      std::this_thread::sleep_for(1ms);
    }
    std::lock_guard<std::mutex> g(w.mu);
    EXPECT_EQ(w.list, last) << "a waiter missed the last change";
  }
  stop = true;
  for (int k = 0; k < 3; ++k) SetEvent(waiters[k].cancel);
  for (std::thread& t : threads) t.join();
  numbers.join();
  handles.join();
  winsim::set_real_waits(false);

  for (int k = 0; k < kWaiters; ++k) {
    Waiter& w = waiters[k];
    std::printf("waiter %d: %d changes, %d time-outs\n", k, w.changes, w.timeouts);
    EXPECT_GT(w.changes, 0) << k;
    EXPECT_EQ(w.failures, 0) << k;
    EXPECT_EQ(w.how_it_ended, k < 3 ? ERROR_OPERATION_ABORTED : ERROR_TIMEOUT) << k;
    if (w.cancel) CloseHandle(w.cancel);
  }
  std::printf("%ld rounds by number, %d handle opens, %d handle writes\n", rounds.load(), opens.load(),
              transfers.load());
  EXPECT_GT(transfers.load(), 0);
  EXPECT_EQ(winsim::open_notifications(), 0);
}

// A cancel ends only the wait it belongs to.
TEST_F(WaitThreads, EachCancelEndsItsOwnWait) {
  winsim::add_modules(1);
  load();
  winsim::set_real_waits(true);
  const std::vector<uint32_t> ids = attached_ids();
  HANDLE mine = CreateEventA(nullptr, TRUE, FALSE, nullptr), other = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> ended{0};
  DWORD mine_error = 0, other_error = 0;
  std::thread a([&] {
    TAVROWaitForChange(ids.data(), 1, mine, INFINITE);
    mine_error = GetLastError();
    ++ended;
  });
  std::thread b([&] {
    TAVROWaitForChange(ids.data(), 1, other, INFINITE);
    other_error = GetLastError();
    ++ended;
  });
  while (winsim::open_notifications() < 2) std::this_thread::sleep_for(1ms);
  SetEvent(mine);
  a.join();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ended.load(), 1) << "the other wait ended too";
  SetEvent(other);
  b.join();
  EXPECT_EQ(mine_error, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(other_error, ERROR_OPERATION_ABORTED);
  CloseHandle(mine);
  CloseHandle(other);
}

}  // namespace
