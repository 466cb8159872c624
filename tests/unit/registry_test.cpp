// Loading, unloading, the registry scan and the registry lookups of tavro_dll.
#include <zlib.h>

#include "fixture.h"
#include "tables.h"

using winsim::call_names;

namespace {

// Continues zlib's crc32 from 0x11111111 over the path's characters, without the terminating NUL.
// The start value is part of the id: another one gives a different result for the same path.
uint32_t crc_of(const std::string& s) {
  return static_cast<uint32_t>(crc32(0x11111111, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

using Registry = Lib;

TEST_F(Registry, LoadClearsEveryTableAndScans) {
  // Leftovers of an earlier life must not survive attach.
  DevNoMap[7] = 3;
  // Planted before load() runs. These are bare bit patterns, not handles the platform gave out.
  ChannelTable[9] = {reinterpret_cast<HANDLE>(0x1234), reinterpret_cast<HANDLE>(0x5678)};
  // The row has an id but a null path, so it adds nothing to the live allocations counted at the
  // end.
  RegistryTable[9] = {42, nullptr};
  winsim::add_modules(3);
  winsim::add_interface(winsim::module_path(3), /*present=*/false);  // registered, unplugged
  winsim::add_interface(winsim::module_path(4), true, /*in_profile=*/false);

  load();

  // Three present modules and the unplugged one make four rows; the interface outside the profile
  // gets none.
  EXPECT_EQ(RegDevCount, 4u);
  for (uint32_t d = 0; d < MAX_DEVICES; ++d) {
    EXPECT_EQ(DevNoMap[d], DEVNO_NONE) << d;
    EXPECT_EQ(ChannelTable[d].hWrite, INVALID_HANDLE_VALUE) << d;
    EXPECT_EQ(ChannelTable[d].hRead, INVALID_HANDLE_VALUE) << d;
  }
  for (uint32_t r = 0; r < 4; ++r) {
    const std::string path = winsim::module_path(static_cast<int>(r));
    ASSERT_NE(RegistryTable[r].path, nullptr);
    EXPECT_EQ(RegistryTable[r].path, path);
    EXPECT_EQ(RegistryTable[r].id, crc_of(path));
    EXPECT_EQ(TAVRORegDevNoToId(r), crc_of(path));
  }
  EXPECT_EQ(RegistryTable[4].path, nullptr);
  EXPECT_EQ(RegistryTable[4].id, 0u);
  // One set, with every interface of the profile, destroyed again.
  EXPECT_EQ(winsim::call_count("SetupDiGetClassDevsA"), 1);
  // front() is the earliest logged call, so a platform call logged ahead of the set request would
  // put its own argument here.
  EXPECT_EQ(winsim::calls().front().arg, "0x18");  // DIGCF_DEVICEINTERFACE | DIGCF_PROFILE
  EXPECT_EQ(winsim::open_sets(), 0);
  // One path copy per filled row.
  EXPECT_EQ(winsim::live_allocations(), 4u);
}

TEST_F(Registry, IdIsZlibCrcWithTheFixedSeed) {
  winsim::add_interface("abc");
  load();
  // A literal rather than crc_of(), so changing the seed in both the helper and the library would
  // still fail here.
  EXPECT_EQ(TAVRORegDevNoToId(0), 0x11A98B76u);
  EXPECT_EQ(TAVROIdToRegDevNo(0x11A98B76u), 0u);
}

TEST_F(Registry, NothingRegistered) {
  load();
  EXPECT_EQ(RegDevCount, 0u);
  EXPECT_EQ(TAVRORegDevNoToId(0), ID_NONE);
  // This is the capacity of the tables, not the number of modules found, which is 0 here.
  EXPECT_EQ(TAVROGetMaxDevices(), 512u);
  winsim::clear_log();
  // Slot 0 can be closed with nothing registered: the accepted range does not depend on
  // RegDevCount.
  EXPECT_EQ(TAVROCloseWr(0), 1);
  EXPECT_EQ(TAVROCloseRd(0), 1);
  EXPECT_TRUE(call_names().empty());
}

// What a scan takes into the rows: every interface it can hold, in order;
// one it cannot hold is passed over; it ends with the list, at 512 rows, or
// when no copy of a path can be had.
struct ScanCase {
  const char* name;
  int modules;
  int long_at;        // module whose path has long_len characters (-1: none)
  size_t long_len;
  const char* fail_fn;  // platform call to fail (null: none)
  // Counts the calls of fail_fn alone. The detail function is called twice per interface, so
  // module k has calls 2k+1 (size query) and 2k+2 (detail).
  int fail_nth;
  int fail_alloc_nth;   // heap allocation to refuse (0: none)
  std::vector<int> rows;  // the module in each row (empty and `upto` 0: none)
  int upto = 0;           // or modules 0..upto-1
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class ScanTakes : public Lib, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ScanTakes, EveryInterfaceItCanHold) {
  const ScanCase& c = GetParam();
  // Interfaces and failures must be in place before load(), because the scan under test runs
  // inside it.
  for (int k = 0; k < c.modules; ++k)
    winsim::add_interface(winsim::module_path(k, k == c.long_at ? c.long_len : 0));
  // The call numbers count from attach; per member: enumerate, size query, detail.
  if (c.fail_fn) winsim::fail_call(c.fail_fn, c.fail_nth, ERROR_GEN_FAILURE);
  if (c.fail_alloc_nth) winsim::fail_alloc(c.fail_alloc_nth);
  load();
  std::vector<int> rows = c.rows;
  for (int k = 0; k < c.upto; ++k) rows.push_back(k);
  const uint32_t n = static_cast<uint32_t>(rows.size());
  EXPECT_EQ(RegDevCount, n);
  // An interface passed over, or a copy refused, must leave no allocation behind.
  EXPECT_EQ(winsim::live_allocations(), n);
  // r is the row and rows[r] the module, so a skipped interface leaves no gap: with {0, 2}, row 1
  // holds module 2.
  for (uint32_t r = 0; r < n; ++r) EXPECT_EQ(RegistryTable[r].path, winsim::interface_path(rows[r])) << r;
  for (uint32_t r = n; r < MAX_DEVICES; ++r) EXPECT_EQ(RegistryTable[r].path, nullptr) << r;
  EXPECT_EQ(winsim::open_sets(), 0);
}

// Detail calls 3 and 4 both belong to module 1, so either failure drops that module and the scan
// goes on to give {0, 2}. The third enumeration is module 2's and ends the scan with {0, 1}. A
// refused second allocation also ends it, leaving {0} although module 2 could still be listed. A
// path of 259 characters fills 260 bytes with its NUL; one character more is passed over.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanTakes,
    ::testing::Values(
        ScanCase{"EndOfList", 3, -1, 0, nullptr, 0, 0, {0, 1, 2}},
        ScanCase{"Path259Accepted", 3, 1, 259, nullptr, 0, 0, {0, 1, 2}},
        ScanCase{"Path260PassedOver", 3, 1, 260, nullptr, 0, 0, {0, 2}},
        ScanCase{"PathFarTooLong", 3, 0, 5000, nullptr, 0, 0, {1, 2}},
        ScanCase{"DetailCallFails", 3, -1, 0, "SetupDiGetDeviceInterfaceDetailA", 4, 0, {0, 2}},
        ScanCase{"SizeQueryReportsNothing", 3, -1, 0, "SetupDiGetDeviceInterfaceDetailA", 3, 0, {0, 2}},
        ScanCase{"EnumerationFails", 3, -1, 0, "SetupDiEnumDeviceInterfaces", 3, 0, {0, 1}},
        ScanCase{"AllocationFails", 3, -1, 0, nullptr, 0, 2, {0}},
        ScanCase{"NoDeviceInformationSet", 3, -1, 0, "SetupDiGetClassDevsA", 1, 0, {}},
        ScanCase{"At512Rows", 600, -1, 0, nullptr, 0, 0, {}, 512}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Registry, FailedAllocationLeavesTheRowAsItWas) {
  winsim::add_modules(3);
  load();
  // Kept as a pointer: the later comparison is of addresses, so row 1 must hold the very same
  // copy, not an equal new one.
  const char* old_path = RegistryTable[1].path;
  const uint32_t old_id = RegistryTable[1].id;
  // The order becomes 2, 0, 1, so row 0 takes module 2 and row 1 would take module 0.
  winsim::move_interface(2, 0);  // a rescan would put other paths in rows 0 and 1
  winsim::fail_alloc(2);         // the copy for row 1
  // The count covers the rows this scan filled, although rows 1 and 2 still hold paths from load.
  EXPECT_EQ(TAVROGetRegDevCount(), 1u);
  EXPECT_EQ(RegistryTable[0].path, winsim::module_path(2));
  EXPECT_EQ(RegistryTable[1].path, old_path);
  EXPECT_EQ(RegistryTable[1].id, old_id);
  // The new copy in row 0 and the old ones in rows 1 and 2.
  EXPECT_EQ(winsim::live_allocations(), 3u) << "the replaced copy of row 0 must be released";
}

TEST_F(Registry, NoSetOnRescanKeepsTheRowsAndZeroesTheCount) {
  winsim::add_modules(2);
  load();
  const uint32_t id1 = TAVRORegDevNoToId(1);
  winsim::fail_call("SetupDiGetClassDevsA", 1, ERROR_GEN_FAILURE);
  EXPECT_EQ(TAVROGetRegDevCount(), 0u);
  EXPECT_EQ(RegDevCount, 0u);
  // The lookup by number stops at the count, now 0, while the lookup by id below still searches
  // the kept rows.
  EXPECT_EQ(TAVRORegDevNoToId(1), ID_NONE);
  EXPECT_EQ(TAVROIdToRegDevNo(id1), 1u);
}

TEST_F(Registry, ShorterRescanLeavesHigherRowsFindableByIdOnly) {
  winsim::add_modules(3);
  load();
  const uint32_t id2 = TAVRORegDevNoToId(2);
  ASSERT_NE(id2, ID_NONE);
  winsim::set_in_profile(2, false);
  // The new interface has index 3 but the path of module 7, hence set_in_profile(3) beside
  // module_path(7).
  winsim::add_modules(1, 7);  // and a new one, registered after load
  winsim::set_in_profile(3, false);
  // Interfaces 0 and 1 remain in the profile. Row 2 is not rewritten and keeps the path and id of
  // module 2.
  EXPECT_EQ(TAVROGetRegDevCount(), 2u);
  EXPECT_EQ(TAVRORegDevNoToId(2), ID_NONE);
  EXPECT_EQ(TAVROIdToRegDevNo(id2), 2u);
  EXPECT_EQ(winsim::live_allocations(), 3u);

  // A module registered after load is unknown until the next scan.
  winsim::set_in_profile(3, true);
  const uint32_t id7 = crc_of(winsim::module_path(7));
  EXPECT_EQ(TAVROIdToRegDevNo(id7), DEVNO_NONE);
  // Interfaces 0, 1 and 3 are now listed, so module 7 replaces module 2 in row 2.
  EXPECT_EQ(TAVROGetRegDevCount(), 3u);
  EXPECT_EQ(TAVROIdToRegDevNo(id7), 2u);
}

TEST_F(Registry, LookupsByIdAndRegistryNumber) {
  winsim::add_modules(2);
  winsim::add_interface(winsim::module_path(0));  // same path twice: same id
  load();
  const uint32_t id0 = TAVRORegDevNoToId(0);
  EXPECT_EQ(TAVRORegDevNoToId(2), id0);
  winsim::clear_log();
  EXPECT_EQ(TAVROIdToRegDevNo(id0), 0u) << "the lower registry number wins";
  EXPECT_EQ(TAVROIdToRegDevNo(TAVRORegDevNoToId(1)), 1u);
  EXPECT_EQ(TAVROIdToRegDevNo(0), DEVNO_NONE) << "rows above the count hold id 0; 0 still matches nothing";
  EXPECT_EQ(TAVROIdToRegDevNo(0xDEADBEEF), DEVNO_NONE);
  // The first number past the count, the last row, the first number outside the table and the
  // largest value.
  for (uint32_t r : {3u, 511u, 512u, 0xFFFFFFFFu}) EXPECT_EQ(TAVRORegDevNoToId(r), ID_NONE) << r;
  EXPECT_TRUE(call_names().empty()) << "registry lookups touch no platform function";
}

using Close = Lib;

TEST_F(Close, ClosedSlotReturnsOneAndCallsNothing) {
  load();
  winsim::clear_log();
  EXPECT_EQ(TAVROCloseWr(5), 1);
  // 511 is the last valid slot; the next test starts at 512.
  EXPECT_EQ(TAVROCloseRd(511), 1);
  EXPECT_TRUE(call_names().empty());
}

TEST_F(Close, OutOfRangeReturnsZeroAndTouchesNothing) {
  load();
  winsim::clear_log();
  for (uint32_t d : {512u, 513u, 0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(TAVROCloseWr(d), 0) << d;
    EXPECT_EQ(TAVROCloseRd(d), 0) << d;
  }
  EXPECT_TRUE(call_names().empty());
}

TEST_F(Close, CancelsThenClosesAndKeepsTheHandleWhenCloseFails) {
  winsim::add_modules(1);
  load();
  // Opened directly and planted in slot 4, so the close has a real platform handle to work on
  // without the library opening a channel.
  HANDLE h = raw_open(0, winsim::kWritePipe);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ChannelTable[4].hWrite = h;
  winsim::clear_log();
  winsim::fail_call("CloseHandle", 1, ERROR_INVALID_HANDLE);  // the platform refuses the first close
  EXPECT_EQ(TAVROCloseWr(4), 0);
  // The slot must keep the handle after a refused close; otherwise the next call would find it
  // closed and the file would stay open.
  EXPECT_EQ(ChannelTable[4].hWrite, h);
  EXPECT_EQ(TAVROCloseWr(4), 1);
  EXPECT_EQ(ChannelTable[4].hWrite, INVALID_HANDLE_VALUE);
  EXPECT_EQ(TAVROCloseWr(4), 1);
  const std::string hn = winsim::handle_name(h);
  // Two cancel and close pairs for three calls: the third finds the slot closed and reaches no
  // platform function.
  std::vector<std::string> expected = {"CancelIo " + hn, "CloseHandle " + hn, "CancelIo " + hn, "CloseHandle " + hn};
  std::vector<std::string> seen;
  for (const auto& c : winsim::calls()) seen.push_back(c.fn + " " + c.arg);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(winsim::open_files(), 0);
}

TEST_F(Close, UnloadClosesWriteBeforeReadDeviceZeroFirstAndFreesPaths) {
  winsim::add_modules(2);
  load();
  HANDLE w0 = raw_open(0, winsim::kWritePipe), r0 = raw_open(0, winsim::kReadPipe);
  HANDLE w1 = raw_open(1, winsim::kWritePipe), r1 = raw_open(1, winsim::kReadPipe);
  ChannelTable[0] = {w0, r0};
  ChannelTable[300].hRead = r1;  // a slot far from the registry rows
  ChannelTable[301].hWrite = w1;
  winsim::clear_log();
  unload();
  // Picks out the closes, so other calls logged during unload do not affect the comparison.
  std::vector<std::string> closed;
  for (const auto& c : winsim::calls())
    if (c.fn == "CloseHandle") closed.push_back(c.arg);
  // Slots go in ascending order, with write before read inside a slot. That is why the read handle
  // of slot 300 precedes the write handle of slot 301.
  EXPECT_EQ(closed, (std::vector<std::string>{winsim::handle_name(w0), winsim::handle_name(r0), winsim::handle_name(r1),
                                              winsim::handle_name(w1)}));
  for (const RegistryRow& row : RegistryTable) EXPECT_EQ(row.path, nullptr);
  EXPECT_EQ(winsim::live_allocations(), 0u);
}

}  // namespace
