// Module handles and the table lock with threads and waits that really wait
// (make test-tsan runs these under ThreadSanitizer): handles keep their
// modules through a plug storm beside every kind of device-number call, a
// cancel or a close ends a read on another thread, transfers of one
// direction take turns, a read on an open channel does not wait for a
// refresh, and the lock serves its callers in the order they came.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "fixture.h"
#include "tables.h"
#include "tavro_dll.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

uint32_t id_of(int module) {
  const std::string& p = winsim::interface_path(module);
  return path_id(p.c_str(), p.size());
}

class ModuleThreads : public Lib {
 protected:
  void TearDown() override {
    winsim::set_real_waits(false);
    Lib::TearDown();
  }
};

// Module m sends bytes m * 64 + (i mod 64), so every byte names its sender
// and follows the one before.
constexpr int kSpan = 64;
uint8_t stream_byte(int m, uint64_t i) { return static_cast<uint8_t>(m * kSpan + i % kSpan); }

// A and B are unplugged and plugged back again and again; C never. A handle
// reads and one writes A, a handle reads C, a handle writes D; another thread
// refreshes, lists, translates, rescans and opens, writes and closes every
// device number meanwhile.
TEST_F(ModuleThreads, HandlesKeepTheirModulesThroughAPlugStorm) {
  enum { kA, kB, kC, kD, kModules };
  winsim::add_modules(kModules);
  load();
  TAVRO_MODULE reader_a = nullptr, reader_c = nullptr, writer_d = nullptr;
  ASSERT_EQ(TAVROOpenModule(id_of(kA), &reader_a), 1);
  ASSERT_EQ(TAVROOpenModule(id_of(kC), &reader_c), 1);
  ASSERT_EQ(TAVROOpenModule(id_of(kD), &writer_d), 1);
  winsim::set_real_waits(true);

  std::mutex plug_mu;  // presence changes and sends do not interleave
  bool present[kModules] = {true, true, true, true};
  std::atomic<bool> stop{false}, stop_reading{false};
  std::atomic<int> plug_events{0};
  std::atomic<uint64_t> c_sent{0};

  std::thread sender([&] {
    uint64_t next[kModules] = {};
    size_t chunk = 1;
    while (!stop) {
      for (int m : {kA, kB, kC}) {
        std::lock_guard<std::mutex> g(plug_mu);
        if (!present[m] || winsim::module_queued(m) != 0) continue;
        std::vector<uint8_t> bytes(chunk);
        for (uint8_t& b : bytes) b = stream_byte(m, next[m]++);
        winsim::module_send(m, bytes);
        chunk = chunk % 23 + 1;
      }
      c_sent = next[kC];
      std::this_thread::sleep_for(100us);
    }
  });

  struct Taken {
    std::vector<uint8_t> bytes;
    int foreign = 0, out_of_order = 0, failures = 0;
    std::atomic<int> last_event_with_bytes{-1};
    std::atomic<size_t> count{0};  // bytes.size(), for the other threads to watch
  };
  auto read_loop = [&](TAVRO_MODULE m, int module, Taken& t, bool gaps_allowed) {
    uint8_t buffer[64];
    for (uint32_t k = 0; !stop_reading; ++k) {
      const int before = plug_events;
      uint32_t n = 0;
      if (!TAVROReadModule(m, buffer, sizeof buffer, &n, k % 4)) {
        ++t.failures;
        std::this_thread::sleep_for(200us);
        continue;
      }
      for (uint32_t i = 0; i < n; ++i) {
        const uint8_t b = buffer[i];
        if (b / kSpan != module) {
          ++t.foreign;
          continue;
        }
        if (!t.bytes.empty() && !gaps_allowed && b != stream_byte(module, t.bytes.size())) ++t.out_of_order;
        t.bytes.push_back(b);
        t.count = t.bytes.size();
      }
      if (n > 0) t.last_event_with_bytes = before;
    }
  };
  Taken a, c;
  std::thread ra([&] { read_loop(reader_a, kA, a, true); });
  std::thread rc([&] { read_loop(reader_c, kC, c, false); });

  // A's writer: a second handle on A cannot be had (the pipes are exclusive),
  // so A's writes go through the reader's handle from another thread.
  std::atomic<int> a_written{0}, d_written{0};
  std::thread wa([&] {
    while (!stop) {
      const uint8_t b = 0xE0;
      uint32_t n = 0;
      if (TAVROWriteModule(reader_a, &b, 1, &n, 5) && n == 1) ++a_written;
      std::this_thread::sleep_for(150us);
    }
  });
  std::thread wd([&] {
    while (!stop) {
      const uint8_t b = 0xD0;
      uint32_t n = 0;
      if (TAVROWriteModule(writer_d, &b, 1, &n, 5) && n == 1) ++d_written;
      std::this_thread::sleep_for(150us);
    }
  });

  // Everything done by device number, on whatever the numbers stand for.
  std::atomic<long> rounds{0};
  std::thread numbers([&] {
    for (long k = 0; !stop; ++k) {
      uint32_t ids[8], regs[8];
      TAVROGetDeviceList(ids, regs, 8);
      const uint32_t n = TAVROGetDeviceCount();
      for (uint32_t d = 0; d < n; ++d) {
        TAVRODevNoToId(d);
        if (TAVROOpenWr(d)) {
          const uint8_t b = 0x5A;
          TAVROWrite(d, &b, 1, nullptr, 2);
        }
        TAVROOpenRd(d);
        TAVROCloseWr(d);
        TAVROCloseRd(d);
      }
      TAVROIdToDevNo(id_of(kA));
      if (k % 8 == 7) TAVROGetRegDevCount();
      rounds = k + 1;
      std::this_thread::sleep_for(50us);
    }
  });

  for (int k = 0; k < 120; ++k) {
    for (int m : {kA, kB}) {
      if (m == kB && k % 3 != 2) continue;
      for (bool in : {false, true}) {
        {
          std::lock_guard<std::mutex> g(plug_mu);
          winsim::set_present(m, in);
          present[m] = in;
        }
        ++plug_events;
        std::this_thread::sleep_for(std::chrono::milliseconds(in ? 1 + k % 5 : 1 + k % 3));
      }
    }
  }
  // A is in for good: its handle must read it again.
  const int last = plug_events;
  const auto deadline = Clock::now() + 5s;
  while (a.last_event_with_bytes < last && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  stop = true;
  sender.join();
  wa.join();
  wd.join();
  numbers.join();
  while (c.count < c_sent && Clock::now() < deadline + 5s) std::this_thread::sleep_for(1ms);
  stop_reading = true;
  ra.join();
  rc.join();
  winsim::set_real_waits(false);

  std::printf(
      "handles: A %zu bytes read, %d failed reads, %d written; C %zu of %llu; D %d written; %ld rounds "
      "by device number\n",
      a.bytes.size(), a.failures, a_written.load(), c.bytes.size(), static_cast<unsigned long long>(c_sent.load()),
      d_written.load(), rounds.load());
  EXPECT_EQ(a.foreign, 0) << "bytes of another module through A's handle";
  EXPECT_GE(a.last_event_with_bytes.load(), last) << "A's handle read nothing after A's last return";
  EXPECT_EQ(c.foreign, 0);
  EXPECT_EQ(c.out_of_order, 0);
  EXPECT_EQ(c.failures, 0) << "C never left";
  EXPECT_EQ(c.bytes.size(), c_sent.load()) << "every byte C sent, once";
  auto count = [](const std::vector<uint8_t>& v, uint8_t b) { return std::count(v.begin(), v.end(), b); };
  const std::vector<uint8_t> got_a = winsim::module_received(kA), got_d = winsim::module_received(kD);
  EXPECT_EQ(count(got_a, 0xE0), a_written.load()) << "each byte A's handle wrote, once";
  EXPECT_EQ(count(got_d, 0xD0), d_written.load());
  for (int m : {kB, kC}) {
    const std::vector<uint8_t> got = winsim::module_received(m);
    EXPECT_EQ(count(got, 0xE0) + count(got, 0xD0), 0) << "a handle's byte reached module " << m;
  }
  EXPECT_EQ(count(got_a, 0xD0), 0);
  EXPECT_EQ(count(got_d, 0xE0), 0);
  EXPECT_GT(a_written.load(), 0);
  EXPECT_EQ(TAVROCloseModule(reader_a), 1);
  EXPECT_EQ(TAVROCloseModule(reader_c), 1);
  EXPECT_EQ(TAVROCloseModule(writer_d), 1);
}

// Ends a read that waits without limit from another thread, by a cancel and
// a close, or by the close alone.
TEST_F(ModuleThreads, CancelOrCloseEndsAReadWaitingOnAnotherThread) {
  winsim::add_modules(1);
  load();
  for (bool cancel_first : {true, false}) {
    TAVRO_MODULE m = nullptr;
    ASSERT_EQ(TAVROOpenModule(id_of(0), &m), 1);
    winsim::set_real_waits(true);
    int result = -1;
    DWORD error = 0;
    std::thread reader([&] {
      uint8_t buffer[8];
      uint32_t n = 0;
      result = TAVROReadModule(m, buffer, sizeof buffer, &n, INFINITE);
      error = GetLastError();
    });
    while (winsim::pending_operations() == 0) std::this_thread::sleep_for(1ms);
    if (cancel_first) {
      EXPECT_EQ(TAVROCancelModule(m), 1);
    }
    EXPECT_EQ(TAVROCloseModule(m), 1);
    reader.join();
    EXPECT_EQ(result, 0) << cancel_first;
    EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(winsim::open_files(), 0) << "closed once the read had left";
    uint8_t b = 0;
    EXPECT_EQ(TAVROReadModule(m, &b, 1, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    winsim::set_real_waits(false);
  }
}

// Two threads write through one handle, and two read: each transfer has the
// channel to itself, so their operations never share the channel's event
// (winsim reports that) and each write's bytes arrive whole.
TEST_F(ModuleThreads, TransfersOfOneDirectionTakeTurns) {
  winsim::add_modules(1);
  load();
  TAVRO_MODULE m = nullptr;
  ASSERT_EQ(TAVROOpenModule(id_of(0), &m), 1);
  for (int k = 0; k < 400; ++k) winsim::queue_fate(0, winsim::kWritePipe, winsim::during_wait());
  winsim::set_real_waits(true);
  constexpr int kWrites = 300, kChunk = 7;
  std::atomic<int> failed{0};
  auto writer = [&](uint8_t tag) {
    for (int k = 0; k < kWrites; ++k) {
      std::vector<uint8_t> chunk(kChunk, static_cast<uint8_t>(tag | (k & 0x0F)));
      uint32_t n = 0;
      if (!TAVROWriteModule(m, chunk.data(), kChunk, &n, 1000) || n != kChunk) ++failed;
    }
  };
  std::atomic<bool> stop{false};
  std::atomic<size_t> read_bytes{0};
  auto reader = [&] {
    uint8_t buffer[16];
    while (!stop) {
      uint32_t n = 0;
      if (!TAVROReadModule(m, buffer, sizeof buffer, &n, 2)) ++failed;
      read_bytes += n;
    }
  };
  std::thread w1(writer, 0x10), w2(writer, 0x20), r1(reader), r2(reader);
  for (int k = 0; k < 200; ++k) {
    winsim::module_send(0, {1, 2, 3});
    std::this_thread::sleep_for(100us);
  }
  w1.join();
  w2.join();
  while (read_bytes < 600 && winsim::module_queued(0) != 0) std::this_thread::sleep_for(1ms);
  stop = true;
  r1.join();
  r2.join();
  winsim::set_real_waits(false);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(read_bytes.load(), 600u);
  const std::vector<uint8_t> got = winsim::module_received(0);
  ASSERT_EQ(got.size(), 2u * kWrites * kChunk);
  for (size_t i = 0; i < got.size(); i += kChunk)
    for (size_t j = 1; j < kChunk; ++j) ASSERT_EQ(got[i + j], got[i]) << "writes interleaved at byte " << i + j;
  EXPECT_EQ(TAVROCloseModule(m), 1);
}

// A refresh held up inside the platform does not hold up a read on an open
// channel, by device number or by handle.
TEST_F(ModuleThreads, ReadOnAnOpenChannelDoesNotWaitForARefresh) {
  winsim::add_modules(2);
  load();
  ASSERT_EQ(TAVROOpenRd(0), 1);
  TAVRO_MODULE m = nullptr;
  ASSERT_EQ(TAVROOpenModule(id_of(1), &m), 1);
  winsim::set_real_waits(true);
  for (bool by_handle : {false, true}) {
    std::mutex mu;
    std::condition_variable cv;
    bool in_refresh = false, read_done = false, released_by_read = false;
    // The refresh stops inside the platform, holding the table lock, until
    // the read has returned (or 5 s have passed).
    winsim::on_call("SetupDiEnumDeviceInterfaces", 1, [&] {
      std::unique_lock<std::mutex> l(mu);
      in_refresh = true;
      cv.notify_all();
      released_by_read = cv.wait_for(l, 5s, [&] { return read_done; });
    });
    std::thread refresher([] { TAVROGetDeviceCount(); });
    {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return in_refresh; });
    }
    uint8_t buffer[8];
    uint32_t n = 0;
    const int ok =
        by_handle ? TAVROReadModule(m, buffer, sizeof buffer, &n, 0) : TAVRORead(0, buffer, sizeof buffer, &n, 0);
    {
      std::lock_guard<std::mutex> l(mu);
      read_done = true;
    }
    cv.notify_all();
    refresher.join();
    EXPECT_EQ(ok, 1) << by_handle;
    EXPECT_TRUE(released_by_read) << (by_handle ? "TAVROReadModule" : "TAVRORead") << " waited for the refresh";
  }
  winsim::set_real_waits(false);
  EXPECT_EQ(TAVROCloseModule(m), 1);
}

// A caller that releases the lock and asks for it again at once does not
// go before one that was already waiting: the lock serves its callers in the
// order they came, so none waits behind however many calls a loop makes.
TEST_F(ModuleThreads, TheLockServesCallersInTheOrderTheyCame) {
  winsim::add_modules(4);
  load();
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, release = false;
  std::thread::id second;
  winsim::on_call("SetupDiGetClassDevsA", 1, [&] {
    std::unique_lock<std::mutex> l(mu);
    holding = true;
    cv.notify_all();
    cv.wait_for(l, 5s, [&] { return release; });
  });
  // Inside the lock: the refresh of whoever entered after the first.
  winsim::on_call("SetupDiGetClassDevsA", 2, [&] { second = std::this_thread::get_id(); });
  std::thread looper([] {
    TAVROGetDeviceList(nullptr, nullptr, 0);
    TAVROGetDeviceList(nullptr, nullptr, 0);
  });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return holding; });
  }
  std::thread translator([] { TAVRODevNoToId(0); });
  const auto deadline = Clock::now() + 5s;
  while (TableLock::queued() == 0 && Clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(TableLock::queued(), 1u);
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  looper.join();
  const std::thread::id translator_id = translator.get_id();
  translator.join();
  EXPECT_EQ(second, translator_id) << "the looping caller went first";
}

}  // namespace
