// A program linked against the import library, as applications use the DLL:
// its references to the decorated stdcall names must reach the plain exports,
// GetByteFromWord (a second name in the .def) included.
#include <windows.h>

#include <gtest/gtest.h>

#include "tavro_dll.h"

namespace {

TEST(ImportLibrary, ReachesTheBytesHelpersUnderBothNames) {
  EXPECT_EQ(GetByteFromDword(0x40000080u, 3), 0x40);
  EXPECT_EQ(GetByteFromWord(0x07E0, 0), 0xE0);
  EXPECT_EQ(GetByteFromWord(0x07E0, 1), 0x07);
  // Both names are one function of a 32-bit value, so indexes 2 and 3 read
  // the upper half of the argument, which a 64-bit caller passing 16 bits
  // may leave undefined (clang's code does); indexes beyond 3 give 0 from
  // any caller.
  EXPECT_EQ(GetByteFromWord(0x07E0, 4), 0);
  EXPECT_EQ(GetByteFromWord(0x07E0, -1), 0);
}

TEST(ImportLibrary, ReachesTheDecoderAndTheColour) {
  const uint8_t report[] = {0x82, 0x10, 0x03, 0x81, 0x05, 0x02};
  int32_t touched = 0, x = 0, y = 0;
  EXPECT_EQ(TAVRODecodeTouch(report, sizeof report, &touched, &x, &y), 1);
  EXPECT_EQ(touched, 1);
  EXPECT_EQ(x, 261);
  EXPECT_EQ(y, 400);
  EXPECT_EQ(TAVROColorFromRGB(0, 255, 0), 0x07E0u);
}

// The exports of 1.2 through the import library: each decorated reference
// (x86: the .def's @N, which must match the header's arguments) reaches its
// function.
TEST(ImportLibrary, ReachesTheModuleHandleExports) {
  EXPECT_EQ(TAVROGetVersion(), static_cast<uint32_t>(TAVRO_VERSION_NUMBER));
  EXPECT_EQ(TAVROErrorKind(ERROR_PIPE_BUSY), TAVRO_ERROR_IN_USE);
  char text[96];
  EXPECT_GT(TAVROGetErrorText(ERROR_NOT_FOUND, text, sizeof text), 0u);
  EXPECT_EQ(TAVROGetPath(0, text, sizeof text), 0u);
  TAVRO_MODULE module = reinterpret_cast<TAVRO_MODULE>(uintptr_t{1});
  EXPECT_EQ(TAVROOpenModule(0, &module), 0);
  EXPECT_EQ(module, nullptr);
  uint8_t buf[4] = {0x83};
  uint32_t n = 7;
  EXPECT_EQ(TAVROWriteModule(nullptr, buf, 1, &n, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(TAVROReadModule(nullptr, buf, 1, &n, 0), 0);
  EXPECT_EQ(TAVROCancelModule(nullptr), 0);
  EXPECT_EQ(TAVROCloseModule(nullptr), 0);
  EXPECT_EQ(TAVROModuleDevNo(nullptr), DEVNO_NONE);
  TAVRO_TOUCH_STREAM stream = TAVRO_TOUCH_STREAM_INIT;
  TAVRO_TOUCH ev[2];
  uint32_t used = 0;
  EXPECT_EQ(TAVRODecodeTouches(&stream, buf, 1, ev, 2, &used), 1u);
  EXPECT_EQ(ev[0].touched, 0);
  EXPECT_EQ(used, 1u);
  // No modules in this prefix: an empty list is the list, and a list of one
  // differs from it.
  EXPECT_EQ(TAVROWaitForChange(nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  const uint32_t one = 0x12345678;
  EXPECT_EQ(TAVROWaitForChange(&one, 1, nullptr, 0), 1);
  EXPECT_EQ(TAVROWaitForChange(nullptr, 1, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
