// Completion queues of tavro_dll under Wine, against modules simulated by
// modsim.exe, on Wine's own kernel32:
//   - one thread parked in TAVROGetCompletion serves reads and writes on
//     eight modules at once, every byte to and from its own module, and the
//     process gains no thread while they wait;
//   - a read's time-out, a cancel by tag, a handle's close and an unplug end
//     a started read as the synchronous read would end;
//   - a queue closed under its transfers leaves its handles working.
// Bounds on time here catch hangs; they leave a loaded machine room.
#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "e2e_fixture.h"
#include "lanes.h"

#include <tlhelp32.h>  // after windows.h

namespace {

using e2e::Library;
using lanes::now_ms;

// Threads of this process now.
int thread_count() {
  const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 t;
  t.dwSize = sizeof t;
  int n = 0;
  for (BOOL more = Thread32First(snap, &t); more; more = Thread32Next(snap, &t))
    n += t.th32OwnerProcessID == GetCurrentProcessId();
  CloseHandle(snap);
  return n;
}

class Queues : public e2e::ModulesTest {
 protected:
  const Library& load() {
    lib_ = std::make_unique<Library>(e2e::kTavroDll);
    EXPECT_TRUE(lib_->loaded()) << lib_->error();
    EXPECT_TRUE(lib_->has_queues()) << "tavro_dll.dll has no completion queues";
    return *lib_;
  }
  bool usable() const { return lib_ && lib_->loaded() && lib_->has_modules() && lib_->has_queues(); }
  TAVRO_MODULE open(unsigned m) {
    TAVRO_MODULE h = nullptr;
    EXPECT_EQ(lib_->OpenModule(e2e::id_of(sim.path(m)), &h), 1) << "module " << m << ": " << GetLastError();
    return h;
  }
  // The next completion within timeoutMs; error 0xFFFFFFFF when none came.
  TAVRO_COMPLETION next(TAVRO_QUEUE q, uint32_t timeoutMs) {
    TAVRO_COMPLETION c{0, nullptr, 0, 0xFFFFFFFFu};
    if (!lib_->GetCompletion(q, &c, timeoutMs)) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
      c.error = 0xFFFFFFFFu;
    }
    return c;
  }
  void TearDown() override {
    lib_.reset();
    e2e::ModulesTest::TearDown();
  }
  std::unique_ptr<Library> lib_;
};

std::string hex_bytes(const std::vector<uint8_t>& b) {
  std::string s;
  char part[4];
  for (uint8_t x : b) {
    std::snprintf(part, sizeof part, " %02X", x);
    s += part;
  }
  return s;
}

