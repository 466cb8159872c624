// Timed transfers: the transfer routine under every fate the platform can
// give an operation, TAVROWrite, TAVROWriteByte, and TAVRORead with its open
// and its one reopen.
#include "fixture.h"
#include "tables.h"
#include "transfer.h"

namespace {

using winsim::Fate;

const std::vector<uint8_t> kFromModule = {0x81, 0x05, 0x02};
const std::vector<uint8_t> kToModule = {9, 8, 7, 6, 5};
// Tells a count that was never written from one that was written as 0; the tests below rely on the
// difference.
constexpr uint32_t kUntouched = 0xDEADBEEF;

// The platform calls made, with a note for a GetOverlappedResult that waits.
std::string sequence() {
  std::string out;
  for (const auto& c : winsim::calls()) {
    if (!out.empty()) out += ' ';
    out += c.fn;
    // The log marks a waiting call with " wait" at the end of its argument. The size is tested
    // first because subtracting 5 from a shorter length would wrap around.
    if (c.fn == "GetOverlappedResult" && c.arg.size() > 5 && c.arg.compare(c.arg.size() - 5, 5, " wait") == 0)
      out += "+wait";
  }
  return out;
}

// One module with both channels open.
class Transfer : public Lib {
 protected:
  // The module has to exist before the library is loaded and its channels are opened. Clearing the
  // log last keeps the opens out of the call sequences that the tests compare.
  void SetUp() override {
    Lib::SetUp();
    winsim::add_modules(1);
    load();
    ASSERT_EQ(TAVROOpenWr(0), 1);
    ASSERT_EQ(TAVROOpenRd(0), 1);
    winsim::clear_log();
  }
};

// One transfer and all that can be seen of it. The result and the count are separate: a cancelled
// write can fail and still report the bytes that went through.
struct FateCase {
  const char* name;
  Direction dir;
  Fate fate;
  uint32_t timeout;
  int result;
  uint32_t transferred;
  const char* calls;  // the platform calls, in order
  DWORD error = 0;    // the last error when it fails
};

void PrintTo(const FateCase& c, std::ostream* os) { *os << c.name; }

// The fixture already brings the test base class, so the parameter comes from the interface class
// alone; TestWithParam would add a second test base.
class TransferFate : public Transfer, public ::testing::WithParamInterface<FateCase> {};

TEST_P(TransferFate, ResultCountAndCalls) {
  const FateCase& c = GetParam();
  const winsim::Pipe pipe = c.dir == kRead ? winsim::kReadPipe : winsim::kWritePipe;
  // The routine is given the table's own slot directly, without TAVRORead around it, so a failure
  // shows as it is and no reopen hides it.
  HANDLE* slot = c.dir == kRead ? &ChannelTable[0].hRead : &ChannelTable[0].hWrite;
  std::vector<uint8_t> buffer = c.dir == kRead ? std::vector<uint8_t>(64, 0xEE) : kToModule;

  winsim::queue_fate(0, pipe, c.fate);
  uint32_t n = kUntouched;
  // Cleared so that the error checked below must have been set during the transfer.
  SetLastError(0);
  EXPECT_EQ(transfer(slot, c.dir, buffer.data(), static_cast<uint32_t>(buffer.size()), &n, c.timeout), c.result);
  // The reason outlives the clean-up calls, which leave ERROR_SUCCESS behind.
  if (c.result == 0) {
    EXPECT_EQ(GetLastError(), c.error);
  }
  // The count is written on failure too: 0 when nothing moved, or the part that did.
  EXPECT_EQ(n, c.transferred);
  EXPECT_EQ(sequence(), c.calls);
  if (c.dir == kRead) {
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n),
              std::vector<uint8_t>(kFromModule.begin(), kFromModule.begin() + n));
  } else {
    // What the module got must match the reported count exactly. For WritePartly the count is 3,
    // so it holds 9, 8, 7 and nothing of the rest.
    EXPECT_EQ(winsim::module_received(0), std::vector<uint8_t>(kToModule.begin(), kToModule.begin() + n));
  }
  for (const auto& call : winsim::calls()) {
    if (call.fn == "WaitForSingleObject") {
      // The time-out follows the first space of the logged argument. For INFINITE it must read
      // 4294967295, which shows that the value was not shortened or converted on its way.
      EXPECT_EQ(call.arg.substr(call.arg.find(' ') + 1), std::to_string(c.timeout)) << "the time-out as given";
    }
  }
  EXPECT_EQ(winsim::open_events(), 0);

  // The same without a place for the count.
  winsim::queue_fate(0, pipe, c.fate);
  EXPECT_EQ(transfer(slot, c.dir, buffer.data(), static_cast<uint32_t>(buffer.size()), nullptr, c.timeout), c.result);
  EXPECT_EQ(winsim::open_events(), 0);
}

