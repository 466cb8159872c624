// Numbering of attached modules: the refresh (TAVROGetDeviceCount) and the
// translations between device numbers, registry numbers and ids.
#include <functional>
#include <string.h>

#include "fixture.h"
#include "tables.h"

namespace {

using Numbering = Lib;

std::vector<uint32_t> map_head(uint32_t n) { return std::vector<uint32_t>(DevNoMap, DevNoMap + n); }

void expect_rest_empty(uint32_t from) {
  for (uint32_t d = from; d < MAX_DEVICES; ++d) EXPECT_EQ(DevNoMap[d], DEVNO_NONE) << d;
}

TEST_F(Numbering, NoModuleAttached) {
  winsim::add_modules(2);
  winsim::set_present(0, false);
  winsim::set_present(1, false);
  load();
  winsim::clear_log();
  EXPECT_EQ(TAVROGetDeviceCount(), 0u);
  expect_rest_empty(0);
  ASSERT_FALSE(winsim::calls().empty());
  EXPECT_EQ(winsim::calls().front().arg, "0x1a");  // DIGCF_DEVICEINTERFACE | DIGCF_PROFILE | DIGCF_PRESENT
  EXPECT_EQ(winsim::open_sets(), 0);
}

TEST_F(Numbering, DeviceNumbersFollowThePresentOrder) {
  winsim::add_modules(4);  // registry rows 0..3 = modules 0..3
  load();
  const uint32_t id[4] = {TAVRORegDevNoToId(0), TAVRORegDevNoToId(1), TAVRORegDevNoToId(2), TAVRORegDevNoToId(3)};
  winsim::set_present(1, false);
  winsim::move_interface(3, 0);  // the platform now lists 3, 0, 2 as present

  EXPECT_EQ(TAVROGetDeviceCount(), 3u);
  EXPECT_EQ(map_head(3), (std::vector<uint32_t>{3, 0, 2}));
  expect_rest_empty(3);

  EXPECT_EQ(TAVRODevNoToRegDevNo(0), 3u);
  EXPECT_EQ(TAVRODevNoToId(0), id[3]);
  EXPECT_EQ(TAVRODevNoToId(2), id[2]);
  EXPECT_EQ(TAVROIdToDevNo(id[2]), 2u);
  EXPECT_EQ(TAVROIdToDevNo(id[3]), 0u);
  EXPECT_EQ(TAVRORegDevNoToDevNo(0), 1u);
  EXPECT_EQ(TAVRORegDevNoToDevNo(3), 0u);
  // Beyond the count.
  EXPECT_EQ(TAVRODevNoToRegDevNo(3), DEVNO_NONE);
  EXPECT_EQ(TAVRODevNoToId(3), ID_NONE);
  EXPECT_EQ(TAVRODevNoToId(511), ID_NONE);
  // Registered but unplugged: no device number, still a registry number.
  EXPECT_EQ(TAVROIdToDevNo(id[1]), DEVNO_NONE);
  EXPECT_EQ(TAVRORegDevNoToDevNo(1), DEVNO_NONE);
  EXPECT_EQ(TAVROIdToRegDevNo(id[1]), 1u);
  EXPECT_EQ(TAVROIdToDevNo(0xDEADBEEF), DEVNO_NONE);
}

// Guards the single snapshot: every call that refreshes asks the platform
// for one set of present interfaces, not one per device number.
TEST_F(Numbering, OneSetPerRefresh) {
  winsim::add_modules(5);
  load();
  const uint32_t id4 = TAVRORegDevNoToId(4);
  const std::vector<std::pair<const char*, std::function<void()>>> refreshing = {
      {"TAVROGetDeviceCount", [] { EXPECT_EQ(TAVROGetDeviceCount(), 5u); }},
      {"TAVRODevNoToId", [] { TAVRODevNoToId(0); }},
      {"TAVRODevNoToRegDevNo", [] { EXPECT_EQ(TAVRODevNoToRegDevNo(4), 4u); }},
      {"TAVROIdToDevNo", [id4] { EXPECT_EQ(TAVROIdToDevNo(id4), 4u); }},
      {"TAVRORegDevNoToDevNo", [] { EXPECT_EQ(TAVRORegDevNoToDevNo(2), 2u); }},
  };
  for (const auto& [name, call] : refreshing) {
    winsim::clear_log();
    call();
    EXPECT_EQ(winsim::call_count("SetupDiGetClassDevsA"), 1) << name;
    EXPECT_EQ(winsim::call_count("SetupDiDestroyDeviceInfoList"), 1) << name;
    EXPECT_EQ(winsim::call_count("SetupDiEnumDeviceInterfaces"), 6) << name << ": members 0..4 and the end";
    EXPECT_EQ(winsim::open_sets(), 0) << name;
  }
}

// A module that comes or goes while a refresh runs. Guards the single
// snapshot: with a set per device number the members shift under the loop.
struct ChurnCase {
  const char* name;
  int toggled;         // module plugged in or out after the first member was read
  bool present_after;
  std::vector<uint32_t> map;  // what the snapshot at the start of the refresh shows
};

void PrintTo(const ChurnCase& c, std::ostream* os) { *os << c.name; }

class RefreshUnderChurn : public Lib, public ::testing::WithParamInterface<ChurnCase> {};

TEST_P(RefreshUnderChurn, NumbersEachModuleOnce) {
  const ChurnCase& c = GetParam();
  winsim::add_modules(3);
  winsim::set_present(c.toggled, !c.present_after);
  load();
  winsim::on_call("SetupDiEnumDeviceInterfaces", 2, [&c] { winsim::set_present(c.toggled, c.present_after); });
  const uint32_t n = TAVROGetDeviceCount();
  EXPECT_EQ(map_head(n), c.map);
  expect_rest_empty(n);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefreshUnderChurn,
                         ::testing::Values(
                             // A set per number would give 0, 2: module 1 skipped.
                             ChurnCase{"FirstUnplugged", 0, false, {0, 1, 2}},
                             // A set per number would give 1, 1, 2: module 1 twice.
                             ChurnCase{"FirstPluggedIn", 0, true, {1, 2}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A refresh numbers every attached module it can hold, in the platform's
// order: one the registry does not know gets a new registry row, one it
// cannot hold is passed over and the numbering goes on after it.
struct HoldCase {
  const char* name;
  void (*before_load)();
  void (*after_load)();
  std::vector<uint32_t> rows;  // the registry row of each device number
  uint32_t registered;         // RegDevCount after the refresh
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class RefreshHolds : public Lib, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(RefreshHolds, EveryAttachedModuleItCanHold) {
  const HoldCase& c = GetParam();
  if (c.before_load) c.before_load();
  load();
  std::vector<uint32_t> ids_before(RegistryTable[0].id ? RegDevCount : 0);
  for (uint32_t r = 0; r < ids_before.size(); ++r) ids_before[r] = RegistryTable[r].id;
  if (c.after_load) c.after_load();
  const uint32_t n = TAVROGetDeviceCount();
  EXPECT_EQ(map_head(n), c.rows);
  expect_rest_empty(n);
  EXPECT_EQ(RegDevCount, c.registered);
  // Rows known before keep their modules; a new row's id is its path's.
  for (uint32_t r = 0; r < ids_before.size(); ++r) EXPECT_EQ(RegistryTable[r].id, ids_before[r]) << r;
  for (uint32_t r = static_cast<uint32_t>(ids_before.size()); r < RegDevCount; ++r)
    EXPECT_EQ(RegistryTable[r].id, path_id(RegistryTable[r].path, strlen(RegistryTable[r].path))) << r;
  EXPECT_EQ(winsim::open_sets(), 0);
  // A second refresh finds the new rows in the registry: none is added twice.
  TAVROGetDeviceCount();
  EXPECT_EQ(RegDevCount, c.registered);
}

void three_modules() { winsim::add_modules(3); }
void pre_installed(const char* path) { winsim::add_interface(std::string("\\\\?\\root#tavrosim#") + path); }
void replace_first_with(const char* path) {
  winsim::set_present(0, false);
  pre_installed(path);
}

std::vector<uint32_t> upto(uint32_t n) {
  std::vector<uint32_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefreshHolds,
    ::testing::Values(
        HoldCase{"EndOfList", three_modules, nullptr, {0, 1, 2}, 3},
        HoldCase{"NotInRegistry",
                 [] {
                   winsim::add_modules(1, 0);
                   winsim::add_modules(1, 2);
                 },
                 [] {
                   // installed after load, listed between the two registered ones
                   winsim::add_modules(1, 1);
                   winsim::move_interface(2, 1);
                 },
                 {0, 2, 1}, 3},
        HoldCase{"DetailTooLong",
                 [] {
                   winsim::add_modules(2);
                   winsim::add_interface(winsim::module_path(9, 260));  // ends the registry scan
                 },
                 [] { winsim::move_interface(2, 1); }, {0, 1}, 2},
        HoldCase{"DetailCallFails", three_modules,
                 // member 0: size query, detail; member 1: size query, detail
                 [] { winsim::fail_call("SetupDiGetDeviceInterfaceDetailA", 4, ERROR_GEN_FAILURE); }, {0, 2}, 3},
        HoldCase{"EnumerationFails", three_modules,
                 [] { winsim::fail_call("SetupDiEnumDeviceInterfaces", 3, ERROR_GEN_FAILURE); }, {0, 1}, 3},
        HoldCase{"NoSet", three_modules, [] { winsim::fail_call("SetupDiGetClassDevsA", 1, ERROR_GEN_FAILURE); }, {}, 3},
        HoldCase{"NoCopyOfANewPath", three_modules,
                 [] {
                   winsim::add_modules(1, 3);
                   winsim::move_interface(3, 0);
                   winsim::fail_alloc(1, true);
                 },
                 {0, 1, 2}, 3},
        HoldCase{"RegistryFull", [] { winsim::add_modules(512); },
                 [] {
                   winsim::add_modules(1, 512);
                   winsim::move_interface(512, 0);
                 },
                 upto(512), 512},
        // Paths match exactly or not at all: each of these is a new module.
        HoldCase{"PathDiffersInCase", [] { pre_installed("abc"); }, [] { replace_first_with("ABC"); }, {1}, 2},
        HoldCase{"PathIsAPrefixOfARegisteredOne", [] { pre_installed("abcd"); }, [] { replace_first_with("abc"); },
                 {1}, 2},
        HoldCase{"PathExtendsARegisteredOne", [] { pre_installed("abc"); }, [] { replace_first_with("abcd"); }, {1},
                 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Numbering, ModuleInstalledAfterLoadIsNumberedAtOnce) {
  winsim::add_modules(1, 0);
  load();
  winsim::add_modules(2, 1);
  winsim::move_interface(2, 1);  // present: 0, new 2, new 1
  EXPECT_EQ(TAVROGetDeviceCount(), 3u);
  const uint32_t id2 = path_id(winsim::module_path(2).c_str(), winsim::module_path(2).size());
  EXPECT_EQ(TAVRODevNoToId(1), id2);
  EXPECT_EQ(TAVROIdToRegDevNo(id2), 1u);
  EXPECT_EQ(TAVROOpenByIdWr(id2), 1);
  // A rescan puts the rows in the platform's order; the numbers keep their modules.
  EXPECT_EQ(TAVROGetRegDevCount(), 3u);
  EXPECT_EQ(TAVRODevNoToId(1), id2);
  EXPECT_EQ(TAVROIdToRegDevNo(id2), 1u);
}

TEST_F(Numbering, EveryRefreshRewritesTheWholeMap) {
  winsim::add_modules(3);
  load();
  EXPECT_EQ(TAVROGetDeviceCount(), 3u);
  DevNoMap[400] = 7;  // whatever an entry holds, a refresh decides it anew
  winsim::set_present(1, false);
  winsim::set_present(2, false);
  EXPECT_EQ(TAVROGetDeviceCount(), 1u);
  expect_rest_empty(1);
}

TEST_F(Numbering, NeverMoreThan512Numbers) {
  winsim::add_modules(600);  // the registry holds the first 512
  load();
  winsim::clear_log();
  EXPECT_EQ(TAVROGetDeviceCount(), 512u);
  for (uint32_t d = 0; d < MAX_DEVICES; ++d) ASSERT_EQ(DevNoMap[d], d);
  for (const auto& c : winsim::calls()) {
    if (c.fn == "SetupDiEnumDeviceInterfaces") {
      EXPECT_NE(c.arg, "512") << "member 512 has no device number";
    }
  }
}

// The stored id only narrows the search; the path decides.
TEST_F(Numbering, RowsMatchByPathNotByIdAlone) {
  // Two different paths with the same id.
  winsim::add_interface("\\\\?\\root#tavrosim#fswd4dyg3i", /*present=*/false);
  winsim::add_interface("\\\\?\\root#tavrosim#yc3ktahsjd");
  load();
  ASSERT_EQ(TAVRORegDevNoToId(0), TAVRORegDevNoToId(1));
  EXPECT_EQ(TAVROGetDeviceCount(), 1u);
  EXPECT_EQ(DevNoMap[0], 1u);
}

TEST_F(Numbering, SamePathTwiceMapsToTheFirstRow) {
  winsim::add_modules(1);
  winsim::add_interface(winsim::module_path(0));
  load();
  EXPECT_EQ(TAVROGetDeviceCount(), 2u);
  EXPECT_EQ(map_head(2), (std::vector<uint32_t>{0, 0}));
}

TEST_F(Numbering, TranslationsThatNeedNoRefreshCallNothing) {
  winsim::add_modules(2);
  load();
  winsim::clear_log();
  for (uint32_t d : {512u, 513u, 0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(TAVRODevNoToId(d), ID_NONE) << d;
    EXPECT_EQ(TAVRODevNoToRegDevNo(d), DEVNO_NONE) << d;
  }
  EXPECT_EQ(TAVROIdToDevNo(ID_NONE), DEVNO_NONE);
  EXPECT_EQ(TAVRORegDevNoToDevNo(2), DEVNO_NONE) << "registry count";
  EXPECT_EQ(TAVRORegDevNoToDevNo(511), DEVNO_NONE);
  EXPECT_EQ(TAVRORegDevNoToDevNo(0xFFFFFFFFu), DEVNO_NONE);
  EXPECT_TRUE(winsim::call_names().empty());
}

// Each translation that involves a device number sees the modules attached
// at the time of the call, without the host counting first.
TEST_F(Numbering, TranslationsRefreshFirst) {
  winsim::add_modules(2);
  load();
  const uint32_t id1 = TAVRORegDevNoToId(1);
  EXPECT_EQ(TAVROGetDeviceCount(), 2u);
  winsim::set_present(0, false);  // module 1 is device 0 from now on
  EXPECT_EQ(TAVRODevNoToId(0), id1);
  EXPECT_EQ(TAVRODevNoToId(1), ID_NONE);
  winsim::set_present(0, true);
  EXPECT_EQ(TAVRODevNoToRegDevNo(0), 0u);
  winsim::set_present(0, false);
  EXPECT_EQ(TAVRODevNoToRegDevNo(0), 1u);
  winsim::set_present(0, true);
  EXPECT_EQ(TAVROIdToDevNo(id1), 1u);
  winsim::set_present(0, false);
  EXPECT_EQ(TAVROIdToDevNo(id1), 0u);
  winsim::set_present(0, true);
  EXPECT_EQ(TAVRORegDevNoToDevNo(1), 1u);
  winsim::set_present(0, false);
  EXPECT_EQ(TAVRORegDevNoToDevNo(1), 0u);
}

TEST_F(Numbering, IdOfARowLeftByALongerScanHasNoDeviceNumber) {
  winsim::add_modules(3);
  load();
  const uint32_t id2 = TAVRORegDevNoToId(2);
  winsim::move_interface(2, 0);
  winsim::set_in_profile(0, false);  // the rescan lists two; row 2 keeps its old id
  EXPECT_EQ(TAVROGetRegDevCount(), 2u);
  EXPECT_EQ(TAVROIdToRegDevNo(id2), 2u);
  EXPECT_EQ(TAVROIdToDevNo(id2), DEVNO_NONE);
}

TEST_F(Numbering, RefreshLeavesOpenChannelsInTheirSlots) {
  winsim::add_modules(2);
  load();
  HANDLE w = raw_open(0, winsim::kWritePipe);
  ChannelTable[0].hWrite = w;
  winsim::set_present(0, false);  // device number 0 is module 1 now
  EXPECT_EQ(TAVROGetDeviceCount(), 1u);
  EXPECT_EQ(ChannelTable[0].hWrite, w);
  EXPECT_EQ(ChannelTable[1].hWrite, INVALID_HANDLE_VALUE);
}

}  // namespace

namespace {

// The whole list from one refresh: ids and registry numbers in device-number
// order, only the entries that both the count and the capacity allow.
TEST_F(Numbering, DeviceListIsOneRefresh) {
  winsim::add_modules(4);
  load();
  winsim::set_present(1, false);
  winsim::move_interface(3, 0);  // present: 3, 0, 2
  const uint32_t id[4] = {TAVRORegDevNoToId(0), TAVRORegDevNoToId(1), TAVRORegDevNoToId(2), TAVRORegDevNoToId(3)};
  constexpr uint32_t kSentinel = 0xA5A5A5A5u;

  struct Case {
    uint32_t capacity;
    bool ids, regs;
    uint32_t written;
  };
  for (const Case& c : {Case{8, true, true, 3}, Case{3, true, true, 3}, Case{2, true, true, 2}, Case{0, true, true, 0},
                        Case{8, false, true, 3}, Case{8, true, false, 3}, Case{8, false, false, 0}}) {
    std::vector<uint32_t> ids(8, kSentinel), regs(8, kSentinel);
    winsim::clear_log();
    EXPECT_EQ(TAVROGetDeviceList(c.ids ? ids.data() : nullptr, c.regs ? regs.data() : nullptr, c.capacity), 3u);
    EXPECT_EQ(winsim::call_count("SetupDiGetClassDevsA"), 1) << c.capacity;
    const uint32_t want_regs[3] = {3, 0, 2};
    for (uint32_t d = 0; d < 8; ++d) {
      const bool due = d < c.written;
      EXPECT_EQ(ids[d], due && c.ids ? id[want_regs[d]] : kSentinel) << "capacity " << c.capacity << " d " << d;
      EXPECT_EQ(regs[d], due && c.regs ? want_regs[d] : kSentinel) << "capacity " << c.capacity << " d " << d;
    }
  }
  for (int i = 0; i < 4; ++i) winsim::set_present(i, false);
  uint32_t one = kSentinel;
  EXPECT_EQ(TAVROGetDeviceList(&one, &one, 1), 0u);
  EXPECT_EQ(one, kSentinel);
}

}  // namespace
