// tavro_dll: a device number never silently means another module -- not
// after an unplug (the read's own reopen), not after a rescan of the
// registry.
#include "fixture.h"
#include "same_module_cases.h"
#include "tables.h"

namespace {

class SameModule : public Lib, public ::testing::WithParamInterface<same_module::Case> {};

TEST_P(SameModule, ReadOfTheNumber) {
  same_module::machine();
  load();
  same_module::run(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, SameModule, ::testing::ValuesIn(same_module::cases()),
                         [](const auto& info) { return info.param.name; });

using Rescan = Lib;

// A and B attached and counted; then module C is registered ahead of them in
// the platform's order, and the registry is scanned again: its rows move.
// Device number 1 must still reach B (or nothing) at the first attempt of
// an open, which uses the map of the last refresh.
TEST_F(Rescan, DeviceNumbersFollowTheirModulesToTheirNewRows) {
  winsim::add_modules(2);  // A, B
  load();
  ASSERT_EQ(TAVROGetDeviceCount(), 2u);
  const uint32_t idB = TAVRORegDevNoToId(1);
  winsim::add_interface(winsim::module_path(2), /*present=*/false);  // C, unplugged
  winsim::move_interface(2, 0);
  ASSERT_EQ(TAVROGetRegDevCount(), 3u);

  EXPECT_EQ(DevNoMap[0], 1u);  // A's new row
  EXPECT_EQ(DevNoMap[1], 2u);  // B's new row
  winsim::clear_log();
  ASSERT_EQ(TAVROOpenWr(1), 1);
  EXPECT_EQ(winsim::call_count("SetupDiGetClassDevsA"), 0) << "the first attempt opened";
  const uint8_t bytes[] = {1, 2, 3};
  uint32_t n = 0;
  ASSERT_EQ(TAVROWrite(1, bytes, sizeof bytes, &n, 100), 1);
  EXPECT_EQ(winsim::module_received(2), std::vector<uint8_t>(bytes, bytes + 3)) << "B, now interface 2";
  EXPECT_EQ(winsim::module_received(1), std::vector<uint8_t>{}) << "A";
  EXPECT_EQ(TAVRODevNoToId(1), idB);
}

// A module that leaves the registry: its number is unmapped, so an open of
// it refreshes first and opens what the number stands for then; the other
// numbers keep their modules.
TEST_F(Rescan, NumberOfAModuleThatLeftTheRegistryIsUnmapped) {
  winsim::add_modules(3);  // A, B, C
  load();
  ASSERT_EQ(TAVROGetDeviceCount(), 3u);
  winsim::set_present(0, false);
  winsim::set_in_profile(0, false);  // A is gone from the registry
  ASSERT_EQ(TAVROGetRegDevCount(), 2u);
  EXPECT_EQ(DevNoMap[0], DEVNO_NONE) << "A";
  EXPECT_EQ(DevNoMap[1], 0u) << "B, now row 0";
  EXPECT_EQ(DevNoMap[2], 1u) << "C, now row 1";
  // The rows the scan refilled gave up their old copies; C's old row, above
  // the new count, keeps its own.
  EXPECT_EQ(winsim::live_allocations(), 3u);

  winsim::clear_log();
  ASSERT_EQ(TAVROOpenWr(2), 1);
  EXPECT_EQ(winsim::call_count("SetupDiGetClassDevsA"), 0) << "the first attempt opened";
  EXPECT_TRUE(winsim::pipe_open(2, winsim::kWritePipe)) << "C";
  ASSERT_EQ(TAVROOpenWr(0), 1);
  EXPECT_EQ(winsim::call_count("SetupDiGetClassDevsA"), 1) << "refreshed, then opened";
  EXPECT_TRUE(winsim::pipe_open(1, winsim::kWritePipe)) << "B, device 0 since the refresh";
}

}  // namespace
