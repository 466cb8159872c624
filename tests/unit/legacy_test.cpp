// The legacy edition tavro: its count, its opens, its capacity of 127, and
// start-up and shut-down, over the shared transfer and close code.
#include "fixture.h"
#include "legacy_tables.h"


namespace {

using winsim::call_count;
using winsim::call_names;

// The tests load the library against the simulated platform, act through the exports, then check
// two things: the legacy tables (LegacyMembers, LegacyChannels, LegacyCount) and the platform's
// call log. The helpers below filter that log, so what they return covers the calls since the last
// clear_log.
class Legacy : public Lib {
 protected:
  // Paths come back in call order and include opens that failed, since the log is of calls and not
  // of results.
  static std::vector<std::string> opened_paths() {
    std::vector<std::string> out;
    for (const auto& c : winsim::calls())
      if (c.fn == "CreateFileA") out.push_back(c.arg);
    return out;
  }
  // One entry for each device information set asked for, so the size also tells how many
  // enumerations ran.
  static std::vector<std::string> set_flags() {
    std::vector<std::string> out;
    for (const auto& c : winsim::calls())
      if (c.fn == "SetupDiGetClassDevsA") out.push_back(c.arg);
    return out;
  }
};

TEST_F(Legacy, LoadEnumeratesNothingAndClearsTheTables) {
  // Stale values are put in before the load, so the checks below can only pass if loading resets
  // the rows itself.
  LegacyMembers[3] = 9;
  LegacyChannels[5] = {reinterpret_cast<HANDLE>(0x10), reinterpret_cast<HANDLE>(0x20)};
  winsim::add_modules(2);
  load();
  EXPECT_TRUE(call_names().empty());
  for (uint32_t k = 0; k < LEGACY_MAX_DEVICES; ++k) {
    EXPECT_EQ(LegacyMembers[k], LEGACY_DEVNO_NONE);
    EXPECT_EQ(LegacyChannels[k].hWrite, INVALID_HANDLE_VALUE);
    EXPECT_EQ(LegacyChannels[k].hRead, INVALID_HANDLE_VALUE);
  }
}

TEST_F(Legacy, FirstOpenAfterLoadCountsThenOpensThePipe) {
  winsim::add_modules(1);
  load();
  EXPECT_EQ(TAVROOpenWr(0), 1);
  // First attempt: empty map, no platform call. Then one count (one set) and
  // the second attempt's own present query.
  EXPECT_EQ(set_flags(), (std::vector<std::string>{"0x12", "0x12"}));  // DIGCF_DEVICEINTERFACE | DIGCF_PRESENT
  // Only one path, although the open took two attempts: the first ended before it reached
  // CreateFileA.
  EXPECT_EQ(opened_paths(), std::vector<std::string>{winsim::module_path(0) + "\\PIPE01"});
  EXPECT_TRUE(winsim::pipe_open(0, winsim::kWritePipe));
  EXPECT_EQ(LegacyCount, 1u);
}

TEST_F(Legacy, CountTakesOneSnapshotAndStopsAt127) {
  winsim::add_modules(130);
  load();
  EXPECT_EQ(TAVROGetDeviceCount(), 127u);
  EXPECT_EQ(call_count("SetupDiGetClassDevsA"), 1);
  EXPECT_EQ(winsim::open_sets(), 0);
  // All 130 paths can be read, so nothing is passed over and number k is simply member k.
  for (uint32_t k = 0; k < LEGACY_MAX_DEVICES; ++k) EXPECT_EQ(LegacyMembers[k], k);
}

TEST_F(Legacy, CountPassesOverAModuleWhosePathCannotBeRead) {
  winsim::add_interface(winsim::module_path(0));
  // At 260 characters this path is one too long to hold. The numbers close up over it: 0 stays
  // member 0, and 1 becomes member 2.
  winsim::add_interface(winsim::module_path(1, 260));
  winsim::add_interface(winsim::module_path(2));
  load();
  EXPECT_EQ(TAVROGetDeviceCount(), 2u);
  EXPECT_EQ(LegacyMembers[1], 2u) << "device number 1 is present member 2";
  EXPECT_EQ(TAVROOpenWr(1), 1);
  EXPECT_TRUE(winsim::pipe_open(2, winsim::kWritePipe));
  winsim::fail_call("SetupDiGetClassDevsA", 1, ERROR_GEN_FAILURE);  // no set at all
  EXPECT_EQ(TAVROGetDeviceCount(), 0u);
  EXPECT_EQ(LegacyMembers[0], 0u) << "entries are not reset by a shorter count";
}

TEST_F(Legacy, ModuleRegisteredAfterLoadIsCountedAndOpened) {
  load();
  winsim::add_modules(1, 5);
  // Present but outside the profile: the legacy count does not ask for it.
  winsim::set_in_profile(0, false);
  EXPECT_EQ(TAVROGetDeviceCount(), 1u);
  EXPECT_EQ(TAVROOpenRd(0), 1);
  EXPECT_TRUE(winsim::pipe_open(0, winsim::kReadPipe));
}

TEST_F(Legacy, OpenOfANumberBeyondAShorterCountFails) {
  winsim::add_modules(3);
  load();
  EXPECT_EQ(TAVROGetDeviceCount(), 3u);
  // Members 1 and 2 leave, so the next count gives 1, while the map entry for number 2 still names
  // member 2 from the count of 3.
  winsim::set_present(1, false);
  winsim::set_present(2, false);
  EXPECT_EQ(TAVROGetDeviceCount(), 1u);
  winsim::clear_log();
  EXPECT_EQ(TAVROOpenWr(2), 0);
  // present query of member 2, a count, the present query again; nothing opened.
  EXPECT_EQ(set_flags().size(), 3u);
  EXPECT_TRUE(opened_paths().empty());
  EXPECT_EQ(LegacyChannels[2].hWrite, INVALID_HANDLE_VALUE);
}

TEST_F(Legacy, ReopeningAnOpenSlotClosesTheOldChannelFirst) {
  winsim::add_modules(1);
  load();
  ASSERT_EQ(TAVROOpenWr(0), 1);
  // Kept to compare with the handle after the second open, which must be a new one and not the old
  // one handed back.
  HANDLE first = LegacyChannels[0].hWrite;
  // Without the close the exclusive pipe would refuse the second open.
  ASSERT_EQ(TAVROOpenWr(0), 1);
  EXPECT_NE(LegacyChannels[0].hWrite, first);
  // One file, not two: the first channel was really closed, and not just overwritten in the table.
  EXPECT_EQ(winsim::open_files(), 1);
}

TEST_F(Legacy, ReopenKeepsTheOldChannelWhenItCannotBeClosed) {
  winsim::add_modules(1);
  load();
  ASSERT_EQ(TAVROOpenRd(0), 1);
  HANDLE held = LegacyChannels[0].hRead;
  // The last argument makes the fault last, so a second try at closing would fail as well.
  winsim::fail_call("CloseHandle", 1, ERROR_INVALID_HANDLE, true);  // the platform refuses every close
  EXPECT_EQ(TAVROOpenRd(0), 0);
  EXPECT_EQ(LegacyChannels[0].hRead, held);
  // This is the first open's call. The refused reopen gave up before CreateFileA, so the slot
  // still owns a handle that is open.
  EXPECT_EQ(call_count("CreateFileA"), 1);
  // Lifted before the fixture's teardown, because the unload has to be able to close the channel
  // still held.
  winsim::clear_faults();
}

TEST_F(Legacy, ReadOpensItsChannelAndReceives) {
  winsim::add_modules(2);
  load();
  // Sent before any channel is open; the module queues the bytes until the read has opened its
  // own.
  winsim::module_send(1, {0x81, 0x05, 0x02, 0x82, 0x10, 0x03});
  uint8_t buf[16];
  uint32_t got = 99;
  EXPECT_EQ(TAVRORead(1, buf, sizeof buf, &got, 50), 1);
  ASSERT_EQ(got, 6u);
  int32_t touched = -1, x = -1, y = -1;
  EXPECT_EQ(TAVRODecodeTouch(buf, got, &touched, &x, &y), 1);
  EXPECT_EQ(touched, 1);
  // The two bytes after each header are joined as low + high * 128: 5 + 2 * 128 = 261 for x, and
  // 16 + 3 * 128 = 400 for y.
  EXPECT_EQ(x, 261);
  EXPECT_EQ(y, 400);
  EXPECT_EQ(opened_paths(), std::vector<std::string>{winsim::module_path(1) + "\\PIPE02"});
}

TEST_F(Legacy, WriteGoesThroughAnOpenChannelOnly) {
  winsim::add_modules(1);
  load();
  uint32_t n = 77;
  EXPECT_EQ(TAVROWriteByte(0, 0x55, &n, 10), 0) << "never opens";
  EXPECT_EQ(n, 77u);
  ASSERT_EQ(TAVROOpenWr(0), 1);
  EXPECT_EQ(TAVROWriteByte(0, 0x55, &n, 10), 1);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(winsim::module_received(0), std::vector<uint8_t>{0x55});
}

TEST_F(Legacy, NumbersFrom127OnFailAndTouchNothing) {
  winsim::add_modules(1);
  load();
  ASSERT_EQ(TAVROGetDeviceCount(), 1u);
  winsim::clear_log();
  uint8_t buf[4] = {1, 2, 3, 4};
  // Slots run from 0 to 126, so 127 is the first number outside the table and 0xFFFFFFFF the
  // largest that can be passed.
  for (uint32_t k : {127u, 128u, 511u, 512u, 0xFFFFFFFFu}) {
    uint32_t n = 7;
    EXPECT_EQ(TAVROOpenWr(k), 0) << k;
    EXPECT_EQ(TAVROOpenRd(k), 0) << k;
    EXPECT_EQ(TAVROCloseWr(k), 0) << k;
    EXPECT_EQ(TAVROCloseRd(k), 0) << k;
    EXPECT_EQ(TAVROWrite(k, buf, 4, &n, 0), 0) << k;
    EXPECT_EQ(TAVROWriteByte(k, 1, &n, 0), 0) << k;
    EXPECT_EQ(TAVRORead(k, buf, 4, &n, 0), 0) << k;
    // Checked after two writes and a read: a number out of range leaves the caller's count as it
    // was.
    EXPECT_EQ(n, 7u) << k;
  }
  EXPECT_TRUE(call_names().empty());
}

TEST_F(Legacy, UnloadClosesEveryChannelWriteBeforeRead) {
  winsim::add_modules(2);
  load();
  ASSERT_EQ(TAVROOpenRd(1), 1);
  ASSERT_EQ(TAVROOpenWr(1), 1);
  ASSERT_EQ(TAVROOpenWr(0), 1);
  // The names are taken while the handles are open and still in the tables, since the unload
  // closes them.
  const std::string w0 = winsim::handle_name(LegacyChannels[0].hWrite);
  const std::string w1 = winsim::handle_name(LegacyChannels[1].hWrite);
  const std::string r1 = winsim::handle_name(LegacyChannels[1].hRead);
  winsim::clear_log();
  unload();
  std::vector<std::string> closed;
  for (const auto& c : winsim::calls())
    if (c.fn == "CloseHandle") closed.push_back(c.arg);
  // Opened as read 1, write 1, write 0, but closed as write 0, write 1, read 1: the order comes
  // from the table and not from the opens. Slots without a channel cause no CloseHandle.
  EXPECT_EQ(closed, (std::vector<std::string>{w0, w1, r1}));
}

}  // namespace
