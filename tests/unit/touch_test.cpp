// The touch report decoder: the cases of the report format, the integers it
// must leave alone, and random streams against a byte-at-a-time model.
#include <gtest/gtest.h>

#include <string>

#include "tavro_dll.h"
#include "touch_model.h"

namespace {

using touch::kNotWritten;
using touch::Outcome;

// The bytes sit in a buffer of exactly their size, so the sanitized build
// catches a read past the end.
Outcome decode(const std::vector<uint8_t>& bytes) {
  Outcome out;
  std::vector<uint8_t> exact(bytes);
  out.result = TAVRODecodeTouch(exact.empty() ? nullptr : exact.data(), static_cast<uint32_t>(exact.size()),
                                &out.touched, &out.x, &out.y);
  return out;
}

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : bytes) {
    if (!s.empty()) s += ' ';
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

class Decode : public ::testing::TestWithParam<touch::Case> {};

TEST_P(Decode, GivesTheLastTouchState) {
  const touch::Case& c = GetParam();
  EXPECT_EQ(decode(c.bytes), c.expected) << hex(c.bytes);
  EXPECT_EQ(touch::model(c.bytes), c.expected) << "the model disagrees with the table: " << hex(c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Table, Decode, ::testing::ValuesIn(touch::cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeTouch, NullPointersAreFineForNoBytes) {
  EXPECT_EQ(TAVRODecodeTouch(nullptr, 0, nullptr, nullptr, nullptr), 0);
}

TEST(DecodeTouch, LengthBoundsTheScan) {
  // The whole report is in memory; only the first n bytes may count.
  const uint8_t report[] = {0x81, 0x05, 0x02, 0x82, 0x10, 0x03};
  for (uint32_t n = 0; n < sizeof report; ++n) {
    int32_t touched = kNotWritten, x = kNotWritten, y = kNotWritten;
    EXPECT_EQ(TAVRODecodeTouch(report, n, &touched, &x, &y), 0) << n;
    EXPECT_EQ(touched, kNotWritten) << n;
    EXPECT_EQ(x, kNotWritten) << n;
    EXPECT_EQ(y, kNotWritten) << n;
  }
}

TEST(DecodeTouch, NothingCarriesOverBetweenCalls) {
  // A report split across two reads is lost.
  EXPECT_EQ(decode({0x81, 0x05}), (Outcome{0, kNotWritten, kNotWritten, kNotWritten}));
  EXPECT_EQ(decode({0x02, 0x82, 0x10, 0x03}), (Outcome{0, kNotWritten, kNotWritten, kNotWritten}));
  // A complete report does not leave its x behind for the next call's y.
  EXPECT_EQ(decode({0x81, 0x05, 0x02, 0x82, 0x10, 0x03}), (Outcome{1, 1, 261, 400}));
  EXPECT_EQ(decode({0x82, 0x11, 0x03}), (Outcome{0, kNotWritten, kNotWritten, kNotWritten}));
}

TEST(DecodeTouch, RandomStreamsAgreeWithTheModel) {
  std::mt19937 rng(20240611);
  for (int i = 0; i < 50000; ++i) {
    const std::vector<uint8_t> bytes = touch::random_stream(rng);
    ASSERT_EQ(decode(bytes), touch::model(bytes)) << "stream " << i << ": " << hex(bytes);
  }
}

TEST(DecodeTouch, LongStreamAgreesWithTheModel) {
  // Many reports in one buffer, as a busy panel fills a large read.
  std::mt19937 rng(7);
  std::vector<uint8_t> bytes;
  while (bytes.size() < 100000) {
    const std::vector<uint8_t> piece = touch::random_stream(rng);
    bytes.insert(bytes.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(decode(bytes), touch::model(bytes));
}

TEST(DecodeTouch, LongStretchesCutAtEveryLength) {
  // Pen lifts far apart, so the stretches between them are long and their
  // ends fall at every offset within a word; every prefix is decoded.
  std::mt19937 rng(31);
  std::vector<uint8_t> bytes;
  while (bytes.size() < 3000) {
    for (uint8_t b : touch::random_stream(rng))
      if (b != 0x83) bytes.push_back(b);
    if (rng() % 40 == 0) bytes.push_back(0x83);
  }
  for (size_t n = 0; n <= bytes.size(); ++n) {
    const std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    ASSERT_EQ(decode(prefix), touch::model(prefix)) << "first " << n << " bytes";
  }
}

}  // namespace
