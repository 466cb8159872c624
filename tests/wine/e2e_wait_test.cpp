// TAVROWaitForChange under Wine, against modules simulated by modsim: Wine 8
// has no CM_Register_Notification, so this is the wait's window on the
// calling thread, woken by WM_DEVICECHANGE from modsim's announcements; with
// the announcements off, its look once a second. Both architectures run it.
//
// Which of the two woke a wait shows only in when it returned: the change
// comes 300 ms into a wait, so a wait woken by the announcement returns at
// once and one that found the change by its look returns about 700 ms
// later. The bounds are half of that either way; a wait woken late by a
// busy machine gets two more tries.
#include <windows.h>

#include <atomic>
#include <functional>
#include <thread>

#include "e2e_fixture.h"

namespace {

std::vector<uint32_t> attached_ids() {
  std::vector<uint32_t> ids(MAX_DEVICES);
  ids.resize(TAVROGetDeviceList(ids.data(), nullptr, MAX_DEVICES));
  return ids;
}

class Wait : public e2e::ModulesTest {
 protected:
  void SetUp() override {
    e2e::ModulesTest::SetUp();
    ASSERT_TRUE(sim.add(0, 3)) << sim.error();
    ASSERT_TRUE(sim.attach("0-1")) << sim.error();
  }

  // A wait without limit on another thread, the change made 300 ms into
  // it: the result, its reason, and the milliseconds from the change to
  // the return.
  struct Woken {
    int result = -1;
    DWORD error = 0;
    uint64_t after_ms = 0;
  };
  Woken wait_for(const std::function<bool()>& change) {
    const std::vector<uint32_t> ids = attached_ids();
    Woken w;
    std::atomic<uint64_t> returned{0};
    std::thread waiter([&] {
      w.result = TAVROWaitForChange(ids.data(), static_cast<uint32_t>(ids.size()), nullptr, 20000);
      w.error = GetLastError();
      returned = e2e::now_ms();
    });
    Sleep(300);
    const uint64_t changed = e2e::now_ms();
    EXPECT_TRUE(change()) << sim.error();
    waiter.join();
    w.after_ms = returned - changed;
    return w;
  }

  // Up to three tries of a change and its way back; true when one was
  // answered within `within` ms (or, with at_least, after no less).
  bool answered(const char* what, const std::function<bool()>& change, const std::function<bool()>& back,
                uint64_t bound, bool at_least) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const Woken w = wait_for(change);
      EXPECT_EQ(w.result, 1) << what << ": error " << w.error;
      printf("%s: returned %llu ms after the change\n", what, static_cast<unsigned long long>(w.after_ms));
      EXPECT_TRUE(back()) << sim.error();
      if (w.result == 1 && (at_least ? w.after_ms >= bound : w.after_ms < bound)) return true;
    }
    return false;
  }
};

TEST_F(Wait, AnnouncedArrivalAndRemovalWakeIt) {
  EXPECT_TRUE(answered(
      "arrival", [&] { return sim.attach(2); }, [&] { return sim.detach(2); }, 350, false))
      << "no wait was woken by the arrival's announcement";
  EXPECT_TRUE(answered(
      "removal", [&] { return sim.detach(1); }, [&] { return sim.attach(1); }, 350, false))
      << "no wait was woken by the removal's announcement";
}

TEST_F(Wait, WithoutAnnouncementsTheLookFindsThem) {
  ASSERT_TRUE(sim.ok("announce off")) << sim.error();
  EXPECT_TRUE(answered(
      "silent arrival", [&] { return sim.attach(2); }, [&] { return sim.detach(2); }, 350, true))
      << "something other than the look woke the wait";
  EXPECT_TRUE(answered(
      "silent removal", [&] { return sim.detach(0); }, [&] { return sim.attach(0); }, 350, true));
}

// A module plugged in between the caller's list and the wait: at once.
TEST_F(Wait, AChangeBetweenTwoCallsIsNotLost) {
  const std::vector<uint32_t> ids = attached_ids();
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_TRUE(sim.attach(2)) << sim.error();
  const uint64_t t0 = e2e::now_ms();
  EXPECT_EQ(TAVROWaitForChange(ids.data(), 2, nullptr, INFINITE), 1);
  printf("returned in %llu ms\n", static_cast<unsigned long long>(e2e::now_ms() - t0));
  EXPECT_EQ(attached_ids().size(), 3u);
}

TEST_F(Wait, TimeOutZeroAndCancel) {
  const std::vector<uint32_t> ids = attached_ids();
  const uint32_t n = static_cast<uint32_t>(ids.size());
  EXPECT_EQ(TAVROWaitForChange(ids.data(), n, nullptr, 300), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  EXPECT_EQ(TAVROWaitForChange(ids.data(), n, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  EXPECT_EQ(TAVROWaitForChange(ids.data(), 1, nullptr, 0), 1);

  HANDLE cancel = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  int result = -1;
  DWORD error = 0;
  std::thread waiter([&] {
    result = TAVROWaitForChange(ids.data(), n, cancel, INFINITE);
    error = GetLastError();
  });
  Sleep(200);
  SetEvent(cancel);
  waiter.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(TAVROWaitForChange(ids.data(), n, cancel, INFINITE), 0) << "still signalled";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  CloseHandle(cancel);
  EXPECT_EQ(TAVROWaitForChange(ids.data(), n, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7770)), 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// The wait takes its own window's messages only: what was posted to the
// thread stays in its queue, WM_QUIT included, for the thread's own loop.
TEST_F(Wait, LeavesTheThreadsMessagesAlone) {
  const std::vector<uint32_t> ids = attached_ids();
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER + 7, 42, 0));
  PostQuitMessage(3);
  std::thread plug([&] {
    Sleep(300);
    EXPECT_TRUE(sim.attach(2)) << sim.error();
  });
  EXPECT_EQ(TAVROWaitForChange(ids.data(), static_cast<uint32_t>(ids.size()), nullptr, 20000), 1);
  plug.join();
  bool user = false, quit = false;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    user = user || (msg.message == WM_USER + 7 && msg.wParam == 42);
    quit = quit || (msg.message == WM_QUIT && msg.wParam == 3);
  }
  EXPECT_TRUE(user) << "the thread's message was taken";
  EXPECT_TRUE(quit) << "the thread's WM_QUIT was taken";
}

// Waits on several threads at once, each answered.
TEST_F(Wait, SeveralThreads) {
  const std::vector<uint32_t> ids = attached_ids();
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int k = 0; k < 4; ++k)
    waiters.emplace_back([&] {
      if (TAVROWaitForChange(ids.data(), static_cast<uint32_t>(ids.size()), nullptr, 20000) == 1) ++woken;
    });
  Sleep(300);
  EXPECT_TRUE(sim.attach(2)) << sim.error();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
}

}  // namespace
