// A read on one thread and a write on another, at the same time, on one
// module, with waits that really wait and a module that sends from a third
// thread.
#include <algorithm>
#include <atomic>
#include <thread>

#include "fixture.h"
#include "tavro_dll.h"

namespace {

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  for (uint8_t& b : out) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return out;
}

using Threads = Lib;

TEST_F(Threads, ReadAndWriteOnOneModuleAtOnce) {
  constexpr size_t kBytes = 20000;
  const std::vector<uint8_t> to_host = pattern(kBytes, 1), to_module = pattern(kBytes, 2);
  winsim::add_modules(1);
  load();
  ASSERT_EQ(TAVROOpenWr(0), 1);
  ASSERT_EQ(TAVROOpenRd(0), 1);
  // Some writes stay pending until their wait.
  for (int k = 0; k < 200; ++k)
    winsim::queue_fate(0, winsim::kWritePipe, k % 2 ? winsim::during_wait() : winsim::now());
  winsim::set_real_waits(true);

  std::atomic<bool> all_sent{false}, reader_done{false};
  // The module sends in chunks of 1 to 97 bytes, each once the host has taken
  // the last, so that reads wait for bytes that another thread delivers.
  std::thread module([&] {
    size_t i = 0, chunk = 1;
    while (i < kBytes) {
      while (winsim::module_queued(0) != 0 && !reader_done) std::this_thread::yield();
      if (reader_done) break;
      const size_t n = std::min(chunk, kBytes - i);
      winsim::module_send(0, std::vector<uint8_t>(to_host.begin() + i, to_host.begin() + i + n));
      i += n;
      chunk = chunk % 97 + 1;
    }
    all_sent = true;
  });

  std::vector<uint8_t> received;
  int read_failures = 0;
  std::thread reader([&] {
    uint8_t buffer[64];
    for (uint32_t k = 0; received.size() < kBytes; ++k) {
      uint32_t n = 0;
      // Polls and short time-outs: many end just before the module sends,
      // and the bytes arrive while the read is being cancelled.
      if (!TAVRORead(0, buffer, sizeof buffer, &n, k % 3)) {
        ++read_failures;
        break;
      }
      received.insert(received.end(), buffer, buffer + n);
      // Nothing came, and nothing is left to come: bytes were lost.
      if (n == 0 && all_sent && winsim::module_queued(0) == 0) break;
    }
    reader_done = true;
  });

  int write_failures = 0;
  std::thread writer([&] {
    size_t i = 0, chunk = 1;
    while (i < kBytes) {
      const size_t len = std::min(chunk, kBytes - i);
      uint32_t n = 0;
      const int ok = len == 1 ? TAVROWriteByte(0, to_module[i], &n, 1000)
                              : TAVROWrite(0, &to_module[i], static_cast<uint32_t>(len), &n, 1000);
      if (!ok || n != len) {
        ++write_failures;
        break;
      }
      i += len;
      chunk = chunk % 61 + 1;
    }
  });

  writer.join();
  reader.join();
  module.join();
  EXPECT_EQ(read_failures, 0);
  EXPECT_EQ(write_failures, 0);
  EXPECT_EQ(received.size(), kBytes);
  EXPECT_TRUE(received == to_host) << "every byte the module sent, once, in order";
  EXPECT_TRUE(winsim::module_received(0) == to_module) << "every byte written, once, in order";
  EXPECT_EQ(winsim::call_count("CreateFileA"), 2) << "no channel was reopened";
}

// The lock is never held across a transfer's wait: while a read waits for
// its module, another thread counts, translates and opens, and a second
// reader on another module reads.
TEST_F(Threads, ARefreshDoesNotWaitForAPendingRead) {
  winsim::add_modules(2);
  load();
  ASSERT_EQ(TAVROOpenRd(0), 1);
  winsim::set_real_waits(true);
  std::atomic<int> result{-1};
  uint8_t buffer[8];
  uint32_t n = 0;
  std::thread reader([&] { result = TAVRORead(0, buffer, sizeof buffer, &n, 60000); });
  while (winsim::pending_operations() == 0) std::this_thread::yield();

  EXPECT_EQ(TAVROGetDeviceCount(), 2u);
  EXPECT_EQ(TAVRODevNoToRegDevNo(1), 1u);
  EXPECT_EQ(TAVROOpenWr(0), 1);
  winsim::module_send(1, {7});
  uint8_t other[4];
  uint32_t m = 0;
  EXPECT_EQ(TAVRORead(1, other, sizeof other, &m, 1000), 1);
  EXPECT_EQ(m, 1u);
  EXPECT_EQ(result.load(), -1) << "the first read is still waiting";

  winsim::module_send(0, {1, 2});
  reader.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(n, 2u);
}

}  // namespace
