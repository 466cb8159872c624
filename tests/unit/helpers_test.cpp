// The colour and byte helpers.
#include <gtest/gtest.h>

#include "helper_cases.h"
#include "tavro_dll.h"

namespace {

// Each value-parameterised suite here is an empty fixture that carries one table row; the rows
// come from helper_cases.h, and a separate loop covers each byte value of every colour component.
class ColorFromRGB : public ::testing::TestWithParam<helpers::ColorCase> {};

TEST_P(ColorFromRGB, PacksRGB565) {
  const helpers::ColorCase& c = GetParam();
  EXPECT_EQ(TAVROColorFromRGB(c.red, c.green, c.blue), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ColorFromRGB, ::testing::ValuesIn(helpers::kColorCases));

TEST(ColorFromRGBEachComponent, LandsInItsOwnBitsAndNowhereElse) {
  for (unsigned v = 0; v < 256; ++v) {
    const uint8_t b = static_cast<uint8_t>(v);
    // Red keeps its top 5 bits, green its top 6, blue its top 5. For v = 8 that is 0x0800, 0x0040
    // and 0x0001, and 0x0841 for all three together.
    const uint32_t red = (v >> 3) << 11, green = (v >> 2) << 5, blue = v >> 3;
    EXPECT_EQ(TAVROColorFromRGB(b, 0, 0), red) << v;
    EXPECT_EQ(TAVROColorFromRGB(0, b, 0), green) << v;
    EXPECT_EQ(TAVROColorFromRGB(0, 0, b), blue) << v;
    EXPECT_EQ(TAVROColorFromRGB(b, b, b), red | green | blue) << v;
  }
}

class ByteFromDword : public ::testing::TestWithParam<helpers::ByteCase> {};

TEST_P(ByteFromDword, TakesTheByteAtIndex) {
  const helpers::ByteCase& c = GetParam();
  EXPECT_EQ(GetByteFromDword(c.value, c.index), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ByteFromDword, ::testing::ValuesIn(helpers::kDwordCases));

class ByteFromWord : public ::testing::TestWithParam<helpers::ByteCase> {};

TEST_P(ByteFromWord, TakesTheByteAtIndex) {
  const helpers::ByteCase& c = GetParam();
  // ByteCase holds 32 bits for both tables; the word values fit in 16, so the cast loses nothing.
  EXPECT_EQ(GetByteFromWord(static_cast<uint16_t>(c.value), c.index), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ByteFromWord, ::testing::ValuesIn(helpers::kWordCases));

}  // namespace
