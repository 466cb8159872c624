// Module handles: a connection that reaches its own module or nothing, with
// channels nothing done by device number touches, and transfers that take no
// table lock.
#include <string.h>

#include "fixture.h"
#include "tables.h"
#include "tavro_dll.h"

namespace {

// A test attaches simulated modules, loads the library, opens a handle by a module's id and then
// works through that handle alone. The helpers take the simulation's interface index, which is not
// the device number: the number counts attached modules only and moves as they come and go.
// Results are checked at the module itself, by the bytes it received, and in the log of platform
// calls.
class Module : public Lib {
 protected:
  // Derives the id from the path with the library's own path_id, over the characters without the
  // terminating zero, so no test depends on a fixed id value.
  static uint32_t id_of(int module) {
    const std::string& p = winsim::interface_path(module);
    return path_id(p.c_str(), p.size());
  }
  // Gives the full name CreateFileA is expected to get: PIPE01 is the channel written to, PIPE02
  // the one read from.
  static std::string pipe(int module, winsim::Pipe p) {
    return winsim::interface_path(module) + (p == winsim::kWritePipe ? "\\PIPE01" : "\\PIPE02");
  }
  // Uses EXPECT and not ASSERT because gtest's fatal checks return without a value and so cannot
  // stand in a function that returns one. After a failed open the test goes on with what the call
  // left in m.
  TAVRO_MODULE open(int module) {
    TAVRO_MODULE m = nullptr;
    EXPECT_EQ(TAVROOpenModule(id_of(module), &m), 1) << "module " << module << ", error " << GetLastError();
    return m;
  }
  // The vector is taken by value so that a test can pass a braced list; n stays null for callers
  // that do not check the count.
  static int write(TAVRO_MODULE m, std::vector<uint8_t> bytes, uint32_t* n = nullptr, uint32_t timeout = 100) {
    return TAVROWriteModule(m, bytes.data(), static_cast<uint32_t>(bytes.size()), n, timeout);
  }
  // What a read gives: its result and bytes.
  static std::pair<int, std::vector<uint8_t>> read(TAVRO_MODULE m, uint32_t timeout = 10) {
    uint8_t buffer[64];
    // Starts at 0, so a read that fails without setting the count gives an empty vector and not
    // stray buffer contents.
    uint32_t n = 0;
    const int ok = TAVROReadModule(m, buffer, sizeof buffer, &n, timeout);
    return {ok, std::vector<uint8_t>(buffer, buffer + n)};
  }
  // Full pipe paths in the order they were tried, failed opens included, since the last clear_log.
  static std::vector<std::string> opened() {
    std::vector<std::string> out;
    for (const auto& c : winsim::calls())
      if (c.fn == "CreateFileA") out.push_back(c.arg);
    return out;
  }
  // Lets a byte list stand inside EXPECT_EQ and make_pair: the preprocessor would split a bare
  // braced list at its commas, and make_pair could not deduce a type from it.
  static std::vector<uint8_t> bytes(std::initializer_list<uint8_t> b) { return b; }
};

TEST_F(Module, OpensBothChannelsOfItsModuleAndNothingElse) {
  winsim::add_modules(3);
  // With module 0 away, modules 1 and 2 are device numbers 0 and 1. That is why the handle on
  // module 2 reports number 1 below.
  winsim::set_present(0, false);
  load();
  winsim::clear_log();
  TAVRO_MODULE m = open(2);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(opened(), (std::vector<std::string>{pipe(2, winsim::kWritePipe), pipe(2, winsim::kReadPipe)}));
  EXPECT_EQ(winsim::call_count("SetupDiGetClassDevsA"), 1) << "one refresh";
  EXPECT_EQ(TAVROModuleDevNo(m), 1u);
  for (const ChannelPair& row : ChannelTable) {
    EXPECT_EQ(row.hWrite, INVALID_HANDLE_VALUE) << "no slot is used";
    EXPECT_EQ(row.hRead, INVALID_HANDLE_VALUE);
  }
  uint32_t n = 0;
  EXPECT_EQ(write(m, {1, 2, 3}, &n), 1);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(winsim::module_received(2), bytes({1, 2, 3}));
  winsim::module_send(2, {9, 8});
  EXPECT_EQ(read(m), std::make_pair(1, bytes({9, 8})));
  EXPECT_EQ(TAVROCloseModule(m), 1);
  EXPECT_FALSE(winsim::pipe_open(2, winsim::kWritePipe));
  EXPECT_FALSE(winsim::pipe_open(2, winsim::kReadPipe));
  EXPECT_EQ(winsim::open_handles(), 0) << "channels and their events closed";
}

// Why an open fails, and that it then leaves nothing open.
struct OpenRefusal {
  // Becomes the test's name, so it must be unique in the table and hold only characters gtest
  // accepts in a name.
  const char* name;
  // Changes the machine or the id just before the open. A plain function pointer is enough because
  // the lambdas capture nothing; what they change comes in by reference or lies in the simulation.
  void (*arrange)(uint32_t& id);  // modules 0 and 1 attached, the library loaded
  DWORD error;
};

void PrintTo(const OpenRefusal& c, std::ostream* os) { *os << c.name; }

class ModuleOpen : public Module, public ::testing::WithParamInterface<OpenRefusal> {};

TEST_P(ModuleOpen, RefusedWithItsReasonAndNothingLeftOpen) {
  const OpenRefusal& c = GetParam();
  winsim::add_modules(2);
  load();
  uint32_t id = id_of(1);
  c.arrange(id);
  // Counted after arrange, because two of the cases have already opened a channel by number. The
  // refused open must return to these figures and not to zero.
  const int files = winsim::open_files(), events = winsim::open_events();
  // A value that is not null, so the check for null below proves that the failing call cleared the
  // caller's variable.
  TAVRO_MODULE m = reinterpret_cast<TAVRO_MODULE>(uintptr_t{0x1234});
  SetLastError(0);
  EXPECT_EQ(TAVROOpenModule(id, &m), 0);
  EXPECT_EQ(GetLastError(), c.error);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(winsim::open_files(), files);
  EXPECT_EQ(winsim::open_events(), events);
  // Closes the channel that a case may have opened by number. The results are not checked, as in
  // the other cases there is nothing to close.
  TAVROCloseWr(1);
  TAVROCloseRd(1);
}

// The cases run from bad ids to faults halfway through. NoEvent and AccessDenied fail the second
// call of their kind, when the first has already succeeded, so the open has something to give
// back. GoneBeforeItsPipesOpen pulls the module at the first CreateFileA, after the lookup had
// found it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModuleOpen,
    ::testing::Values(
        OpenRefusal{"IdZero", [](uint32_t& id) { id = ID_NONE; }, ERROR_INVALID_PARAMETER},
        OpenRefusal{"UnknownId", [](uint32_t& id) { id ^= 1; }, ERROR_NOT_FOUND},
        OpenRefusal{"NotAttached", [](uint32_t&) { winsim::set_present(1, false); }, ERROR_DEVICE_NOT_CONNECTED},
        OpenRefusal{"WriteChannelOpenByNumber", [](uint32_t&) { ASSERT_EQ(TAVROOpenWr(1), 1); }, ERROR_PIPE_BUSY},
        OpenRefusal{"ReadChannelOpenByNumber", [](uint32_t&) { ASSERT_EQ(TAVROOpenRd(1), 1); }, ERROR_PIPE_BUSY},
        OpenRefusal{"GoneBeforeItsPipesOpen",
                    [](uint32_t&) { winsim::on_call("CreateFileA", 1, [] { winsim::set_present(1, false); }); },
                    ERROR_DEVICE_NOT_CONNECTED},
        OpenRefusal{"NoEvent", [](uint32_t&) { winsim::fail_call("CreateEventA", 2, ERROR_NOT_ENOUGH_MEMORY); },
                    ERROR_NOT_ENOUGH_MEMORY},
        OpenRefusal{"AccessDenied", [](uint32_t&) { winsim::fail_call("CreateFileA", 2, ERROR_ACCESS_DENIED); },
                    ERROR_ACCESS_DENIED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Module, PipeBusyForAMomentOpensAtTheSecondAttempt) {
  winsim::add_modules(1);
  load();
  // With 1 the first attempt fails at once; with 2 it already holds the write pipe and must close
  // it, or the second attempt would find that exclusive pipe taken.
  for (int busy : {1, 2}) {  // the write pipe, then the read pipe
    winsim::fail_call("CreateFileA", busy, ERROR_PIPE_BUSY);
    winsim::clear_log();
    TAVRO_MODULE m = open(0);
    EXPECT_EQ(winsim::call_count("SetupDiGetClassDevsA"), 2) << "a refresh before the second attempt";
    EXPECT_EQ(winsim::open_files(), 2) << "nothing of the first attempt left open";
    // Needed before the next round, which opens the same module again.
    EXPECT_EQ(TAVROCloseModule(m), 1);
  }
}

TEST_F(Module, SecondHandleOnOneModuleIsRefusedAndTheFirstGoesOn) {
  winsim::add_modules(1);
  load();
  TAVRO_MODULE first = open(0);
  TAVRO_MODULE second = nullptr;
  EXPECT_EQ(TAVROOpenModule(id_of(0), &second), 0);
  EXPECT_EQ(TAVROErrorKind(GetLastError()), TAVRO_ERROR_IN_USE);
  // The refused open must leave the first handle's channels as they were, so a write still
  // arrives.
  EXPECT_EQ(write(first, {5}), 1);
  EXPECT_EQ(winsim::module_received(0), bytes({5}));
  EXPECT_EQ(TAVROCloseModule(first), 1);
}

TEST_F(Module, NullOutArgumentIsRefused) {
  winsim::add_modules(1);
  load();
  winsim::clear_log();
  EXPECT_EQ(TAVROOpenModule(id_of(0), nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // An empty log shows that the argument is checked before any refresh of the device list.
  EXPECT_TRUE(winsim::calls().empty());
}

// Every value that is not an open handle is refused before anything else.
TEST_F(Module, ValuesThatAreNotOpenHandlesAreRefusedAndTouchNothing) {
  winsim::add_modules(2);
  load();
  // Opened and closed first to get a value that was once valid and must now be refused like one
  // that never was.
  TAVRO_MODULE closed = open(0);
  ASSERT_EQ(TAVROCloseModule(closed), 1);
  TAVRO_MODULE live = open(1);
  // The low ten bits of a handle name its slot and the bits above them its generation. Masking
  // with 0x3FF leaves generation 0, and adding 0x400 moves to the next generation of the same
  // slot.
  const uintptr_t v = reinterpret_cast<uintptr_t>(live);
  // Covers null, small numbers, wrong slots, wrong generations, a closed handle, all bits set and
  // an ordinary address. None may reach the live handle, even where the slot bits agree with it.
  const std::vector<uintptr_t> values = {0,
                                         1,
                                         0x3FF,
                                         0x400,
                                         uintptr_t{513},
                                         v & 0x3FF,                  // generation 0
                                         v + 1,                      // another slot, never opened
                                         v + (uintptr_t{1} << 10),   // the next generation of its slot
                                         reinterpret_cast<uintptr_t>(closed),
                                         static_cast<uintptr_t>(-1),
                                         reinterpret_cast<uintptr_t>(&live)};
  for (uintptr_t value : values) {
    TAVRO_MODULE m = reinterpret_cast<TAVRO_MODULE>(value);
    // Cleared for each value, so the empty log at the end of the round speaks for that value
    // alone.
    winsim::clear_log();
    uint8_t buffer[4] = {1, 2, 3, 4};
    uint32_t n = 77;
    SetLastError(0);
    EXPECT_EQ(TAVROWriteModule(m, buffer, 4, &n, 10), 0) << value;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(TAVROReadModule(m, buffer, 4, &n, 10), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(TAVROCancelModule(m), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(TAVROModuleDevNo(m), DEVNO_NONE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(TAVROCloseModule(m), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(n, 77u) << "transferred untouched";
    EXPECT_EQ(buffer[0], 1);
    EXPECT_TRUE(winsim::calls().empty()) << value;
  }
  // Last of all, the one valid handle is used, to show that none of the refused closes and cancels
  // reached its slot.
  EXPECT_EQ(write(live, {7}), 1) << "the open handle is unharmed";
  EXPECT_EQ(winsim::module_received(1), bytes({7}));
}

// A module plugged in during the open and pulled out after: the numbering
// moves under the connection, which keeps to its module.
TEST_F(Module, NeverReachesAnotherModuleWhateverTheNumberingDoes) {
  winsim::add_modules(3);
  winsim::set_present(0, false);
  load();
  // Plugs module 0 in while the open is refreshing its list, so the device list changes between
  // the lookup's start and the opening of the pipes.
  winsim::on_call("SetupDiGetClassDevsA", 1, [] { winsim::set_present(0, true); });
  TAVRO_MODULE b = open(1);
  // Modules 0, 1 and 2 are now all attached, so module 1 is number 1. When module 0 leaves again
  // it becomes number 0, though the handle has not changed.
  EXPECT_EQ(TAVROModuleDevNo(b), 1u);
  winsim::set_present(0, false);
  EXPECT_EQ(TAVROModuleDevNo(b), 0u);
  // Whatever is done by device number meanwhile.
  EXPECT_EQ(TAVROGetDeviceCount(), 2u);
  EXPECT_EQ(TAVROOpenWr(1), 1);  // module 2 now
  EXPECT_EQ(TAVROOpenRd(1), 1);
  // Registered modules are counted whether attached or not, so the answer is 3 here while the
  // device count is 2.
  EXPECT_EQ(TAVROGetRegDevCount(), 3u);
  // Closes every number in use, among them the one the handle's module has now. The handle's
  // channels are in no slot, so they must survive this.
  for (uint32_t d = 0; d < 3; ++d) {
    TAVROCloseWr(d);
    TAVROCloseRd(d);
  }
  EXPECT_EQ(TAVROOpenWr(0), 0) << "its module's pipes are the handle's";
  EXPECT_EQ(write(b, {0x42}), 1);
  winsim::module_send(1, {0x24});
  // Module 2 gets a byte of its own, so a read that strayed to it would return 0x99 and not just
  // come back empty.
  winsim::module_send(2, {0x99});
  EXPECT_EQ(read(b), std::make_pair(1, bytes({0x24})));
  EXPECT_EQ(winsim::module_received(1), bytes({0x42}));
  EXPECT_EQ(winsim::module_received(0), bytes({}));
  EXPECT_EQ(winsim::module_received(2), bytes({}));
  EXPECT_EQ(TAVROCloseModule(b), 1);
}

// The module of a handle leaves, the numbers move on without it, another
// module is opened by number into its old number; the module comes back at
// another number and the handle uses it again.
TEST_F(Module, ModuleAwayGivesNotConnectedAndTheHandleWorksOnceItIsBack) {
  winsim::add_modules(2);
  load();
  TAVRO_MODULE a = open(0);
  EXPECT_EQ(write(a, {1}), 1);
  // Module 1 moves down to number 0 with this, the number module 0 had when the handle was opened.
  winsim::set_present(0, false);
  ASSERT_EQ(TAVROOpenWr(0), 1);  // module 1, into the number module 0 had
  EXPECT_EQ(read(a), std::make_pair(0, bytes({})));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(write(a, {2}), 0);
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  // A second write straight after a failed one must fail too: the handle may not settle on the
  // module that took over its number.
  EXPECT_EQ(write(a, {3}), 0);
  EXPECT_EQ(TAVROModuleDevNo(a), DEVNO_NONE);
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);

  // Swaps the listing order. From here on the simulation's index 1 is the handle's module and
  // index 0 is the other one.
  winsim::move_interface(0, 1);
  winsim::set_present(1, true);  // module 0, now listed second
  EXPECT_EQ(TAVROModuleDevNo(a), 1u);
  EXPECT_EQ(write(a, {4}), 1);
  winsim::module_send(1, {5});
  EXPECT_EQ(read(a), std::make_pair(1, bytes({5})));
  // Writes 2 and 3 were refused while the module was away and must not turn up later, which leaves
  // exactly 1 and 4.
  EXPECT_EQ(winsim::module_received(1), bytes({1, 4})) << "nothing sent twice, nothing lost that was accepted";
  EXPECT_EQ(winsim::module_received(0), bytes({}));
  EXPECT_EQ(TAVROCloseModule(a), 1);
}

TEST_F(Module, QuickUnplugAndReplugBetweenCallsCostsNoFailure) {
  winsim::add_modules(1);
  load();
  TAVRO_MODULE m = open(0);
  // The module is present again before the next call, but the channels opened earlier died with
  // the unplug.
  winsim::set_present(0, false);
  winsim::set_present(0, true);
  EXPECT_EQ(write(m, {1, 2}), 1) << "refused at the call: nothing went out, so it is tried on a fresh channel";
  winsim::module_send(0, {3});
  EXPECT_EQ(read(m), std::make_pair(1, bytes({3})));
  // Two bytes and not four: the attempt on the dead channel delivered nothing, so trying again
  // sent no duplicate.
  EXPECT_EQ(winsim::module_received(0), bytes({1, 2}));
  EXPECT_EQ(TAVROCloseModule(m), 1);
}

TEST_F(Module, PendingReadEndsWhenItsModuleIsUnplugged) {
  winsim::add_modules(1);
  load();
  TAVRO_MODULE m = open(0);
  // Keeps the read pending for good, so only the unplug in the hook below or the time-out can end
  // it.
  winsim::queue_fate(0, winsim::kReadPipe, winsim::never());
  winsim::on_call("WaitForSingleObject", 1, [] { winsim::set_present(0, false); });
  EXPECT_EQ(read(m, 1000), std::make_pair(0, bytes({})));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  // The simulated clock has not moved, although the read was allowed 1000 ms.
  EXPECT_EQ(winsim::clock_ms(), 0u) << "ended by the unplug, not by the time-out";
  EXPECT_EQ(TAVROCloseModule(m), 1);
}

// Failed transfers: a read is tried once more on a fresh channel of the same
// path; a write that may have gone out is not repeated, the next one reopens.
TEST_F(Module, FailedReadIsTriedAgainOnTheSamePath) {
  winsim::add_modules(2);
  load();
  TAVRO_MODULE m = open(1);
  // The platform accepts the read and fails it later. The fate is used up by the first attempt, so
  // 6 and 7 are still queued for the second.
  winsim::queue_fate(1, winsim::kReadPipe, winsim::pending_fail(ERROR_GEN_FAILURE));
  winsim::module_send(1, {6, 7});
  winsim::clear_log();
  EXPECT_EQ(read(m), std::make_pair(1, bytes({6, 7})));
  // Only the read pipe is opened again; the write channel of the same handle is left alone.
  EXPECT_EQ(opened(), std::vector<std::string>{pipe(1, winsim::kReadPipe)});
  EXPECT_EQ(winsim::call_count("SetupDiGetClassDevsA"), 0) << "no refresh, no table";
  EXPECT_EQ(TAVROCloseModule(m), 1);
}

TEST_F(Module, FailedWriteIsNotRepeatedAndTheNextReopens) {
  winsim::add_modules(1);
  load();
  TAVRO_MODULE m = open(0);
  winsim::queue_fate(0, winsim::kWritePipe, winsim::pending_fail(ERROR_GEN_FAILURE));
  winsim::clear_log();
  // Not 0, so the check below shows that the failed write did set the count.
  uint32_t n = 9;
  EXPECT_EQ(write(m, {1, 2, 3}, &n), 0);
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  EXPECT_EQ(n, 0u);
  // The operation had been accepted, so bytes may already have reached the module. A repeat could
  // deliver them twice, and the caller gets the error instead.
  EXPECT_EQ(winsim::call_count("WriteFile"), 1);
  EXPECT_EQ(write(m, {4}, &n), 1);
  // One reopen over both writes, made by the second, which needs a working channel.
  EXPECT_EQ(opened(), std::vector<std::string>{pipe(0, winsim::kWritePipe)});
  EXPECT_EQ(winsim::module_received(0), bytes({4}));
  EXPECT_EQ(TAVROCloseModule(m), 1);
}

// A transfer's platform calls: its channel's own event, no CancelIo after a
// wait that saw it complete, a wait after every cancel; and no table.
struct CallCase {
  const char* name;
  winsim::Pipe pipe;
  winsim::Fate fate;
  int result;
  // Also checked when the call fails: a write cut off by its time-out still reports the bytes that
  // went out.
  uint32_t transferred;
  DWORD error;  // when it fails
  // The complete log of the transfer in order, so one call too many fails the test just as a
  // missing one does.
  std::vector<std::string> calls;
};

void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

class ModuleCalls : public Module, public ::testing::WithParamInterface<CallCase> {};

TEST_P(ModuleCalls, MakesOnlyTheCallsItNeeds) {
  const CallCase& c = GetParam();
  winsim::add_modules(1);
  load();
  TAVRO_MODULE m = open(0);
  winsim::queue_fate(0, c.pipe, c.fate);
  // Drops the calls made by the load and the open, which leaves only the transfer's own to
  // compare.
  winsim::clear_log();
  uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint32_t n = 77;
  SetLastError(0);
  const int ok = c.pipe == winsim::kWritePipe ? TAVROWriteModule(m, buffer, 8, &n, 50)
                                              : TAVROReadModule(m, buffer, 8, &n, 50);
  EXPECT_EQ(ok, c.result);
  EXPECT_EQ(n, c.transferred);
  if (!ok) {
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(winsim::call_names(), c.calls);
  EXPECT_EQ(TAVROCloseModule(m), 1);
}

// A time-out means different things by direction. A read that runs out of time succeeds with what
// arrived, 0 or 2 bytes here; a write fails with ERROR_TIMEOUT, even with 3 of 8 bytes gone out.
// The result is fetched after every CancelIo, as the operation may have completed just before it:
// in that window the write counts as a success with all 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModuleCalls,
    ::testing::Values(
        CallCase{"WriteAtOnce", winsim::kWritePipe, winsim::now(), 1, 8, 0, {"WriteFile"}},
        CallCase{"WriteDuringWait", winsim::kWritePipe, winsim::during_wait(), 1, 8, 0,
                 {"WriteFile", "WaitForSingleObject", "GetOverlappedResult"}},
        CallCase{"WriteTimesOut", winsim::kWritePipe, winsim::never(), 0, 0, ERROR_TIMEOUT,
                 {"WriteFile", "WaitForSingleObject", "CancelIo", "GetOverlappedResult"}},
        CallCase{"WritePartlyBeforeTheCancel", winsim::kWritePipe, winsim::partial_write(3), 0, 3, ERROR_TIMEOUT,
                 {"WriteFile", "WaitForSingleObject", "CancelIo", "GetOverlappedResult"}},
        CallCase{"WriteCompletesInTheWindow", winsim::kWritePipe, winsim::in_window(), 1, 8, 0,
                 {"WriteFile", "WaitForSingleObject", "CancelIo", "GetOverlappedResult"}},
        CallCase{"ReadAtOnce", winsim::kReadPipe, winsim::now({9, 9}), 1, 2, 0, {"ReadFile"}},
        CallCase{"ReadDuringWait", winsim::kReadPipe, winsim::during_wait({9}), 1, 1, 0,
                 {"ReadFile", "WaitForSingleObject", "GetOverlappedResult"}},
        CallCase{"ReadTimesOutEmpty", winsim::kReadPipe, winsim::never(), 1, 0, 0,
                 {"ReadFile", "WaitForSingleObject", "CancelIo", "GetOverlappedResult"}},
        CallCase{"ReadPartlyBeforeTheCancel", winsim::kReadPipe, winsim::partial_read({4, 4}), 1, 2, 0,
                 {"ReadFile", "WaitForSingleObject", "CancelIo", "GetOverlappedResult"}},
        CallCase{"ReadWaitFails", winsim::kReadPipe, winsim::wait_fails(), 1, 0, 0,
                 // the failure, then the retry on a fresh channel, which times out empty
                 {"ReadFile", "WaitForSingleObject", "CancelIo", "GetOverlappedResult", "CloseHandle", "CreateFileA",
                  "ReadFile", "WaitForSingleObject", "CancelIo", "GetOverlappedResult"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Cancels: one that comes while the transfer waits, one that comes after it
// entered and before its operation began; neither sticks to later transfers.
TEST_F(Module, CancelEndsAPendingReadAndOnlyThatOne) {
  winsim::add_modules(1);
  load();
  TAVRO_MODULE m = open(0);
  // The wait is the moment when the read is already pending; ReadFile is the moment when the
  // transfer has been entered but its operation has not begun.
  for (const char* when : {"WaitForSingleObject", "ReadFile"}) {
    winsim::queue_fate(0, winsim::kReadPipe, winsim::never());
    // The cancel runs on the reading thread, from inside the platform call. If it waited for the
    // transfer to finish, the test would hang here.
    winsim::on_call(when, 1, [m] { EXPECT_EQ(TAVROCancelModule(m), 1); });
    uint8_t buffer[4];
    uint32_t n = 77;
    // Without a time-out, nothing but the cancel can end this read.
    EXPECT_EQ(TAVROReadModule(m, buffer, 4, &n, INFINITE), 0) << when;
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(TAVROErrorKind(GetLastError()), TAVRO_ERROR_CANCELLED);
    EXPECT_EQ(n, 0u);
    winsim::module_send(0, {1});
    EXPECT_EQ(read(m), std::make_pair(1, bytes({1}))) << "the next read runs as usual";
  }
  // With nothing to cancel the call still succeeds, and the write after it must not be aborted by
  // it.
  EXPECT_EQ(TAVROCancelModule(m), 1) << "nothing pending";
  EXPECT_EQ(write(m, {2}), 1);
  EXPECT_EQ(TAVROCloseModule(m), 1);
}

TEST_F(Module, AtMostMaxDevicesOpenAtOnce) {
  winsim::add_modules(MAX_DEVICES);
  load();
  std::vector<TAVRO_MODULE> handles;
  for (int k = 0; k < static_cast<int>(MAX_DEVICES); ++k) {
    handles.push_back(open(k));
    // Also runs after the last open, so the log is empty when the refused open below is checked.
    winsim::clear_log();
  }
  TAVRO_MODULE extra = nullptr;
  // Module 0 is in use as well, yet the reason given is the full table: a free slot is looked for
  // before the module.
  EXPECT_EQ(TAVROOpenModule(id_of(0), &extra), 0);
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_OPEN_FILES);
  EXPECT_TRUE(winsim::calls().empty()) << "refused before anything is looked up";
  // Frees the only slot, so the next open has to reuse it. The new handle differs by its
  // generation, which is how the old value is still refused while the slot is in use again.
  EXPECT_EQ(TAVROCloseModule(handles[7]), 1);
  EXPECT_EQ(TAVROOpenModule(id_of(7), &extra), 1);
  EXPECT_NE(extra, handles[7]) << "a slot's next handle is a new value";
  EXPECT_EQ(write(handles[7], {1}), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The rest are closed at unload (the fixture checks that no file is left).
}

TEST_F(Module, HandlesLeftOpenAreClosedAtUnload) {
  winsim::add_modules(2);
  load();
  // The handles are dropped on purpose; only the unload can close them now.
  open(0);
  open(1);
  // Two files for each handle, its write and its read channel.
  EXPECT_EQ(winsim::open_files(), 4);
  unload();  // checks: no file, event or set left
  load();
  TAVRO_MODULE again = open(0);
  EXPECT_NE(again, nullptr) << "the module's pipes were freed";
}

// ---- paths, reasons, version ----------------------------------------------

TEST_F(Module, GetPathGivesTheLengthAndWritesOnlyWhenItFits) {
  winsim::add_modules(2);
  load();
  const std::string& p = winsim::interface_path(1);
  // The length counts the terminating zero, so a buffer of exactly this size is enough and one
  // less is too small.
  const uint32_t len = static_cast<uint32_t>(p.size() + 1);
  winsim::clear_log();
  EXPECT_EQ(TAVROGetPath(id_of(1), nullptr, 0), len);
  // Four extra characters stay as a guard: index len is the first one past the path and must still
  // be '#'.
  std::vector<char> buffer(len + 4, '#');
  EXPECT_EQ(TAVROGetPath(id_of(1), buffer.data(), len - 1), len);
  EXPECT_EQ(buffer[0], '#') << "too small: nothing written";
  EXPECT_EQ(TAVROGetPath(id_of(1), buffer.data(), len), len);
  EXPECT_EQ(std::string(buffer.data()), p);
  EXPECT_EQ(buffer[len], '#');
  // All the calls so far were answered from what the library already holds, without asking the
  // platform.
  EXPECT_TRUE(winsim::calls().empty());
  EXPECT_EQ(TAVROGetPath(id_of(1) ^ 1, buffer.data(), len), 0u);
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  EXPECT_EQ(TAVROGetPath(ID_NONE, buffer.data(), len), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

struct ReasonCase {
  DWORD code;
  uint32_t kind;
  // Where this is null, the loop still checks the kind, the length, the code at the end and that
  // it is one line.
  const char* text;  // the whole line; null: the platform's message
};

// A plain TEST without the Lib fixture: kinds and texts depend on the code alone and need no
// modules and no load.
TEST(Reasons, EachHasOneKindAndOneLine) {
  const ReasonCase table[] = {
      {0, TAVRO_ERROR_NONE, "no error (0)"},
      {ERROR_FILE_NOT_FOUND, TAVRO_ERROR_GONE, nullptr},
      {ERROR_PATH_NOT_FOUND, TAVRO_ERROR_GONE, nullptr},
      {ERROR_BROKEN_PIPE, TAVRO_ERROR_GONE, "the module was unplugged (109)"},
      {ERROR_NO_DATA, TAVRO_ERROR_GONE, "the module was unplugged (232)"},
      {ERROR_PIPE_NOT_CONNECTED, TAVRO_ERROR_GONE, nullptr},
      {ERROR_HANDLE_EOF, TAVRO_ERROR_GONE, nullptr},
      {ERROR_DEV_NOT_EXIST, TAVRO_ERROR_GONE, nullptr},
      {ERROR_DEVICE_NOT_CONNECTED, TAVRO_ERROR_GONE, "no attached module has that id (1167)"},
      {ERROR_NOT_FOUND, TAVRO_ERROR_GONE, "no registered module has that id (1168)"},
      {ERROR_ACCESS_DENIED, TAVRO_ERROR_IN_USE, nullptr},
      {ERROR_SHARING_VIOLATION, TAVRO_ERROR_IN_USE, nullptr},
      {ERROR_PIPE_BUSY, TAVRO_ERROR_IN_USE, "the module is in use by another program or connection (231)"},
      {ERROR_TIMEOUT, TAVRO_ERROR_TIMED_OUT, "the write timed out (1460)"},
      {ERROR_SEM_TIMEOUT, TAVRO_ERROR_TIMED_OUT, nullptr},
      {WAIT_TIMEOUT, TAVRO_ERROR_TIMED_OUT, nullptr},
      {ERROR_OPERATION_ABORTED, TAVRO_ERROR_CANCELLED, "the transfer was cancelled (995)"},
      {ERROR_CANCELLED, TAVRO_ERROR_CANCELLED, nullptr},
      {ERROR_INVALID_PARAMETER, TAVRO_ERROR_BAD_ARGUMENT, "an argument is out of range (87)"},
      {ERROR_INVALID_HANDLE, TAVRO_ERROR_BAD_ARGUMENT, nullptr},
      {ERROR_GEN_FAILURE, TAVRO_ERROR_OTHER, "Platform message 31 (31)"},
      {ERROR_TOO_MANY_OPEN_FILES, TAVRO_ERROR_OTHER, nullptr},
      {0xFFFFFFFFu, TAVRO_ERROR_OTHER, "Platform message 4294967295 (4294967295)"},
  };
  for (const ReasonCase& c : table) {
    EXPECT_EQ(TAVROErrorKind(c.code), c.kind) << c.code;
    // Asks for the size first, with no buffer. More than 1 means there is some text besides the
    // terminating zero.
    const uint32_t len = TAVROGetErrorText(c.code, nullptr, 0);
    ASSERT_GT(len, 1u);
    std::vector<char> buffer(len, '#');
    EXPECT_EQ(TAVROGetErrorText(c.code, buffer.data(), len - 1), len);
    EXPECT_EQ(buffer[0], '#') << "too small: nothing written";
    EXPECT_EQ(TAVROGetErrorText(c.code, buffer.data(), len), len);
    const std::string line(buffer.data());
    EXPECT_EQ(line.size() + 1, len);
    // Each line ends with its code in decimal, as in "the module was unplugged (109)", so codes
    // that share a wording can still be told apart.
    const std::string code = " (" + std::to_string(c.code) + ")";
    EXPECT_EQ(line.substr(line.size() - code.size()), code) << line;
    // Holds for the platform's messages too: no line break from them may reach the caller.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    if (c.text) {
      EXPECT_EQ(line, c.text);
    }
  }
}

// The cast gives both sides the same unsigned type, whatever type the header's macro has.
TEST(Version, IsTheHeadersVersion) { EXPECT_EQ(TAVROGetVersion(), static_cast<uint32_t>(TAVRO_VERSION_NUMBER)); }

}  // namespace