// A write that completes at once but takes only the first `count` bytes. That is a success, so a
// caller has to look at the count to learn that something is left.
Fate write_part(long count) {
  Fate f = winsim::now();
  f.count = count;
  return f;
}

// Completed without pending, so there is nothing to wait for or cancel. An immediate end of file
// shares this sequence although it is a failure.
const char* const kAtOnce = "CreateEventA ReadFile ResetEvent CloseHandle";
// The wait ended in time, so the result is fetched without waiting again. This sequence also
// serves an operation that fails while pending.
const char* const kWaited = "CreateEventA ReadFile WaitForSingleObject GetOverlappedResult CancelIo ResetEvent CloseHandle";
// The cancel must come before the waiting GetOverlappedResult, or an operation that never
// completes would block it forever. The event is closed only after that, when the platform has
// finished with it.
const char* const kCancelled =
    "CreateEventA ReadFile WaitForSingleObject CancelIo GetOverlappedResult+wait ResetEvent CloseHandle";
// An immediate failure other than end of file skips the wait and the result but still calls
// CancelIo.
const char* const kFailed = "CreateEventA ReadFile CancelIo ResetEvent CloseHandle";
const char* const kWAtOnce = "CreateEventA WriteFile ResetEvent CloseHandle";
const char* const kWWaited =
    "CreateEventA WriteFile WaitForSingleObject GetOverlappedResult CancelIo ResetEvent CloseHandle";
const char* const kWCancelled =
    "CreateEventA WriteFile WaitForSingleObject CancelIo GetOverlappedResult+wait ResetEvent CloseHandle";
const char* const kWFailed = "CreateEventA WriteFile CancelIo ResetEvent CloseHandle";

// A time-out means different things by direction: a read succeeds with 0 bytes, a write fails with
// ERROR_TIMEOUT. A failed wait takes the same cancelling path as a time-out but fails both
// directions with the wait's own error.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransferFate,
    ::testing::Values(
        FateCase{"ReadAtOnce", kRead, winsim::now(kFromModule), 50, 1, 3, kAtOnce},
        FateCase{"ReadDuringTheWait", kRead, winsim::during_wait(kFromModule), 50, 1, 3, kWaited},
        // Guards the wait after the cancel: bytes that came in the window
        // between the time-out and the cancel are the caller's, not lost.
        FateCase{"ReadInTheWindow", kRead, winsim::in_window(kFromModule), 50, 1, 3, kCancelled},
        // Guards the wait after the cancel: the event and record outlive the operation.
        FateCase{"ReadTimesOut", kRead, winsim::never(), 50, 1, 0, kCancelled},
        FateCase{"ReadPollsNothing", kRead, winsim::never(), 0, 1, 0, kCancelled},
        FateCase{"ReadFailsAtOnce", kRead, winsim::fail(ERROR_GEN_FAILURE), 50, 0, 0, kFailed, ERROR_GEN_FAILURE},
        FateCase{"ReadEndOfFile", kRead, winsim::fail(ERROR_HANDLE_EOF), 50, 0, 0, kAtOnce, ERROR_HANDLE_EOF},
        FateCase{"ReadFailsPending", kRead, winsim::pending_fail(ERROR_GEN_FAILURE), 50, 0, 0, kWaited, ERROR_GEN_FAILURE},
        FateCase{"ReadWaitFails", kRead, winsim::wait_fails(), 50, 0, 0, kCancelled, ERROR_INVALID_HANDLE},
        FateCase{"WriteAtOnce", kWrite, winsim::now(), 1000, 1, 5, kWAtOnce},
        FateCase{"WritePartly", kWrite, write_part(3), 1000, 1, 3, kWAtOnce},
        FateCase{"WriteDuringTheWait", kWrite, winsim::during_wait(), 1000, 1, 5, kWWaited},
        FateCase{"WriteInfiniteWait", kWrite, winsim::during_wait(), INFINITE, 1, 5, kWWaited},
        // Guards the wait after the cancel: a write that completed reports it.
        FateCase{"WriteInTheWindow", kWrite, winsim::in_window(), 1000, 1, 5, kWCancelled},
        FateCase{"WriteTimesOut", kWrite, winsim::never(), 1000, 0, 0, kWCancelled, ERROR_TIMEOUT},
        // Cancelled after part of it went through: the part is reported, so
        // that read bytes are not lost and written ones not sent again.
        FateCase{"ReadCancelledAfterPart", kRead, winsim::partial_read({0x81, 0x05}), 50, 1, 2, kCancelled},
        FateCase{"WriteCancelledAfterPart", kWrite, winsim::partial_write(3), 1000, 0, 3, kWCancelled,
                 ERROR_TIMEOUT},
        FateCase{"WriteFailsAtOnce", kWrite, winsim::fail(ERROR_GEN_FAILURE), 1000, 0, 0, kWFailed, ERROR_GEN_FAILURE},
        FateCase{"WriteEndOfFile", kWrite, winsim::fail(ERROR_HANDLE_EOF), 1000, 0, 0, kWAtOnce, ERROR_HANDLE_EOF},
        FateCase{"WriteFailsPending", kWrite, winsim::pending_fail(ERROR_GEN_FAILURE), 1000, 0, 0, kWWaited, ERROR_GEN_FAILURE},
        FateCase{"WriteWaitFails", kWrite, winsim::wait_fails(), 1000, 0, 0, kWCancelled, ERROR_INVALID_HANDLE}),
    [](const auto& info) { return std::string(info.param.name); });

