// A program linked against the import library, as applications use the DLL:
// its references to the decorated stdcall names must reach the plain exports,
// GetByteFromWord (a second name in the .def) included.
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

}  // namespace
