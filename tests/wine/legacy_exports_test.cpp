// The export table of the legacy tavro.dll as an application sees it.
#include <windows.h>

#include <gtest/gtest.h>

#include "tavro.h"

namespace {

// One row of the table below: an exported name and the ordinal it must have, which matters because
// a program can import by ordinal alone.
struct Export {
  const char* name;
  WORD ordinal;
};

// Ordinals run from 1 to 12 without a gap. The check that higher ordinals are empty starts at 13,
// so a new row here has to move that bound too.
const Export kExports[] = {
    {"TAVROGetDeviceCount", 1}, {"TAVRORead", 2},          {"TAVROWrite", 3},        {"TAVROWriteByte", 4},
    {"TAVROOpenWr", 5},         {"TAVROOpenRd", 6},        {"TAVROCloseWr", 7},      {"TAVROCloseRd", 8},
    {"TAVRODecodeTouch", 9},    {"TAVROColorFromRGB", 10}, {"GetByteFromDword", 11}, {"GetByteFromWord", 12},
};

// The cast goes through void* because compilers may warn about a direct cast between unlike
// function pointer types. A name the DLL lacks comes back as null.
template <class F>
F proc(HMODULE dll, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}
// The signature comes from the header's declaration. decltype does not evaluate its operand, so
// this adds no link-time reference to the function.
#define EXPORT_OF(dll, fn) proc<decltype(&fn)>(dll, #fn)

class LegacyExports : public ::testing::Test {
 protected:
  void SetUp() override {
    dll_ = LoadLibraryA("tavro.dll");
    ASSERT_NE(dll_, nullptr) << "error " << GetLastError();
  }
  void TearDown() override {
    // gtest runs TearDown even when the ASSERT in SetUp failed, and then there is nothing to free.
    if (dll_) {
      EXPECT_TRUE(FreeLibrary(dll_));
    }
  }
  HMODULE dll_ = nullptr;
};

TEST_F(LegacyExports, EveryNameStandsUnderItsOrdinal) {
  for (const Export& e : kExports) {
    FARPROC by_name = GetProcAddress(dll_, e.name);
    EXPECT_NE(by_name, nullptr) << e.name;
    // MAKEINTRESOURCEA passes the ordinal in place of a name pointer. Two failed lookups would
    // compare equal, hence the null check before this.
    EXPECT_EQ(by_name, GetProcAddress(dll_, MAKEINTRESOURCEA(e.ordinal))) << e.name << " @" << e.ordinal;
  }
  // Nothing of the registry edition, under any ordinal it uses either.
  for (const char* name :
       {"TAVROGetMaxDevices",   "TAVROGetRegDevCount", "TAVRORegDevNoToId",    "TAVROIdToRegDevNo", "TAVRODevNoToId",
        "TAVRODevNoToRegDevNo", "TAVROIdToDevNo",      "TAVRORegDevNoToDevNo", "TAVROOpenByIdWr",   "TAVROOpenByIdRd",
        "TAVROGetDeviceList",   "TAVROOpenModule",     "TAVROWriteModule",     "TAVROReadModule",   "TAVROCancelModule",
        "TAVROCloseModule",     "TAVROModuleDevNo",    "TAVROGetPath",         "TAVROErrorKind",    "TAVROGetErrorText",
        "TAVROGetVersion",      "TAVRODecodeTouches",  "TAVROWaitForChange"})
    EXPECT_EQ(GetProcAddress(dll_, name), nullptr) << name;
  for (WORD ordinal = 13; ordinal <= 40; ++ordinal)
    EXPECT_EQ(GetProcAddress(dll_, MAKEINTRESOURCEA(ordinal)), nullptr) << "@" << ordinal;
}

TEST_F(LegacyExports, ByteFromWordIsAFunctionOfItsOwn) {
  FARPROC dword = GetProcAddress(dll_, "GetByteFromDword");
  FARPROC word = GetProcAddress(dll_, "GetByteFromWord");
  ASSERT_NE(dword, nullptr);
  ASSERT_NE(word, nullptr);
  // The address has to be compared, since a shared function would give the same bytes for 0x07E0.
  EXPECT_NE(dword, word);
  auto from_word = EXPORT_OF(dll_, GetByteFromWord);
  EXPECT_EQ(from_word(0x07E0, 0), 0xE0);
  EXPECT_EQ(from_word(0x07E0, 1), 0x07);
  EXPECT_EQ(from_word(0x07E0, 2), 0x00);
  EXPECT_EQ(EXPORT_OF(dll_, GetByteFromDword)(0x40000080u, 3), 0x40);
}

// The report holds x as 5 + 2 * 128 = 261 and y as 16 + 3 * 128 = 400.
TEST_F(LegacyExports, CallsThroughTheDll) {
  EXPECT_EQ(EXPORT_OF(dll_, TAVROColorFromRGB)(0, 255, 0), 0x07E0u);
  const uint8_t report[] = {0x81, 0x05, 0x02, 0x82, 0x10, 0x03};
  int32_t touched = -1, x = -1, y = -1;
  EXPECT_EQ(EXPORT_OF(dll_, TAVRODecodeTouch)(report, sizeof report, &touched, &x, &y), 1);
  EXPECT_EQ(x, 261);
  EXPECT_EQ(y, 400);
  // No modules in the test prefix: nothing counts, nothing opens, 127 and up refused.
  EXPECT_EQ(EXPORT_OF(dll_, TAVROGetDeviceCount)(), 0u);
  EXPECT_EQ(EXPORT_OF(dll_, TAVROOpenWr)(0), 0);
  // Closing a channel that was never opened succeeds; 126 is the highest number accepted.
  EXPECT_EQ(EXPORT_OF(dll_, TAVROCloseRd)(126), 1);
  EXPECT_EQ(EXPORT_OF(dll_, TAVROCloseRd)(127), 0);
  uint8_t buf[8];
  uint32_t n = 5;
  EXPECT_EQ(EXPORT_OF(dll_, TAVRORead)(0, buf, sizeof buf, &n, 0), 0);
  EXPECT_EQ(n, 5u);
}

}  // namespace
