// The export table of the real DLL as a Windows application sees it: every
// name under its ordinal, the same entry point both ways.
#include <windows.h>

#include <gtest/gtest.h>

#include "tavro_dll.h"

namespace {

struct Export {
  const char* name;
  WORD ordinal;
};

const Export kExports[] = {
    {"TAVROCloseRd", 1},        {"TAVROCloseWr", 2},      {"TAVROGetMaxDevices", 8},
    {"TAVROGetRegDevCount", 9}, {"TAVROIdToRegDevNo", 11}, {"TAVRORegDevNoToId", 18},
    {"TAVRODevNoToId", 5},      {"TAVRODevNoToRegDevNo", 6}, {"TAVROGetDeviceCount", 7},
    {"TAVROIdToDevNo", 10},     {"TAVRORegDevNoToDevNo", 17},
    {"TAVROOpenByIdRd", 12},    {"TAVROOpenByIdWr", 13},   {"TAVROOpenRd", 14},
    {"TAVROOpenWr", 15},
    {"TAVRORead", 16},          {"TAVROWrite", 19},        {"TAVROWriteByte", 20},
};

// An export as a pointer of its declared type.
template <class F>
F proc(HMODULE dll, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

class Exports : public ::testing::Test {
 protected:
  void SetUp() override {
    dll_ = LoadLibraryA("tavro_dll.dll");
    ASSERT_NE(dll_, nullptr) << "error " << GetLastError();
  }
  void TearDown() override {
    if (dll_) {
      EXPECT_TRUE(FreeLibrary(dll_));
    }
  }
  HMODULE dll_ = nullptr;
};

TEST_F(Exports, EveryNameStandsUnderItsOrdinal) {
  for (const Export& e : kExports) {
    FARPROC by_name = GetProcAddress(dll_, e.name);
    FARPROC by_ordinal = GetProcAddress(dll_, MAKEINTRESOURCEA(e.ordinal));
    EXPECT_NE(by_name, nullptr) << e.name;
    EXPECT_EQ(by_name, by_ordinal) << e.name << " @" << e.ordinal;
  }
}

TEST_F(Exports, NamesAreUndecorated) {
  EXPECT_EQ(GetProcAddress(dll_, "TAVROGetMaxDevices@0"), nullptr);
  EXPECT_EQ(GetProcAddress(dll_, "_TAVROGetMaxDevices@0"), nullptr);
}

TEST_F(Exports, MaxDevicesThroughTheExport) {
  auto get_max = proc<uint32_t(TAVRO_CALL*)(void)>(dll_, "TAVROGetMaxDevices");
  ASSERT_NE(get_max, nullptr);
  EXPECT_EQ(get_max(), 512u);
}

TEST_F(Exports, CloseOutOfRangeAndClosedSlots) {
  auto close_wr = proc<int(TAVRO_CALL*)(uint32_t)>(dll_, "TAVROCloseWr");
  auto close_rd = proc<int(TAVRO_CALL*)(uint32_t)>(dll_, "TAVROCloseRd");
  ASSERT_NE(close_wr, nullptr);
  ASSERT_NE(close_rd, nullptr);
  EXPECT_EQ(close_wr(0), 1);
  EXPECT_EQ(close_rd(511), 1);
  EXPECT_EQ(close_wr(512), 0);
  EXPECT_EQ(close_rd(0xFFFFFFFFu), 0);
}

TEST_F(Exports, NoModulesRegisteredInAFreshPrefix) {
  auto reg_count = proc<uint32_t(TAVRO_CALL*)(void)>(dll_, "TAVROGetRegDevCount");
  auto id_to_reg = proc<uint32_t(TAVRO_CALL*)(uint32_t)>(dll_, "TAVROIdToRegDevNo");
  ASSERT_NE(reg_count, nullptr);
  ASSERT_NE(id_to_reg, nullptr);
  EXPECT_EQ(reg_count(), 0u);
  EXPECT_EQ(id_to_reg(0), 513u);
}

}  // namespace