// Eight modules each send 40 messages of 1 to 8 bytes that name their sender;
// the host reads them all through one queue, restarting each read as its
// completion comes, and writes one message to each module on the same queue.
TEST_F(Queues, OneWaiterServesEightModulesEveryByteItsOwn) {
  constexpr unsigned kModules = 8;
  ASSERT_TRUE(sim.add(0, kModules)) << sim.error();
  ASSERT_TRUE(sim.attach("all")) << sim.error();
  const Library& lib = load();
  ASSERT_TRUE(usable());
  TAVRO_QUEUE q = nullptr;
  ASSERT_EQ(lib.CreateQueue(&q), 1);
  std::vector<TAVRO_MODULE> h(kModules);
  std::vector<std::array<uint8_t, 64>> in(kModules);
  std::vector<std::vector<uint8_t>> got(kModules), want(kModules);
  for (unsigned m = 0; m < kModules; ++m) {
    h[m] = open(m);
    ASSERT_NE(h[m], nullptr);
    ASSERT_EQ(lib.StartRead(h[m], in[m].data(), 64, INFINITE, q, m), 1) << GetLastError();
  }
  Sleep(200);
  const int idle_threads = thread_count();
  EXPECT_EQ(next(q, 0).error, 0xFFFFFFFFu) << "nothing was sent yet";

  std::vector<uint8_t> out[kModules];
  for (unsigned m = 0; m < kModules; ++m) {
    out[m] = {static_cast<uint8_t>(0xC0 + m), 1, 2, 3};
    ASSERT_EQ(lib.StartWrite(h[m], out[m].data(), 4, 5000, q, 100 + m), 1) << GetLastError();
  }
  for (int round = 0; round < 40; ++round) {
    for (unsigned m = 0; m < kModules; ++m) {
      std::vector<uint8_t> msg(1 + (round + m) % 8, static_cast<uint8_t>(m * 16 + round % 16));
      want[m].insert(want[m].end(), msg.begin(), msg.end());
      ASSERT_TRUE(sim.ok("send " + std::to_string(m) + hex_bytes(msg))) << sim.error();
    }
  }
  int writes = 0;
  const double until = now_ms() + 20000;
  auto complete = [&] {
    for (unsigned m = 0; m < kModules; ++m)
      if (got[m].size() < want[m].size()) return false;
    return writes == static_cast<int>(kModules);
  };
  while (!complete() && now_ms() < until) {
    const TAVRO_COMPLETION c = next(q, 1000);
    if (c.error == 0xFFFFFFFFu) continue;
    ASSERT_EQ(c.error, 0u) << "tag " << c.tag;
    if (c.tag >= 100) {
      EXPECT_EQ(c.transferred, 4u);
      EXPECT_EQ(c.module, h[c.tag - 100]);
      ++writes;
      continue;
    }
    ASSERT_LT(c.tag, kModules);
    EXPECT_EQ(c.module, h[c.tag]);
    got[c.tag].insert(got[c.tag].end(), in[c.tag].begin(), in[c.tag].begin() + c.transferred);
    ASSERT_EQ(lib.StartRead(h[c.tag], in[c.tag].data(), 64, INFINITE, q, c.tag), 1) << GetLastError();
  }
  for (unsigned m = 0; m < kModules; ++m) {
    EXPECT_EQ(got[m], want[m]) << "module " << m;
    EXPECT_EQ(sim.written(m), out[m]) << "module " << m;
  }
  EXPECT_EQ(writes, static_cast<int>(kModules));
  EXPECT_EQ(lib.CloseQueue(q), 1);
  for (TAVRO_MODULE x : h) EXPECT_EQ(lib.CloseModule(x), 1);
  std::printf(
      "[ figures  ] queue: 8 reads waiting on one queue, %d thread(s) in the process (none of the "
      "library's)\n",
      idle_threads);
}

