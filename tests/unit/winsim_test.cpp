// The simulated platform's own checks, driven directly: a transfer that
// gives up its event or record while the operation may still run is
// reported, so that the library tests, which end by asserting no reports,
// would catch a library doing it.
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "winsim.h"

namespace {

// Drives overlapped reads by hand on one simulated module's read channel, in proper and improper
// order, and checks what winsim::violations() holds afterwards. SetUp() opens the channel;
// start_read() then leaves a read pending on ov_ and buf_, and the calls that follow decide
// whether a report appears. The record and buffer are members, so they outlive the helper that
// starts the read. winsim's state is shared by the tests, so reset() runs before and after each
// one. The last test starts no read and checks the on_call() hook instead.
class Winsim : public ::testing::Test {
 protected:
  void SetUp() override {
    winsim::reset();
    winsim::add_modules(1);
    h_ = CreateFileA((winsim::interface_path(0) + "\\PIPE02").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override { winsim::reset(); }

  // Starts a read that stays pending (the module sends nothing).
  void start_read(HANDLE event) {
    // Cleared before hEvent is set, since clearing afterwards would wipe the event. A null event
    // is allowed too: the cases without one pass it.
    std::memset(&ov_, 0, sizeof ov_);
    ov_.hEvent = event;
    DWORD n = 0;
    ASSERT_FALSE(ReadFile(h_, buf_, sizeof buf_, &n, &ov_));
    // FALSE alone could also mean that the read failed to start; only this code shows that it is
    // pending.
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  }

  // Matches a part of any report, so a case gives just its telling words and other reports may
  // stand beside it.
  bool reported(const std::string& words) {
    for (const std::string& v : winsim::violations())
      if (v.find(words) != std::string::npos) return true;
    return false;
  }

  HANDLE h_ = INVALID_HANDLE_VALUE;
  OVERLAPPED ov_;
  uint8_t buf_[16];
};

TEST_F(Winsim, CancelThenWaitThenReleaseIsClean) {
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  start_read(ev);
  // The timeout shows that the read is still running, so the cancel below has something to end.
  EXPECT_EQ(WaitForSingleObject(ev, 10), WAIT_TIMEOUT);
  EXPECT_TRUE(CancelIo(h_));
  DWORD n = 7;
  // CancelIo only asks for the end of the read. TRUE makes this call wait until it has ended, and
  // only then may the event and the record be given up.
  EXPECT_FALSE(GetOverlappedResult(h_, &ov_, &n, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_TRUE(ResetEvent(ev));
  EXPECT_TRUE(CloseHandle(ev));
  EXPECT_TRUE(CloseHandle(h_));
  EXPECT_EQ(winsim::violations(), std::vector<std::string>{});
  EXPECT_EQ(winsim::pending_operations(), 0);
}

TEST_F(Winsim, WaitingOnTheEventAfterTheCancelIsClean) {
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  start_read(ev);
  EXPECT_TRUE(CancelIo(h_));
  EXPECT_EQ(WaitForSingleObject(ev, INFINITE), WAIT_OBJECT_0);
  DWORD n = 0;
  // The wait on the event has already shown that the read is over, so FALSE is enough here; a read
  // still running would give ERROR_IO_INCOMPLETE.
  EXPECT_FALSE(GetOverlappedResult(h_, &ov_, &n, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_TRUE(CloseHandle(ev));
  EXPECT_EQ(winsim::violations(), std::vector<std::string>{});
}

// Wrong sequences a transfer could follow after its wait timed out. Each is
// reported, and winsim writes nothing into the given-up record afterwards.
struct WrongCase {
  const char* name;
  bool with_event;
  // A plain function pointer, so the lambdas below can capture nothing and get the handles and the
  // record as arguments.
  void (*after_timeout)(HANDLE file, HANDLE event, OVERLAPPED* ov);
  const char* report;  // words of the report
};

// GoogleTest finds this by the argument's type and shows the case's name instead of the bytes of
// the struct.
void PrintTo(const WrongCase& c, std::ostream* os) { *os << c.name; }

class WrongSequence : public Winsim, public ::testing::WithParamInterface<WrongCase> {};

TEST_P(WrongSequence, IsReported) {
  const WrongCase& c = GetParam();
  HANDLE ev = c.with_event ? CreateEventA(nullptr, FALSE, FALSE, nullptr) : nullptr;
  start_read(ev);
  // The result is not checked, because the cases without an event pass a null handle here.
  WaitForSingleObject(ev, 10);
  c.after_timeout(h_, ev, &ov_);
  EXPECT_TRUE(reported(c.report)) << ::testing::PrintToString(winsim::violations());

  // The record is the caller's again: closing the channel or the module
  // sending must not write into it.
  std::memset(&ov_, 0x5A, sizeof ov_);
  // A read still tied to the record would be completed by these 3 bytes, and its status and count
  // would overwrite the pattern.
  winsim::module_send(0, {1, 2, 3});
  CloseHandle(h_);
  OVERLAPPED untouched;
  // The pattern is not zero, so a written zero, such as a success status, shows up as well.
  std::memset(&untouched, 0x5A, sizeof untouched);
  EXPECT_EQ(std::memcmp(&ov_, &untouched, sizeof ov_), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, WrongSequence,
                         ::testing::Values(WrongCase{"EventReleasedWithoutCancel", true,
                                                     [](HANDLE, HANDLE ev, OVERLAPPED*) {
                                                       // Nothing has cancelled the read, so it is still
                                                       // pending when the event is closed, and the report
                                                       // names the close.
                                                       ResetEvent(ev);
                                                       CloseHandle(ev);
                                                     },
                                                     "closed while its operation is pending"},
                                           WrongCase{"EventReleasedRightAfterTheCancel", true,
                                                     [](HANDLE file, HANDLE ev, OVERLAPPED*) {
                                                       // After the cancel the read may still be ending. The
                                                       // very next call, ResetEvent, is the one reported,
                                                       // before the event is closed.
                                                       CancelIo(file);
                                                       ResetEvent(ev);
                                                       CloseHandle(ev);
                                                     },
                                                     "cancelled and not waited for before ResetEvent"},
                                           // Without an event nothing is closed: the next call of the thread
                                           // shows that the transfer has returned and its record is gone.
                                           WrongCase{"NoEventAndReturnedAfterTheCancel", false,
                                                     [](HANDLE file, HANDLE, OVERLAPPED*) {
                                                       CancelIo(file);
                                                       HANDLE next = CreateEventA(nullptr, FALSE, FALSE, nullptr);
                                                       CloseHandle(next);
                                                     },
                                                     "cancelled and not waited for before CreateEventA"},
                                           WrongCase{"ChannelClosedOverItsOwnPendingRead", true,
                                                     [](HANDLE file, HANDLE ev, OVERLAPPED*) {
                                                       CloseHandle(file);
                                                       CloseHandle(ev);
                                                     },
                                                     "with an operation of the closing thread still pending"},
                                           WrongCase{"RecordReusedWhilePending", true,
                                                     [](HANDLE file, HANDLE, OVERLAPPED* ov) {
                                                       // Static, so the buffer is still there after the
                                                       // lambda returns. It is not buf_, so the record is
                                                       // the only thing the two reads share.
                                                       static uint8_t other[4];
                                                       DWORD n = 0;
                                                       ReadFile(file, other, sizeof other, &n, ov);
                                                       // The second read is ended properly.
                                                       CancelIo(file);
                                                       // Waits for the end, so that no read is left to
                                                       // write into the record when the test body fills it
                                                       // with its pattern.
                                                       GetOverlappedResult(file, ov, &n, TRUE);
                                                     },
                                                     "reuses an OVERLAPPED record whose operation is pending"},
                                           WrongCase{"NullEventClosed", false,
                                                     [](HANDLE file, HANDLE ev, OVERLAPPED* ov) {
                                                       // Cancel and wait come in the proper order here,
                                                       // which leaves closing the null handle as the only
                                                       // mistake.
                                                       CancelIo(file);
                                                       DWORD n = 0;
                                                       GetOverlappedResult(file, ov, &n, TRUE);
                                                       CloseHandle(ev);
                                                     },
                                                     "CloseHandle(NULL)"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Winsim, CancelIoCancelsOnlyTheCallingThreadsIo) {
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // The read belongs to the thread that starts it. In winsim it stays pending after that thread
  // has been joined, so the main thread's cancel meets a read that is not its own.
  std::thread other([&] { start_read(ev); });
  other.join();
  // Succeeds even though it cancels nothing; the ERROR_IO_INCOMPLETE below shows that the read was
  // left alone.
  EXPECT_TRUE(CancelIo(h_));
  DWORD n = 0;
  EXPECT_FALSE(GetOverlappedResult(h_, &ov_, &n, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE) << "still running";
  // Ends the read with data, so n becomes 2 and the event can be closed without a report.
  winsim::module_send(0, {4, 5});
  EXPECT_TRUE(GetOverlappedResult(h_, &ov_, &n, FALSE));
  EXPECT_EQ(n, 2u);
  EXPECT_TRUE(CloseHandle(ev));
  EXPECT_EQ(winsim::violations(), std::vector<std::string>{});
}

TEST_F(Winsim, OnCallRunsBeforeTheCallIsAnswered) {
  // The 2 picks the second call. The first pass finds only the module from SetUp(); in the second
  // the hook adds another before the set is built, so 2 are found. A hook run after the answer
  // would leave the second count at 1.
  winsim::on_call("SetupDiGetClassDevsA", 2, [] { winsim::add_modules(1, 1); });
  for (int expected : {1, 2}) {
    HDEVINFO set = SetupDiGetClassDevsA(&winsim::kModuleClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    SP_DEVICE_INTERFACE_DATA data;
    // SetupDi checks this size and refuses the record if it is not set.
    data.cbSize = sizeof data;
    int members = 0;
    // The count is also the next index: with one module, index 0 succeeds and index 1 fails,
    // leaving 1.
    while (SetupDiEnumDeviceInterfaces(set, nullptr, &winsim::kModuleClass, static_cast<DWORD>(members), &data))
      ++members;
    EXPECT_EQ(members, expected);
    SetupDiDestroyDeviceInfoList(set);
  }
}

}  // namespace
