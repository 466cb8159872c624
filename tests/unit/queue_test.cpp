// Completion queues: transfers started on module handles, each reported once
// on its queue with the result the synchronous transfer would give; one
// waiter for any number of them; cancels, time-outs, unplugs and closes of
// either side without a record or buffer left to the platform.
#include <string.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "fixture.h"
#include "module.h"
#include "tables.h"
#include "tavro_dll.h"

namespace {

class Queue : public Lib {
 protected:
  void TearDown() override {
    winsim::set_real_waits(false);
    Lib::TearDown();
  }
  static uint32_t id_of(int module) {
    const std::string& p = winsim::interface_path(module);
    return path_id(p.c_str(), p.size());
  }
  TAVRO_MODULE open(int module) {
    TAVRO_MODULE m = nullptr;
    EXPECT_EQ(TAVROOpenModule(id_of(module), &m), 1) << "module " << module << ", error " << GetLastError();
    return m;
  }
  TAVRO_QUEUE make_queue() {
    TAVRO_QUEUE q = nullptr;
    EXPECT_EQ(TAVROCreateQueue(&q), 1);
    return q;
  }
  // The next completion, or one with error 0xFFFFFFFF when none came.
  static TAVRO_COMPLETION next(TAVRO_QUEUE q, uint32_t timeout = 0) {
    TAVRO_COMPLETION c{0, nullptr, 0, 0xFFFFFFFFu};
    if (!TAVROGetCompletion(q, &c, timeout)) {
      EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
      c.error = 0xFFFFFFFFu;
    }
    return c;
  }
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
};

// More transfers than one platform wait can take: one waiter hears each once
// it ended, with its own tag, handle and bytes.
TEST_F(Queue, OneWaiterServesManyReadsEachReportedOnce) {
  constexpr int kModules = 100;
  winsim::add_modules(kModules);
  load();
  TAVRO_QUEUE q = make_queue();
  std::vector<TAVRO_MODULE> m(kModules);
  std::vector<std::array<uint8_t, 16>> buffers(kModules);
  for (int k = 0; k < kModules; ++k) {
    m[k] = open(k);
    ASSERT_EQ(TAVROStartRead(m[k], buffers[k].data(), 16, INFINITE, q, 1000 + k), 1) << GetLastError();
  }
  EXPECT_EQ(next(q).error, kNone) << "nothing has ended";
  // One at a time, and four that end before the waiter looks.
  for (int k : {77, 3}) {
    winsim::module_send(k, {static_cast<uint8_t>(k), 0xAA});
    const TAVRO_COMPLETION c = next(q);
    EXPECT_EQ(c.tag, uintptr_t(1000 + k));
    EXPECT_EQ(c.module, m[k]);
    EXPECT_EQ(c.transferred, 2u);
  }
  for (int k : {99, 0, 50, 51}) winsim::module_send(k, {static_cast<uint8_t>(k), 0xAA});
  std::map<uintptr_t, TAVRO_COMPLETION> seen;
  for (int k = 0; k < 4; ++k) {
    const TAVRO_COMPLETION c = next(q);
    seen[c.tag] = c;
  }
  for (int k : {77, 3, 99, 0, 50, 51}) {
    const TAVRO_COMPLETION c = k == 77 || k == 3 ? TAVRO_COMPLETION{uintptr_t(1000 + k), m[k], 2, 0} : seen[1000 + k];
    EXPECT_EQ(c.tag, uintptr_t(1000 + k));
    EXPECT_EQ(c.module, m[k]);
    EXPECT_EQ(c.error, 0u);
    ASSERT_EQ(c.transferred, 2u);
    EXPECT_EQ(buffers[k][0], k);
    EXPECT_EQ(buffers[k][1], 0xAA);
  }
  EXPECT_EQ(next(q).error, kNone) << "each is reported once";
  // The channel is free again once its completion is taken.
  ASSERT_EQ(TAVROStartRead(m[3], buffers[3].data(), 16, INFINITE, q, 7), 1);
  EXPECT_EQ(TAVROCloseQueue(q), 1);
  for (TAVRO_MODULE h : m) EXPECT_EQ(TAVROCloseModule(h), 1);
}

TEST_F(Queue, WritesAndTimeOutsEndAsTheSynchronousTransfers) {
  winsim::add_modules(2);
  load();
  TAVRO_QUEUE q = make_queue();
  TAVRO_MODULE a = open(0), b = open(1);
  const uint8_t out[] = {1, 2, 3, 4};
  ASSERT_EQ(TAVROStartWrite(a, out, sizeof out, 100, q, 1), 1);
  TAVRO_COMPLETION c = next(q, INFINITE);
  EXPECT_EQ(c.tag, 1u);
  EXPECT_EQ(c.error, 0u);
  EXPECT_EQ(c.transferred, 4u);
  EXPECT_EQ(winsim::module_received(0), (std::vector<uint8_t>{1, 2, 3, 4}));

  // A read that sees nothing in its time is an empty read; a write that
  // does not go is a time-out.
  uint8_t in[8];
  winsim::queue_fate(1, winsim::kWritePipe, winsim::never());
  // The platform's clock is the simulated one plus real time, so only "not
  // before its deadline" is a fact.
  const ULONGLONG before = GetTickCount64();
  ASSERT_EQ(TAVROStartRead(a, in, sizeof in, 30, q, 2), 1);
  ASSERT_EQ(TAVROStartWrite(b, out, sizeof out, 60, q, 3), 1);
  c = next(q, INFINITE);
  EXPECT_EQ(c.tag, 2u);
  EXPECT_EQ(c.error, 0u);
  EXPECT_EQ(c.transferred, 0u);
  EXPECT_GE(GetTickCount64() - before, 30u);
  c = next(q, INFINITE);
  EXPECT_EQ(c.tag, 3u);
  EXPECT_EQ(c.error, ERROR_TIMEOUT);
  EXPECT_GE(GetTickCount64() - before, 60u) << "each ends at its own deadline";
  EXPECT_EQ(winsim::module_received(1), std::vector<uint8_t>{});

  // The waiter's own time-out.
  ASSERT_EQ(TAVROStartRead(b, in, sizeof in, INFINITE, q, 4), 1);
  const ULONGLONG t0 = GetTickCount64();
  EXPECT_EQ(next(q, 25).error, kNone);
  EXPECT_GE(GetTickCount64() - t0, 25u);
  EXPECT_EQ(TAVROCloseModule(b), 1);
  c = next(q);
  EXPECT_EQ(c.tag, 4u) << "a close reports what it ended";
  EXPECT_EQ(c.error, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(TAVROCloseModule(a), 1);
  EXPECT_EQ(TAVROCloseQueue(q), 1);
}

// One transfer of a direction at a time on a handle, started or not; the
// other direction runs beside it.
TEST_F(Queue, ADirectionTakesOneTransferAtATime) {
  winsim::add_modules(1);
  load();
  TAVRO_QUEUE q = make_queue();
  TAVRO_MODULE m = open(0);
  uint8_t in[8], in2[8];
  ASSERT_EQ(TAVROStartRead(m, in, sizeof in, INFINITE, q, 1), 1);
  EXPECT_EQ(TAVROStartRead(m, in2, sizeof in2, INFINITE, q, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_BUSY);
  uint32_t n = 99;
  EXPECT_EQ(TAVROReadModule(m, in2, sizeof in2, &n, 0), 1) << "a synchronous read waits its time for the channel";
  EXPECT_EQ(n, 0u);
  const uint8_t out[] = {9};
  EXPECT_EQ(TAVROWriteModule(m, out, 1, &n, 100), 1) << "the write channel is free";
  winsim::module_send(0, {5});
  TAVRO_COMPLETION c = next(q);
  EXPECT_EQ(c.tag, 1u);
  EXPECT_EQ(c.transferred, 1u);
  EXPECT_EQ(in[0], 5);
  EXPECT_EQ(TAVROStartRead(m, in2, sizeof in2, INFINITE, q, 2), 1) << "free once taken";
  EXPECT_EQ(TAVROCloseQueue(q), 1);
  EXPECT_EQ(TAVROReadModule(m, in2, sizeof in2, &n, 0), 1) << "the queue's close gave the channel back";
  EXPECT_EQ(TAVROCloseModule(m), 1);
}

TEST_F(Queue, CancelsEndTheirTransfersOnly) {
  winsim::add_modules(2);
  load();
  TAVRO_QUEUE q = make_queue();
  TAVRO_MODULE a = open(0), b = open(1);
  uint8_t ia[8], ib[8];
  ASSERT_EQ(TAVROStartRead(a, ia, sizeof ia, INFINITE, q, 1), 1);
  ASSERT_EQ(TAVROStartRead(b, ib, sizeof ib, INFINITE, q, 2), 1);
  EXPECT_EQ(TAVROCancelTransfer(q, 99), 0);
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  EXPECT_EQ(TAVROCancelTransfer(q, 1), 1);
  TAVRO_COMPLETION c = next(q);
  EXPECT_EQ(c.tag, 1u);
  EXPECT_EQ(c.error, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(next(q).error, kNone) << "the other read goes on";
  EXPECT_EQ(TAVROCancelTransfer(q, 1), 0) << "it ended";

  // A cancel of the handle ends its started transfers too.
  ASSERT_EQ(TAVROStartRead(a, ia, sizeof ia, INFINITE, q, 3), 1);
  EXPECT_EQ(TAVROCancelModule(a), 1);
  c = next(q);
  EXPECT_EQ(c.tag, 3u);
  EXPECT_EQ(c.error, ERROR_OPERATION_ABORTED);
  winsim::module_send(1, {7, 8});
  c = next(q);
  EXPECT_EQ(c.tag, 2u);
  EXPECT_EQ(c.transferred, 2u);
  EXPECT_EQ(TAVROCloseModule(a), 1);
  EXPECT_EQ(TAVROCloseModule(b), 1);
  EXPECT_EQ(TAVROCloseQueue(q), 1);
}

// A read pending when its module is pulled out gets one more try on a fresh
// channel: a module back by then goes on being read; one still away is 1167.
TEST_F(Queue, AReadOutlivesAQuickUnplugAndReportsAModuleAway) {
  winsim::add_modules(1);
  load();
  TAVRO_QUEUE q = make_queue();
  TAVRO_MODULE m = open(0);
  uint8_t in[8];
  ASSERT_EQ(TAVROStartRead(m, in, sizeof in, INFINITE, q, 1), 1);
  winsim::set_present(0, false);
  winsim::set_present(0, true);
  EXPECT_EQ(next(q).error, kNone) << "read again on a fresh channel";
  winsim::module_send(0, {4, 2});
  TAVRO_COMPLETION c = next(q);
  EXPECT_EQ(c.error, 0u);
  EXPECT_EQ(c.transferred, 2u);

  ASSERT_EQ(TAVROStartRead(m, in, sizeof in, INFINITE, q, 2), 1);
  winsim::set_present(0, false);
  c = next(q);
  EXPECT_EQ(c.tag, 2u);
  EXPECT_EQ(c.error, ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(TAVROStartRead(m, in, sizeof in, INFINITE, q, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED) << "a start that cannot begin reports nothing";
  EXPECT_EQ(next(q).error, kNone);
  winsim::set_present(0, true);
  ASSERT_EQ(TAVROStartRead(m, in, sizeof in, INFINITE, q, 4), 1) << "the handle works again";
  EXPECT_EQ(TAVROCloseModule(m), 1);
  EXPECT_EQ(next(q).tag, 4u);
  EXPECT_EQ(TAVROCloseQueue(q), 1);
}

// Bytes that came before a cancel landed are the caller's.
TEST_F(Queue, BytesThatCameBeforeACancelAreReported) {
  winsim::add_modules(1);
  load();
  TAVRO_QUEUE q = make_queue();
  TAVRO_MODULE m = open(0);
  winsim::queue_fate(0, winsim::kReadPipe, winsim::partial_read({1, 2, 3}));
  uint8_t in[8];
  ASSERT_EQ(TAVROStartRead(m, in, sizeof in, 10, q, 1), 1);
  const TAVRO_COMPLETION c = next(q, INFINITE);
  EXPECT_EQ(c.error, 0u);
  ASSERT_EQ(c.transferred, 3u);
  EXPECT_EQ(memcmp(in, "\1\2\3", 3), 0);
  EXPECT_EQ(TAVROCloseModule(m), 1);
  EXPECT_EQ(TAVROCloseQueue(q), 1);
}

// Closing the queue first: its transfers are cancelled and waited for, not
// reported, and their handles work on.
TEST_F(Queue, AQueueClosedUnderItsTransfersLeavesTheHandlesWorking) {
  winsim::add_modules(2);
  load();
  TAVRO_QUEUE q = make_queue();
  TAVRO_MODULE a = open(0), b = open(1);
  uint8_t ia[8];
  const uint8_t out[] = {1};
  winsim::queue_fate(1, winsim::kWritePipe, winsim::never());
  ASSERT_EQ(TAVROStartRead(a, ia, sizeof ia, INFINITE, q, 1), 1);
  ASSERT_EQ(TAVROStartWrite(b, out, 1, INFINITE, q, 2), 1);
  ASSERT_EQ(TAVROPostCompletion(q, 3), 1);
  EXPECT_EQ(TAVROCloseQueue(q), 1);
  EXPECT_EQ(winsim::pending_operations(), 0);
  TAVRO_COMPLETION c;
  EXPECT_EQ(TAVROGetCompletion(q, &c, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(TAVROCloseQueue(q), 0);
  TAVRO_QUEUE q2 = make_queue();
  EXPECT_NE(q2, q) << "a closed value is not given out again at once";
  ASSERT_EQ(TAVROStartRead(a, ia, sizeof ia, INFINITE, q2, 4), 1);
  winsim::module_send(0, {6});
  EXPECT_EQ(next(q2).tag, 4u);
  uint32_t n = 0;
  EXPECT_EQ(TAVROWriteModule(b, out, 1, &n, 100), 1);
  EXPECT_EQ(TAVROCloseModule(a), 1);
  EXPECT_EQ(TAVROCloseModule(b), 1);
  EXPECT_EQ(TAVROCloseQueue(q2), 1);
}

// Queues and transfers left at unload hold nothing of the platform after it
// (the fixture's unload checks files, events and pending operations).
TEST_F(Queue, UnloadFreesQueuesAndTransfersLeftOpen) {
  winsim::add_modules(1);
  load();
  TAVRO_QUEUE left = make_queue();
  TAVRO_QUEUE q = make_queue();
  EXPECT_EQ(queue_events(), 2);
  EXPECT_EQ(TAVROCloseQueue(q), 1);
  EXPECT_EQ(queue_events(), 1);
  static uint8_t in[8];
  static const uint8_t out[] = {1};
  winsim::queue_fate(0, winsim::kWritePipe, winsim::never());
  TAVRO_MODULE m = open(0);
  ASSERT_EQ(TAVROStartRead(m, in, sizeof in, INFINITE, left, 1), 1);
  ASSERT_EQ(TAVROStartWrite(m, out, 1, INFINITE, left, 2), 1);
}

struct BadQueueCall {
  const char* name;
  std::function<int(TAVRO_MODULE, TAVRO_QUEUE)> call;
  DWORD error;
};

TEST_F(Queue, BadArgumentsAreRefusedAndTouchNothing) {
  winsim::add_modules(1);
  load();
  TAVRO_MODULE m = open(0);
  TAVRO_QUEUE q = make_queue();
  TAVRO_QUEUE closed = make_queue();
  ASSERT_EQ(TAVROCloseQueue(closed), 1);
  const auto made_up = reinterpret_cast<TAVRO_QUEUE>(uintptr_t{0x12345});
  static uint8_t buffer[4];
  const BadQueueCall cases[] = {
      {"CreateQueueNull", [](TAVRO_MODULE, TAVRO_QUEUE) { return TAVROCreateQueue(nullptr); }, ERROR_INVALID_PARAMETER},
      {"StartReadNullQueue", [](TAVRO_MODULE h, TAVRO_QUEUE) { return TAVROStartRead(h, buffer, 4, 0, nullptr, 1); },
       ERROR_INVALID_HANDLE},
      {"StartReadClosedQueue",
       [closed](TAVRO_MODULE h, TAVRO_QUEUE) { return TAVROStartRead(h, buffer, 4, 0, closed, 1); },
       ERROR_INVALID_HANDLE},
      {"StartReadMadeUpQueue",
       [made_up](TAVRO_MODULE h, TAVRO_QUEUE) { return TAVROStartRead(h, buffer, 4, 0, made_up, 1); },
       ERROR_INVALID_HANDLE},
      {"StartReadNullModule", [](TAVRO_MODULE, TAVRO_QUEUE k) { return TAVROStartRead(nullptr, buffer, 4, 0, k, 1); },
       ERROR_INVALID_HANDLE},
      {"StartReadNullBuffer", [](TAVRO_MODULE h, TAVRO_QUEUE k) { return TAVROStartRead(h, nullptr, 4, 0, k, 1); },
       ERROR_INVALID_PARAMETER},
      {"StartWriteNullBuffer", [](TAVRO_MODULE h, TAVRO_QUEUE k) { return TAVROStartWrite(h, nullptr, 1, 0, k, 1); },
       ERROR_INVALID_PARAMETER},
      {"GetCompletionNull", [](TAVRO_MODULE, TAVRO_QUEUE k) { return TAVROGetCompletion(k, nullptr, INFINITE); },
       ERROR_INVALID_PARAMETER},
      {"GetCompletionClosed",
       [closed](TAVRO_MODULE, TAVRO_QUEUE) {
         TAVRO_COMPLETION c;
         return TAVROGetCompletion(closed, &c, INFINITE);
       },
       ERROR_INVALID_HANDLE},
      {"CancelMadeUp", [made_up](TAVRO_MODULE, TAVRO_QUEUE) { return TAVROCancelTransfer(made_up, 1); },
       ERROR_INVALID_HANDLE},
      {"PostClosed", [closed](TAVRO_MODULE, TAVRO_QUEUE) { return TAVROPostCompletion(closed, 1); },
       ERROR_INVALID_HANDLE},
      {"CloseNull", [](TAVRO_MODULE, TAVRO_QUEUE) { return TAVROCloseQueue(nullptr); }, ERROR_INVALID_HANDLE},
  };
  for (const BadQueueCall& bad : cases) {
    winsim::clear_log();
    SetLastError(0);
    EXPECT_EQ(bad.call(m, q), 0) << bad.name;
    EXPECT_EQ(GetLastError(), bad.error) << bad.name;
    EXPECT_EQ(winsim::call_names(), std::vector<std::string>{}) << bad.name << " reached the platform";
  }
  EXPECT_EQ(next(q).error, kNone) << "nothing was started";
  uint32_t n = 0;
  EXPECT_EQ(TAVROReadModule(m, buffer, 4, &n, 0), 1) << "the channel is free";
  EXPECT_EQ(TAVROCloseModule(m), 1);
  EXPECT_EQ(TAVROCloseQueue(q), 1);
}

// With waits that really wait: a waiter parked without limit is woken by a
// post, by bytes from another thread, and ended by the queue's close; a
// close of a handle from another thread ends its started read.
TEST_F(Queue, ParkedWaitersAreWokenAndEnded) {
  winsim::add_modules(1);
  load();
  TAVRO_QUEUE q = make_queue();
  TAVRO_MODULE m = open(0);
  winsim::set_real_waits(true);
  uint8_t in[8];
  ASSERT_EQ(TAVROStartRead(m, in, sizeof in, INFINITE, q, 1), 1);

  std::vector<TAVRO_COMPLETION> got;
  std::atomic<int> ended{0};
  DWORD last = 0;
  std::thread waiter([&] {
    for (;;) {
      TAVRO_COMPLETION c;
      if (!TAVROGetCompletion(q, &c, INFINITE)) {
        last = GetLastError();
        break;
      }
      got.push_back(c);
      ++ended;
    }
  });
  auto wait_for = [&](int n) {
    for (int k = 0; k < 2000 && ended < n; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ended.load();
  };
  ASSERT_EQ(TAVROPostCompletion(q, 42), 1);
  ASSERT_EQ(wait_for(1), 1);
  winsim::module_send(0, {3});
  ASSERT_EQ(wait_for(2), 2);
  ASSERT_EQ(TAVROStartRead(m, in, sizeof in, INFINITE, q, 5), 1);
  std::thread closer([&] { TAVROCloseModule(m); });
  closer.join();
  ASSERT_EQ(wait_for(3), 3);
  EXPECT_EQ(TAVROCloseQueue(q), 1);
  waiter.join();
  EXPECT_EQ(last, ERROR_OPERATION_ABORTED) << "the close ends the waiter";
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].tag, 42u);
  EXPECT_EQ(got[0].module, nullptr);
  EXPECT_EQ(got[1].tag, 1u);
  EXPECT_EQ(got[1].transferred, 1u);
  EXPECT_EQ(got[2].tag, 5u);
  EXPECT_EQ(got[2].error, ERROR_OPERATION_ABORTED);
}

}  // namespace