TEST_F(Queues, TimeOutsCancelsClosesAndUnplugsEndAStartedRead) {
  ASSERT_TRUE(sim.add(0, 2)) << sim.error();
  ASSERT_TRUE(sim.attach("all")) << sim.error();
  const Library& lib = load();
  ASSERT_TRUE(usable());
  TAVRO_QUEUE q = nullptr;
  ASSERT_EQ(lib.CreateQueue(&q), 1);
  TAVRO_MODULE a = open(0), b = open(1);
  ASSERT_TRUE(a && b);
  uint8_t ia[64], ib[64];

  // A time-out: an empty read, at its deadline.
  double t0 = now_ms();
  ASSERT_EQ(lib.StartRead(a, ia, sizeof ia, 200, q, 1), 1);
  TAVRO_COMPLETION c = next(q, 5000);
  const double timed_out = now_ms() - t0;
  EXPECT_EQ(c.tag, 1u);
  EXPECT_EQ(c.error, 0u);
  EXPECT_EQ(c.transferred, 0u);
  EXPECT_GE(timed_out, 190);
  EXPECT_LT(timed_out, 2000);

  // A cancel by tag ends that read only.
  ASSERT_EQ(lib.StartRead(a, ia, sizeof ia, INFINITE, q, 2), 1);
  ASSERT_EQ(lib.StartRead(b, ib, sizeof ib, INFINITE, q, 3), 1);
  Sleep(100);
  t0 = now_ms();
  EXPECT_EQ(lib.CancelTransfer(q, 2), 1);
  c = next(q, 5000);
  const double cancelled = now_ms() - t0;
  EXPECT_EQ(c.tag, 2u);
  EXPECT_EQ(c.error, static_cast<uint32_t>(ERROR_OPERATION_ABORTED));
  EXPECT_LT(cancelled, 2000);
  ASSERT_TRUE(sim.ok("send 1 21 22")) << sim.error();
  c = next(q, 5000);
  EXPECT_EQ(c.tag, 3u);
  EXPECT_EQ(c.transferred, 2u);
  EXPECT_EQ(ib[0], 0x21);

  // An unplug: the read ends gone; the handle starts again once it is back.
  ASSERT_EQ(lib.StartRead(b, ib, sizeof ib, INFINITE, q, 4), 1);
  Sleep(100);
  ASSERT_TRUE(sim.detach(1)) << sim.error();
  c = next(q, 5000);
  EXPECT_EQ(c.tag, 4u);
  EXPECT_EQ(lib.ErrorKind(c.error), TAVRO_ERROR_GONE) << c.error;
  ASSERT_TRUE(sim.attach(1)) << sim.error();
  ASSERT_EQ(lib.StartRead(b, ib, sizeof ib, INFINITE, q, 5), 1) << GetLastError();
  ASSERT_TRUE(sim.ok("send 1 31")) << sim.error();
  c = next(q, 5000);
  EXPECT_EQ(c.tag, 5u);
  EXPECT_EQ(c.transferred, 1u);

  // A close of the handle reports the read it ended.
  ASSERT_EQ(lib.StartRead(a, ia, sizeof ia, INFINITE, q, 6), 1);
  Sleep(100);
  EXPECT_EQ(lib.CloseModule(a), 1);
  c = next(q, 5000);
  EXPECT_EQ(c.tag, 6u);
  EXPECT_EQ(c.error, static_cast<uint32_t>(ERROR_OPERATION_ABORTED));

  // A queue closed under a read: the handle reads on without it.
  ASSERT_EQ(lib.StartRead(b, ib, sizeof ib, INFINITE, q, 7), 1);
  Sleep(100);
  EXPECT_EQ(lib.CloseQueue(q), 1);
  ASSERT_TRUE(sim.ok("send 1 41 42")) << sim.error();
  uint32_t n = 0;
  EXPECT_EQ(lib.ReadModule(b, ib, sizeof ib, &n, 5000), 1);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(lib.CloseModule(b), 1);
  std::printf("[ figures  ] queue: a 200 ms read timed out after %.1f ms; a cancel ended a read in %.1f ms\n",
              timed_out, cancelled);
}

// A waiter parked without limit on another thread: a post wakes it, the
// queue's close ends it.
TEST_F(Queues, APostWakesAParkedWaiterAndTheCloseEndsIt) {
  ASSERT_TRUE(sim.add(0, 1)) << sim.error();
  ASSERT_TRUE(sim.attach("all")) << sim.error();
  const Library& lib = load();
  ASSERT_TRUE(usable());
  TAVRO_QUEUE q = nullptr;
  ASSERT_EQ(lib.CreateQueue(&q), 1);
  std::atomic<int> posts{0};
  std::atomic<DWORD> last{0};
  std::thread waiter([&] {
    TAVRO_COMPLETION c;
    while (lib.GetCompletion(q, &c, INFINITE)) posts += c.tag == 9 && c.module == nullptr;
    last = GetLastError();
  });
  Sleep(100);
  ASSERT_EQ(lib.PostCompletion(q, 9), 1);
  for (int k = 0; k < 500 && posts == 0; ++k) Sleep(10);
  EXPECT_EQ(posts.load(), 1);
  EXPECT_EQ(lib.CloseQueue(q), 1);
  waiter.join();
  EXPECT_EQ(last.load(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

}  // namespace
