// TAVROWaitForChange over the simulated platform: woken by cfgmgr32's
// notifications, or by its look once a second where the platform says
// nothing or has no notifications; a change between two calls is not lost;
// time-outs, 0, the cancel event and bad arguments. Time is simulated: a
// slice that times out advances the clock by its length, so clock_ms() tells
// how long the wait would have slept.
#include <functional>

#include "fixture.h"
#include "tavro_dll.h"

namespace {

std::vector<uint32_t> attached_ids() {
  std::vector<uint32_t> ids(MAX_DEVICES);
  ids.resize(TAVROGetDeviceList(ids.data(), nullptr, MAX_DEVICES));
  return ids;
}

class Wait : public Lib {
 protected:
  void SetUp() override {
    Lib::SetUp();
    // Modules 0 and 1 attached, 2 registered and unplugged.
    winsim::add_modules(3);
    winsim::set_present(2, false);
    load();
    ids_ = attached_ids();
    ASSERT_EQ(ids_.size(), 2u);
    winsim::clear_log();
  }
  void TearDown() override {
    EXPECT_EQ(winsim::open_notifications(), 0) << "a registration outlived its wait";
    if (cancel_) CloseHandle(cancel_);
    Lib::TearDown();
  }

 public:
  HANDLE cancel_event() {
    if (!cancel_) cancel_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return cancel_;
  }

 protected:
  int wait(uint32_t timeout, HANDLE cancel = nullptr) {
    return TAVROWaitForChange(ids_.data(), static_cast<uint32_t>(ids_.size()), cancel, timeout);
  }
  static int enumerations() { return winsim::call_count("SetupDiGetClassDevsA"); }