// Without an event: what completes at once still succeeds; a pending
// operation fails its wait and is cancelled and waited for. Guards against
// resetting or closing the missing event (winsim reports a NULL handle).
struct NoEventCase {
  const char* name;
  Direction dir;
  Fate fate;
  int result;
  uint32_t transferred;
};

void PrintTo(const NoEventCase& c, std::ostream* os) { *os << c.name; }

class TransferWithoutEvent : public Transfer, public ::testing::WithParamInterface<NoEventCase> {};

TEST_P(TransferWithoutEvent, GoesUnnoticed) {
  const NoEventCase& c = GetParam();
  winsim::queue_fate(0, c.dir == kRead ? winsim::kReadPipe : winsim::kWritePipe, c.fate);
  // The transfer must carry on without its event, not give up, or the cases that complete at once
  // could not succeed.
  winsim::fail_call("CreateEventA", 1, ERROR_NOT_ENOUGH_MEMORY);
  std::vector<uint8_t> buffer = c.dir == kRead ? std::vector<uint8_t>(64) : kToModule;
  uint32_t n = kUntouched;
  HANDLE* slot = c.dir == kRead ? &ChannelTable[0].hRead : &ChannelTable[0].hWrite;
  EXPECT_EQ(transfer(slot, c.dir, buffer.data(), static_cast<uint32_t>(buffer.size()), &n, 50), c.result);
  EXPECT_EQ(n, c.transferred);
  EXPECT_EQ(winsim::call_count("ResetEvent"), 0);
  // No handle at all is closed, so the channel too survives a transfer that had no event.
  EXPECT_EQ(winsim::call_count("CloseHandle"), 0);
}

