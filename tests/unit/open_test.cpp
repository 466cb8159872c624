// Opening channels: by device number and by id, with the one retry after a
// refresh, and what an open does to the slot it opens into.
#include "fixture.h"
#include "tables.h"

namespace {

using Open = Lib;

// The names CreateFileA was given, in order.
std::vector<std::string> created() {
  std::vector<std::string> out;
  for (const auto& c : winsim::calls())
    if (c.fn == "CreateFileA") out.push_back(c.arg);
  return out;
}

std::string pipe_name(int module, winsim::Pipe pipe) {
  return winsim::interface_path(module) + (pipe == winsim::kWritePipe ? "\\PIPE01" : "\\PIPE02");
}

// A module pipe held by someone other than the library.
HANDLE open_elsewhere(int module, winsim::Pipe pipe) {
  return CreateFileA(pipe_name(module, pipe).c_str(), pipe == winsim::kWritePipe ? GENERIC_WRITE : GENERIC_READ, 0,
                     nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
}

void expect_all_slots_closed() {
  for (uint32_t d = 0; d < MAX_DEVICES; ++d) {
    EXPECT_EQ(ChannelTable[d].hWrite, INVALID_HANDLE_VALUE) << d;
    EXPECT_EQ(ChannelTable[d].hRead, INVALID_HANDLE_VALUE) << d;
  }
}

TEST_F(Open, FirstOpenAfterLoadRefreshesThenOpens) {
  winsim::add_modules(1);
  load();
  winsim::clear_log();
  // The map is empty until a refresh: the first attempt finds no path.
  EXPECT_EQ(TAVROOpenWr(0), 1);
  EXPECT_EQ(created(), std::vector<std::string>{pipe_name(0, winsim::kWritePipe)});
  EXPECT_EQ(winsim::call_count("SetupDiGetClassDevsA"), 1);
  EXPECT_NE(ChannelTable[0].hWrite, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(winsim::pipe_open(0, winsim::kWritePipe));

  // With the map filled, the first attempt succeeds.
  winsim::clear_log();
  EXPECT_EQ(TAVROOpenRd(0), 1);
  EXPECT_EQ(created(), std::vector<std::string>{pipe_name(0, winsim::kReadPipe)});
  EXPECT_EQ(winsim::call_count("SetupDiGetClassDevsA"), 0);
  EXPECT_NE(ChannelTable[0].hRead, INVALID_HANDLE_VALUE);
}

TEST_F(Open, LongestPathTakesItsSuffix) {
  winsim::add_interface(winsim::module_path(0, 259));
  load();
  winsim::clear_log();
  EXPECT_EQ(TAVROOpenRd(0), 1);
  ASSERT_EQ(created().size(), 1u);
  EXPECT_EQ(created()[0], pipe_name(0, winsim::kReadPipe));
  EXPECT_EQ(created()[0].size(), 266u);
}

TEST_F(Open, NumberBeyondTheCountFailsAfterOneRefresh) {
  winsim::add_modules(1);
  load();
  winsim::clear_log();
  EXPECT_EQ(TAVROOpenRd(1), 0);
  EXPECT_EQ(TAVROOpenWr(1), 0);
  EXPECT_EQ(winsim::call_count("SetupDiGetClassDevsA"), 2);
  EXPECT_TRUE(created().empty());
  expect_all_slots_closed();
}

// Guards the bound: numbers of 512 and more touch nothing.
TEST_F(Open, NumberOutOfRangeTouchesNothing) {
  winsim::add_modules(1);
  load();
  winsim::clear_log();
  for (uint32_t d : {512u, 513u, 0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(TAVROOpenWr(d), 0) << d;
    EXPECT_EQ(TAVROOpenRd(d), 0) << d;
  }
  EXPECT_TRUE(winsim::call_names().empty());
}

// The platform refuses the pipe: the slot ends empty after the retry.
struct RefusalCase {
  const char* name;
  void (*arrange)(winsim::Pipe pipe, HANDLE* elsewhere);  // after a count of 1
  int create_calls;                                     // both attempts, or the first only
  DWORD error;                                          // the reason the open gives
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class OpenRefused : public Lib, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(OpenRefused, LeavesTheSlotEmpty) {
  const RefusalCase& c = GetParam();
  winsim::add_modules(1);
  load();
  for (winsim::Pipe pipe : {winsim::kWritePipe, winsim::kReadPipe}) {
    SCOPED_TRACE(pipe == winsim::kWritePipe ? "write" : "read");
    ASSERT_EQ(TAVROGetDeviceCount(), 1u);
    HANDLE elsewhere = INVALID_HANDLE_VALUE;
    c.arrange(pipe, &elsewhere);
    winsim::clear_log();
    EXPECT_EQ(pipe == winsim::kWritePipe ? TAVROOpenWr(0) : TAVROOpenRd(0), 0);
    EXPECT_EQ(GetLastError(), c.error) << "the second attempt's reason";
    EXPECT_EQ(static_cast<int>(created().size()), c.create_calls);
    expect_all_slots_closed();
    winsim::clear_faults();
    winsim::set_present(0, true);
    if (elsewhere != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(elsewhere));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenRefused,
    ::testing::Values(
        // Unplugged since the count: the refresh of the retry finds no module.
        RefusalCase{"NotFound", [](winsim::Pipe, HANDLE*) { winsim::set_present(0, false); }, 1,
                    ERROR_DEVICE_NOT_CONNECTED},
        // The pipe is exclusive and someone else holds it.
        RefusalCase{"Busy", [](winsim::Pipe pipe, HANDLE* elsewhere) { *elsewhere = open_elsewhere(0, pipe); }, 2,
                    ERROR_PIPE_BUSY},
        RefusalCase{"AccessDenied",
                    [](winsim::Pipe, HANDLE*) { winsim::fail_call("CreateFileA", 1, ERROR_ACCESS_DENIED, true); }, 2,
                    ERROR_ACCESS_DENIED}),
    [](const auto& info) { return std::string(info.param.name); });

// Guards closing before reopening: the pipes are exclusive, so without it
// the new open fails and the old handle leaks, holding the module.
TEST_F(Open, OpeningIntoAnOccupiedSlotClosesItsChannelFirst) {
  winsim::add_modules(1);
  load();
  const uint32_t id = TAVRORegDevNoToId(0);
  struct Way {
    const char* name;
    int (*open)(uint32_t);
    uint32_t key;
    HANDLE* slot;
  };
  const Way ways[] = {{"OpenWr", TAVROOpenWr, 0, &ChannelTable[0].hWrite},
                      {"OpenRd", TAVROOpenRd, 0, &ChannelTable[0].hRead},
                      {"OpenByIdWr", TAVROOpenByIdWr, id, &ChannelTable[0].hWrite},
                      {"OpenByIdRd", TAVROOpenByIdRd, id, &ChannelTable[0].hRead}};
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    ASSERT_EQ(w.open(w.key), 1);
    const HANDLE old = *w.slot;
    winsim::clear_log();
    EXPECT_EQ(w.open(w.key), 1);
    EXPECT_NE(*w.slot, INVALID_HANDLE_VALUE);
    EXPECT_NE(*w.slot, old);
    std::vector<std::string> seq;
    for (const auto& c : winsim::calls())
      if (c.fn == "CancelIo" || c.fn == "CloseHandle" || c.fn == "CreateFileA")
        seq.push_back(c.fn + (c.fn == "CreateFileA" ? std::string() : " " + c.arg));
    const std::string hn = winsim::handle_name(old);
    EXPECT_EQ(seq, (std::vector<std::string>{"CancelIo " + hn, "CloseHandle " + hn, "CreateFileA"}));
  }
  EXPECT_EQ(winsim::open_files(), 2);
}

TEST_F(Open, ChannelOfAnotherModuleInTheSlotIsClosedToo) {
  winsim::add_modules(2);
  load();
  ChannelTable[0].hRead = open_elsewhere(1, winsim::kReadPipe);
  EXPECT_EQ(TAVROOpenRd(0), 1);
  EXPECT_TRUE(winsim::pipe_open(0, winsim::kReadPipe));
  EXPECT_FALSE(winsim::pipe_open(1, winsim::kReadPipe));
  EXPECT_EQ(winsim::open_files(), 1);
}

// Guards keeping a channel that cannot be closed: overwriting the slot would
// lose the handle for good.
TEST_F(Open, ChannelThatCannotBeClosedStaysAndTheOpenFails) {
  winsim::add_modules(1);
  load();
  ASSERT_EQ(TAVROOpenWr(0), 1);
  const HANDLE h = ChannelTable[0].hWrite;
  winsim::clear_log();
  winsim::fail_call("CloseHandle", 1, ERROR_INVALID_HANDLE, true);  // the platform refuses every close
  EXPECT_EQ(TAVROOpenWr(0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << "the close's reason";
  EXPECT_EQ(ChannelTable[0].hWrite, h);
  EXPECT_TRUE(created().empty());
  winsim::clear_faults();
  EXPECT_EQ(TAVROCloseWr(0), 1);
}

TEST_F(Open, ModuleMissingFromTheRegistryOpensAtOnce) {
  load();
  winsim::add_modules(1);  // installed after load
  winsim::clear_log();
  // The first attempt finds no number; the refresh registers the module and numbers it.
  EXPECT_EQ(TAVROOpenWr(0), 1);
  EXPECT_EQ(created(), std::vector<std::string>{pipe_name(0, winsim::kWritePipe)});
  EXPECT_EQ(TAVROOpenByIdRd(TAVRORegDevNoToId(0)), 1);
  EXPECT_EQ(created().size(), 2u);
}

// Guards the slot of an open by id: that of the module's device number, so
// that transfers and closes by device number find the channel.
TEST_F(Open, ByIdOpensIntoTheSlotOfTheModulesDeviceNumber) {
  winsim::add_modules(3);
  winsim::set_present(0, false);  // module 2 is registry row 2 and device number 1
  load();
  const uint32_t id2 = TAVRORegDevNoToId(2);
  winsim::clear_log();
  EXPECT_EQ(TAVROOpenByIdWr(id2), 1);
  EXPECT_EQ(created(), std::vector<std::string>{pipe_name(2, winsim::kWritePipe)}) << "at the first attempt";
  EXPECT_NE(ChannelTable[1].hWrite, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ChannelTable[2].hWrite, INVALID_HANDLE_VALUE);
  EXPECT_EQ(TAVROIdToDevNo(id2), 1u);
  const uint8_t bytes[] = {0x10, 0x20};
  uint32_t n = 0;
  EXPECT_EQ(TAVROWrite(1, bytes, 2, &n, 100), 1);
  EXPECT_EQ(winsim::module_received(2), (std::vector<uint8_t>{0x10, 0x20}));
  EXPECT_EQ(TAVROCloseWr(1), 1);
  EXPECT_FALSE(winsim::pipe_open(2, winsim::kWritePipe));
}

// Guards the refresh inside each attempt: the device number is that of the
// modules attached now, not of the last count.
TEST_F(Open, ByIdUsesTheNumberingOfTheMoment) {
  winsim::add_modules(2);
  winsim::set_present(0, false);
  load();
  const uint32_t id1 = TAVRORegDevNoToId(1);
  EXPECT_EQ(TAVROGetDeviceCount(), 1u);  // module 1 is device number 0
  winsim::set_present(0, true);          // and device number 1 from now on
  EXPECT_EQ(TAVROOpenByIdRd(id1), 1);
  EXPECT_EQ(ChannelTable[0].hRead, INVALID_HANDLE_VALUE);
  EXPECT_NE(ChannelTable[1].hRead, INVALID_HANDLE_VALUE);
  EXPECT_EQ(TAVROIdToDevNo(id1), 1u);
}

// Ids that name no attached module: both attempts fail without CreateFileA.
struct NoModuleCase {
  const char* name;
  uint32_t (*id)();  // after load, with modules 0, 1 (unplugged) and 2 registered
  int sets;          // device information sets the open asks for
};

void PrintTo(const NoModuleCase& c, std::ostream* os) { *os << c.name; }

class OpenByIdFinds : public Lib, public ::testing::WithParamInterface<NoModuleCase> {};

TEST_P(OpenByIdFinds, NoModuleAndOpensNothing) {
  const NoModuleCase& c = GetParam();
  winsim::add_modules(3);
  winsim::set_present(1, false);
  load();
  const uint32_t id = c.id();
  winsim::clear_log();
  EXPECT_EQ(TAVROOpenByIdWr(id), 0);
  EXPECT_EQ(winsim::call_count("SetupDiGetClassDevsA"), c.sets);
  winsim::clear_log();
  EXPECT_EQ(TAVROOpenByIdRd(id), 0);
  EXPECT_EQ(winsim::call_count("SetupDiGetClassDevsA"), c.sets);
  EXPECT_TRUE(created().empty());
  expect_all_slots_closed();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenByIdFinds,
    ::testing::Values(
        // No registry row: the refresh between the attempts is the only one.
        NoModuleCase{"IdZero", [] { return 0u; }, 1},
        NoModuleCase{"UnknownId", [] { return 0xDEADBEEFu; }, 1},
        // A row, but no device number: each attempt refreshes, and so does the retry.
        NoModuleCase{"RegisteredButUnplugged", [] { return TAVRORegDevNoToId(1); }, 3},
        NoModuleCase{"RowLeftByALongerScan",
                     [] {
                       const uint32_t id = TAVRORegDevNoToId(2);
                       winsim::set_in_profile(2, false);
                       EXPECT_EQ(TAVROGetRegDevCount(), 2u);
                       return id;
                     },
                     3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