  std::vector<uint32_t> ids_;
  HANDLE cancel_ = nullptr;
};

// What happens, and when, around one wait: the platform's notifications,
// something done before the call or in the nth slice of the wait, the
// time-out; then the result, its reason, the simulated time slept and the
// enumerations made.
struct Case {
  std::string name;
  winsim::Notify notify;
  std::function<void(Wait&)> before;  // after the caller took its list
  int during_slice;                   // 0: nothing during the wait
  std::function<void(Wait&)> during;
  uint32_t timeout;
  int result;
  DWORD error;  // when result is 0
  uint64_t slept_ms;
  int enumerations;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class WaitCase : public Wait, public ::testing::WithParamInterface<Case> {};

TEST_P(WaitCase, ResultReasonTimeAndLooks) {
  const Case& c = GetParam();
  winsim::set_notifications(c.notify);
  if (c.before) c.before(*this);
  if (c.during) winsim::on_call("WaitForMultipleObjects", c.during_slice, [this, &c] { c.during(*this); });
  winsim::clear_log();
  SetLastError(0);
  EXPECT_EQ(wait(c.timeout, c.name.find("Cancel") != std::string::npos ? cancel_event() : nullptr), c.result);
  if (c.result == 0) {
    EXPECT_EQ(GetLastError(), c.error);
  }
  // Real time passes too (GetTickCount64 is real plus simulated time), and
  // a time-out's last slice is cut by what of it has passed.
  EXPECT_LE(winsim::clock_ms(), c.slept_ms) << "time slept";
  EXPECT_GE(winsim::clock_ms() + 50, c.slept_ms) << "time slept";
  EXPECT_EQ(enumerations(), c.enumerations) << "looks at the platform";
  EXPECT_EQ(winsim::open_notifications(), 0);
  EXPECT_EQ(winsim::open_events(), cancel_ ? 1 : 0) << "the wait's event is closed";
}

const auto kArrive = [](Wait&) { winsim::set_present(2, true); };
const auto kLeave = [](Wait&) { winsim::set_present(1, false); };
const auto kCancel = [](Wait& w) { SetEvent(w.cancel_event()); };

std::vector<Case> cases() {
  using winsim::Notify;
  const DWORD kTimeout = ERROR_TIMEOUT, kAborted = ERROR_OPERATION_ABORTED;
  return {
      // Woken by the platform, at once, and told by the notification alone:
      // a module of the registry the list lacks came, one of the list went.
      {"Arrival", Notify::kAnnounced, nullptr, 1, kArrive, INFINITE, 1, 0, 0, 1},
      {"Removal", Notify::kAnnounced, nullptr, 1, kLeave, INFINITE, 1, 0, 0, 1},
      {"ArrivalInTheThirdSlice", Notify::kAnnounced, nullptr, 3, kArrive, INFINITE, 1, 0, 2000, 3},
      // A module that came between the caller's list and the call: the first
      // comparison sees it, nothing is waited for.
      {"ChangeBetweenTwoCalls", Notify::kAnnounced, kArrive, 0, nullptr, INFINITE, 1, 0, 0, 1},
      {"ChangeBetweenTwoCallsWithTimeoutZero", Notify::kAnnounced, kLeave, 0, nullptr, 0, 1, 0, 0, 1},
      // Nothing said: the look once a second finds it, within a second.
      {"SilentArrivalFoundByTheLook", Notify::kSilent, nullptr, 3, kArrive, INFINITE, 1, 0, 3000, 4},
      {"NoNotificationsRemovalFoundByTheLook", Notify::kAbsent, nullptr, 2, kLeave, INFINITE, 1, 0, 2000, 3},
      // Time-outs: the last slice is cut to what is left, then one more look.
      {"TimeOut", Notify::kAnnounced, nullptr, 0, nullptr, 2500, 0, kTimeout, 2500, 4},
      {"TimeOutShorterThanALook", Notify::kAnnounced, nullptr, 0, nullptr, 30, 0, kTimeout, 30, 2},
      {"TimeOutSilent", Notify::kSilent, nullptr, 0, nullptr, 1000, 0, kTimeout, 1000, 2},
      {"TimeOutZeroOnlyCompares", Notify::kAnnounced, nullptr, 0, nullptr, 0, 0, kTimeout, 0, 1},
      // The cancel event, on entry (nothing looked at) or during the wait.
      {"CancelOnEntry", Notify::kAnnounced, kCancel, 0, nullptr, INFINITE, 0, kAborted, 0, 0},
      {"CancelOnEntryWithTimeoutZero", Notify::kAnnounced, kCancel, 0, nullptr, 0, 0, kAborted, 0, 0},
      {"CancelDuringTheWait", Notify::kAnnounced, nullptr, 2, kCancel, INFINITE, 0, kAborted, 1000, 2},
      {"CancelDuringASilentWait", Notify::kSilent, nullptr, 1, kCancel, INFINITE, 0, kAborted, 0, 1},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, WaitCase, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// The registration comes before the comparison: a module plugged in after
// the comparison's snapshot and before the wait sleeps wakes it at once.
TEST_F(Wait, AChangeDuringTheComparisonIsNotLost) {
  winsim::on_call("SetupDiDestroyDeviceInfoList", 1, [] { winsim::set_present(2, true); });
  EXPECT_EQ(wait(INFINITE), 1);
  EXPECT_EQ(winsim::clock_ms(), 0u) << "it slept";
  EXPECT_EQ(enumerations(), 1);
}

// What a notification says is judged by the registry: only what it cannot
// settle costs an enumeration, and what does not concern the list wakes
// nothing. Then module 2 arrives, which ends each wait.
struct Heard {
  std::string name;
  std::function<void()> said;  // during the first sleep
  int enumerations;            // before the wait returns
};

void PrintTo(const Heard& h, std::ostream* os) { *os << h.name; }

class WaitHeard : public Wait, public ::testing::WithParamInterface<Heard> {};

TEST_P(WaitHeard, CostsWhatItMust) {
  winsim::on_call("WaitForMultipleObjects", 1, GetParam().said);
  winsim::on_call("WaitForMultipleObjects", 2, [] { winsim::set_present(2, true); });
  EXPECT_EQ(wait(INFINITE), 1);
  EXPECT_EQ(winsim::clock_ms(), 0u) << "it slept to a look";
  EXPECT_EQ(enumerations(), GetParam().enumerations);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return s;
}

INSTANTIATE_TEST_SUITE_P(Cases, WaitHeard,
                         ::testing::Values(
                             // A late removal of a module the list does not hold: nothing to do.
                             Heard{"RemovalOfOneNotListed", [] { winsim::notify(2, false); }, 1},
                             // An arrival of one the list holds: only the platform can tell.
                             Heard{"ArrivalOfOneListed", [] { winsim::notify(0, true); }, 2},
                             // A path the registry does not know: the platform tells.
                             Heard{"UnknownPath", [] { winsim::notify(2, false, "\\\\?\\elsewhere#0#{x}\\y"); }, 2},
                             // More notifications than are kept: the platform tells.
                             Heard{"MoreThanKept",
                                   [] {
                                     for (int k = 0; k < 17; ++k) winsim::notify(2, false);
                                   },
                                   2}),
                         [](const auto& info) { return info.param.name; });

// A notification spells the path its own way: the case does not matter.
TEST_F(Wait, ThePathsCaseDoesNotMatter) {
  winsim::set_notifications(winsim::Notify::kSilent);
  winsim::on_call("WaitForMultipleObjects", 1, [] {
    winsim::set_present(2, true);
    winsim::set_notifications(winsim::Notify::kAnnounced);
    winsim::notify(2, true, upper(winsim::interface_path(2)));
  });
  EXPECT_EQ(wait(INFINITE), 1);
  EXPECT_EQ(enumerations(), 1) << "the notification was not recognized";
}

// An empty list is a list: no modules attached, then one.
TEST_F(Wait, FromNoModules) {
  winsim::set_present(0, false);
  winsim::set_present(1, false);
  ASSERT_EQ(attached_ids(), std::vector<uint32_t>{});
  winsim::on_call("WaitForMultipleObjects", 1, [] { winsim::set_present(1, true); });
  EXPECT_EQ(TAVROWaitForChange(nullptr, 0, nullptr, INFINITE), 1);
  EXPECT_EQ(TAVROWaitForChange(nullptr, 0, nullptr, 0), 1) << "module 1 is there now";
}

// The same modules in another order are another list: device numbers moved.
TEST_F(Wait, AnotherOrderIsAChange) {
  std::vector<uint32_t> swapped = {ids_[1], ids_[0]};
  EXPECT_EQ(TAVROWaitForChange(swapped.data(), 2, nullptr, 0), 1);
  EXPECT_EQ(TAVROWaitForChange(ids_.data(), 1, nullptr, 0), 1) << "a shorter list";
  EXPECT_EQ(wait(0), 0);
}

// Arguments the wait refuses, before it looks at anything.
TEST_F(Wait, BadArguments) {
  const uint32_t one = ids_[0];
  struct Bad {
    const char* name;
    const uint32_t* ids;
    uint32_t count;
    HANDLE cancel;
    DWORD error;
  };
  const HANDLE not_an_event = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7777));
  const Bad bad[] = {
      {"ids NULL, count 1", nullptr, 1, nullptr, ERROR_INVALID_PARAMETER},
      {"count above MAX_DEVICES", &one, MAX_DEVICES + 1, nullptr, ERROR_INVALID_PARAMETER},
      {"count 0xFFFFFFFF", &one, 0xFFFFFFFFu, nullptr, ERROR_INVALID_PARAMETER},
      {"cancel not an event", &one, 1, not_an_event, ERROR_INVALID_HANDLE},
  };
  for (const Bad& b : bad) {
    for (uint32_t timeout : {0u, 5000u, INFINITE}) {
      winsim::clear_log();
      SetLastError(0);
      EXPECT_EQ(TAVROWaitForChange(b.ids, b.count, b.cancel, timeout), 0) << b.name;
      EXPECT_EQ(GetLastError(), b.error) << b.name;
      EXPECT_EQ(enumerations(), 0) << b.name;
      EXPECT_EQ(winsim::call_count("CM_Register_Notification"), 0) << b.name;
    }
  }
}

// A registration the platform refuses, or an event that cannot be had.
TEST_F(Wait, WithoutARegistrationTheLooksRemain) {
  winsim::fail_call("CM_Register_Notification", 1, 0);
  winsim::on_call("WaitForMultipleObjects", 2, [] { winsim::set_present(2, true); });
  EXPECT_EQ(wait(INFINITE), 1);
  EXPECT_EQ(winsim::clock_ms(), 2000u);
}

TEST_F(Wait, NoEventNoWait) {
  winsim::fail_call("CreateEventA", 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(wait(INFINITE), 0);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(enumerations(), 0);
}

// cfgmgr32 is looked up at the first wait that sleeps, once per load, and
// not at all by a program that never waits; where it lacks the
// notifications, user32 is looked for (winsim has none).
TEST_F(Wait, LoadsWhatItNeedsAtTheFirstWaitOnly) {
  TAVROGetDeviceCount();
  TAVROGetRegDevCount();
  EXPECT_EQ(wait(0), 0);
  EXPECT_EQ(winsim::call_count("LoadLibraryExA"), 0) << "loaded before a wait that sleeps";
  EXPECT_EQ(wait(10), 0);
  EXPECT_EQ(wait(10), 0);
  std::vector<std::string> loaded;
  for (const auto& c : winsim::calls())
    if (c.fn == "LoadLibraryExA") loaded.push_back(c.arg);
  EXPECT_EQ(loaded, std::vector<std::string>{"cfgmgr32.dll"});
  EXPECT_EQ(winsim::call_count("CM_Register_Notification"), 2) << "one registration per wait";
  EXPECT_EQ(winsim::call_count("CM_Unregister_Notification"), 2);

  unload();
  winsim::set_notifications(winsim::Notify::kAbsent);
  load();
  winsim::clear_log();
  EXPECT_EQ(wait(10), 0);
  loaded.clear();
  for (const auto& c : winsim::calls())
    if (c.fn == "LoadLibraryExA") loaded.push_back(c.arg);
  EXPECT_EQ(loaded, (std::vector<std::string>{"cfgmgr32.dll", "user32.dll"})) << "looked up again after a reload";
  EXPECT_EQ(winsim::call_count("CM_Register_Notification"), 0);
}

// The table lock is held only to compare: other calls run while a wait sleeps.
TEST_F(Wait, SleepsWithoutTheLock) {
  int devices_seen = -1;
  winsim::on_call("WaitForMultipleObjects", 1, [&] {
    devices_seen = static_cast<int>(TAVROGetDeviceCount());
    winsim::set_present(2, true);
  });
  EXPECT_EQ(wait(INFINITE), 1);
  EXPECT_EQ(devices_seen, 2);
}

}  // namespace