// Bytes arriving in the window count as 3 when there is an event, but here the wait has failed
// rather than timed out, and the result is 0 with a count of 0. The pending write fails for the
// same reason, though it would complete during a working wait.
INSTANTIATE_TEST_SUITE_P(Cases, TransferWithoutEvent,
                         ::testing::Values(NoEventCase{"ReadAtOnce", kRead, winsim::now(kFromModule), 1, 3},
                                           NoEventCase{"ReadPending", kRead, winsim::never(), 0, 0},
                                           NoEventCase{"ReadInTheWindow", kRead, winsim::in_window(kFromModule), 0, 0},
                                           NoEventCase{"WriteAtOnce", kWrite, winsim::now(), 1, 5},
                                           NoEventCase{"WritePending", kWrite, winsim::during_wait(), 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Transfer, EmptyOrMissingSlotGivesZeroAndCallsNothing) {
  // Closing empties the slot in the table. The log is cleared afterwards so that the close's own
  // calls do not count.
  ASSERT_EQ(TAVROCloseWr(0), 1);
  winsim::clear_log();
  uint8_t byte = 1;
  uint32_t n = kUntouched;
  EXPECT_EQ(TAVROWrite(0, &byte, 1, &n, 100), 0);
  EXPECT_EQ(TAVROWriteByte(0, byte, &n, 100), 0);
  EXPECT_EQ(transfer(nullptr, kRead, &byte, 1, &n, 100), 0);
  // With no channel the count is left alone, unlike a transfer that started and failed, which
  // writes 0.
  EXPECT_EQ(n, kUntouched);
  EXPECT_TRUE(winsim::call_names().empty());
}

// Guards the bound: numbers of 512 and more touch nothing.
TEST_F(Transfer, NumberOutOfRangeTouchesNothing) {
  uint8_t buffer[8] = {};
  // 512 is the first number past the table. The largest value would pass a signed comparison as
  // -1, so it checks that the bound is unsigned.
  for (uint32_t d : {512u, 513u, 0xFFFFFFFFu}) {
    uint32_t n = kUntouched;
    EXPECT_EQ(TAVROWrite(d, buffer, 8, &n, 100), 0) << d;
    EXPECT_EQ(TAVROWriteByte(d, 0x55, &n, 100), 0) << d;
    EXPECT_EQ(TAVRORead(d, buffer, 8, &n, 100), 0) << d;
    EXPECT_EQ(n, kUntouched) << d;
  }
  // This holds for TAVRORead as well, which for a number in range would try to open the closed
  // channel.
  EXPECT_TRUE(winsim::call_names().empty());
}

TEST_F(Transfer, WriteByteSendsExactlyThatByte) {
  uint32_t n = kUntouched;
  EXPECT_EQ(TAVROWriteByte(0, 0x55, &n, 100), 1);
  EXPECT_EQ(n, 1u);
  // The count pointer may be null, and the byte is sent all the same.
  EXPECT_EQ(TAVROWriteByte(0, 0xAA, nullptr, 100), 1);
  EXPECT_EQ(winsim::module_received(0), (std::vector<uint8_t>{0x55, 0xAA}));
}

TEST_F(Transfer, ModuleUnpluggedDuringTheWait) {
  // Runs as the wait begins, so the read is already pending when its module disappears.
  winsim::on_call("WaitForSingleObject", 1, [] { winsim::set_present(0, false); });
  uint8_t buffer[64];
  uint32_t n = kUntouched;
  EXPECT_EQ(transfer(&ChannelTable[0].hRead, kRead, buffer, sizeof buffer, &n, 1000), 0);
  // The read was started, so its count is written as 0.
  EXPECT_EQ(n, 0u);
  // The dead channel fails at once from now on, both ways.
  EXPECT_EQ(TAVROWrite(0, buffer, 4, &n, 1000), 0);
  EXPECT_EQ(winsim::module_received(0), std::vector<uint8_t>{});
}

// ---- TAVRORead: open on first use, one reopen after a failure --------------

class Read : public Lib {
 protected:
  void SetUp() override {
    Lib::SetUp();
    winsim::add_modules(1);
    load();  // no count yet, no channel open
    winsim::clear_log();
  }
  std::vector<uint8_t> buffer = std::vector<uint8_t>(64);
};

TEST_F(Read, OpensItsClosedChannelAndReads) {
  // The bytes are queued before the read, so it completes at once; that is why no wait and no
  // cancel may appear in the log below.
  winsim::module_send(0, kFromModule);
  uint32_t n = kUntouched;
  EXPECT_EQ(TAVRORead(0, buffer.data(), 64, &n, 50), 1);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 3), kFromModule);
  EXPECT_NE(ChannelTable[0].hRead, INVALID_HANDLE_VALUE);
  std::vector<std::string> created;
  for (const auto& c : winsim::calls())
    if (c.fn == "CreateFileA") created.push_back(c.arg);
  // Exactly one pipe is opened, the read pipe of interface 0. Opening on first use leaves the
  // write channel closed.
  EXPECT_EQ(created, std::vector<std::string>{winsim::interface_path(0) + "\\PIPE02"});
  EXPECT_EQ(winsim::call_count("SetupDiGetClassDevsA"), 1) << "the open's first attempt uses the fresh count";
  EXPECT_EQ(winsim::call_count("WaitForSingleObject"), 0);
  EXPECT_EQ(winsim::call_count("CancelIo"), 0);

  // Open now: no refresh, no open.
  winsim::clear_log();
  // A time-out of 0 is a poll: the three bytes are gone, so it succeeds with a count of 0.
  EXPECT_EQ(TAVRORead(0, buffer.data(), 64, &n, 0), 1);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(winsim::call_count("SetupDiGetClassDevsA"), 0);
  EXPECT_EQ(winsim::call_count("CreateFileA"), 0);
}

TEST_F(Read, ClosedChannelThatCannotBeOpenedGivesZero) {
  uint32_t n = kUntouched;
  EXPECT_EQ(TAVRORead(1, buffer.data(), 64, &n, 50), 0) << "beyond the count";
  // Checked before the next step, because the test's own CreateFileA goes into the same log.
  EXPECT_EQ(winsim::call_count("CreateFileA"), 0);
  // Share mode 0 keeps the pipe to this handle, so the library's attempt to open it has to fail.
  HANDLE elsewhere = CreateFileA((winsim::interface_path(0) + "\\PIPE02").c_str(), GENERIC_READ, 0, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  EXPECT_EQ(TAVRORead(0, buffer.data(), 64, &n, 50), 0) << "pipe busy";
  // Neither failed open got as far as a transfer, so the count still has its starting value.
  EXPECT_EQ(n, kUntouched);
  EXPECT_EQ(winsim::call_count("ReadFile"), 0);
  EXPECT_TRUE(CloseHandle(elsewhere));
}

struct RetryCase {
  const char* name;
  // One fate for each ReadFile, in order. They are queued for the pipe and not for a handle, so
  // the second still applies after the channel was closed and opened again.
  std::vector<Fate> fates;
  int result;
  uint32_t transferred;
  int reads;     // ReadFile calls
  int reopened;  // channels closed and opened again
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class ReadRetry : public Read, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(ReadRetry, OnceAfterAFailure) {
  const RetryCase& c = GetParam();
  // Opened beforehand and then dropped from the log, so a CreateFileA counted below can only be
  // the reopen.
  ASSERT_EQ(TAVROOpenRd(0), 1);
  for (const Fate& f : c.fates) winsim::queue_fate(0, winsim::kReadPipe, f);
  winsim::clear_log();
  uint32_t n = kUntouched;
  EXPECT_EQ(TAVRORead(0, buffer.data(), 64, &n, 50), c.result);
  EXPECT_EQ(n, c.transferred);
  EXPECT_EQ(winsim::call_count("ReadFile"), c.reads);
  EXPECT_EQ(winsim::call_count("CreateFileA"), c.reopened);
  // Even when both attempts fail, the slot keeps the reopened channel, and a later read can start
  // from it.
  EXPECT_NE(ChannelTable[0].hRead, INVALID_HANDLE_VALUE);
}

// The second attempt decides the result: a failure followed by a time-out is a success with 0
// bytes. NoThirdAttempt queues a third fate that would succeed, so a result of 0 after two reads
// shows that it was not tried.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadRetry,
    ::testing::Values(RetryCase{"TimeOutIsNoFailure", {winsim::never()}, 1, 0, 1, 0},
                      RetryCase{"FailureThenData",
                                {winsim::fail(ERROR_GEN_FAILURE), winsim::now(kFromModule)}, 1, 3, 2, 1},
                      RetryCase{"EndOfFileTwice",
                                {winsim::fail(ERROR_HANDLE_EOF), winsim::fail(ERROR_HANDLE_EOF)}, 0, 0, 2, 1},
                      RetryCase{"PendingFailureThenTimeOut",
                                {winsim::pending_fail(ERROR_GEN_FAILURE), winsim::never()}, 1, 0, 2, 1},
                      RetryCase{"NoThirdAttempt",
                                {winsim::fail(ERROR_GEN_FAILURE), winsim::fail(ERROR_GEN_FAILURE), winsim::now()},
                                0, 0, 2, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Read, ModuleUnpluggedDuringTheReadEndsWithAnEmptySlot) {
  ASSERT_EQ(TAVROOpenRd(0), 1);
  // The pending read fails, the channel is closed, and the reopen finds no module, so nothing
  // refills the slot.
  winsim::on_call("WaitForSingleObject", 1, [] { winsim::set_present(0, false); });
  uint32_t n = kUntouched;
  EXPECT_EQ(TAVRORead(0, buffer.data(), 64, &n, 1000), 0);
  // The 0 comes from the first attempt; the second has no channel and does not touch the count.
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(winsim::call_count("ReadFile"), 1) << "the second attempt finds the slot empty";
  EXPECT_EQ(ChannelTable[0].hRead, INVALID_HANDLE_VALUE);
}

}  // namespace
