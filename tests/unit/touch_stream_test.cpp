// The touch decoder for streams: every report and lift, in order, the same
// however the reads cut the bytes.
#include <gtest/gtest.h>

#include <random>

#include "tavro_dll.h"
#include "touch_model.h"
#include "winsim.h"

namespace {

using touch::Event;

// Decodes `bytes` cut into pieces at `cuts` (offsets, ascending), with room
// for `capacity` events a call; what a call does not consume goes into the
// next one, as a reader would pass it again.
std::vector<Event> decode(const std::vector<uint8_t>& bytes, const std::vector<size_t>& cuts = {},
                          uint32_t capacity = 64) {
  // One state serves all the calls below, so a group begun at the end of one piece is finished by
  // the first bytes of the next.
  TAVRO_TOUCH_STREAM stream = TAVRO_TOUCH_STREAM_INIT;
  std::vector<Event> out;
  std::vector<TAVRO_TOUCH> events(capacity);
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(bytes.size());
  for (size_t end : ends) {
    // A cut at 0, or one at the very end, makes an empty piece, and this loop skips it. Empty
    // input therefore never reaches the decoder at all.
    while (from < end) {
      // Starts out larger than any piece, so a call that leaves the count unwritten fails the
      // bound check below.
      uint32_t consumed = 0xDEADBEEF;
      const uint32_t n = TAVRODecodeTouches(&stream, bytes.data() + from, static_cast<uint32_t>(end - from),
                                            events.data(), capacity, &consumed);
      EXPECT_LE(n, capacity);
      EXPECT_LE(consumed, end - from);
      for (uint32_t i = 0; i < n; ++i) out.push_back({events[i].touched, events[i].x, events[i].y});
      // A call that takes nothing and reports nothing would be repeated with the same arguments
      // forever, so the helper fails here instead of hanging.
      if (consumed == 0 && n == 0) {
        ADD_FAILURE() << "no progress at byte " << from;
        return out;
      }
      // When the events ran out of room, the rest of the same piece is offered again before the
      // next cut is looked at.
      from += consumed;
    }
  }
  return out;
}

// The expected events are written as touched, x, y. A coordinate is its low byte plus 128 times
// its high byte: 0x05, 0x02 is 5 + 256 = 261, and 0x10, 0x03 is 16 + 384 = 400.
struct StreamCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::vector<Event> events;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class DecodeTouches : public ::testing::TestWithParam<StreamCase> {};

TEST_P(DecodeTouches, EveryEventInOrder) {
  const StreamCase& c = GetParam();
  EXPECT_EQ(decode(c.bytes), c.events);
  // Cut at every point: a group split across reads is kept, not lost.
  for (size_t cut = 0; cut <= c.bytes.size(); ++cut) EXPECT_EQ(decode(c.bytes, {cut}), c.events) << "cut at " << cut;
  // One byte a read.
  std::vector<size_t> every;
  // Only the inner offsets are listed, since the helper adds the end of the stream itself: six
  // bytes give the cuts 1 to 5 and so six calls.
  for (size_t i = 1; i < c.bytes.size(); ++i) every.push_back(i);
  EXPECT_EQ(decode(c.bytes, every), c.events);
}

// A lift carries the last coordinates known, which are 0,0 when nothing came before it, as in
// LiftsAlone. After a first report one new group is enough for another: 0x81, 0x07, 0x01 changes x
// to 135 and keeps y at 400.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeTouches,
    ::testing::Values(StreamCase{"XThenY", {0x81, 0x05, 0x02, 0x82, 0x10, 0x03}, {{1, 261, 400}}},
                      StreamCase{"EachLaterGroupReports",
                                 {0x81, 0x05, 0x02, 0x82, 0x10, 0x03, 0x81, 0x07, 0x01, 0x82, 0x11, 0x03},
                                 {{1, 261, 400}, {1, 135, 400}, {1, 135, 401}}},
                      StreamCase{"StrokeWithLifts",
                                 {0x81, 0x05, 0x02, 0x82, 0x10, 0x03, 0x83, 0x81, 0x01, 0x00, 0x82, 0x02, 0x00, 0x83},
                                 {{1, 261, 400}, {0, 261, 400}, {1, 1, 2}, {0, 1, 2}}},
                      StreamCase{"LiftForgetsBothCoordinates",
                                 {0x81, 0x05, 0x02, 0x82, 0x10, 0x03, 0x83, 0x81, 0x01, 0x00},
                                 {{1, 261, 400}, {0, 261, 400}}},
                      StreamCase{"LowByteAloneIsNoCoordinate",
                                 {0x81, 0x05, 0x02, 0x82, 0x10, 0x03, 0x81, 0x07, 0x82, 0x11, 0x03},
                                 {{1, 261, 400}, {1, 261, 401}}},
                      StreamCase{"NoiseAbortsAGroup", {0x81, 0x05, 0x90, 0x02, 0x82, 0x10, 0x03}, {}},
                      StreamCase{"LiftsAlone", {0x83, 0x83}, {{0, 0, 0}, {0, 0, 0}}},
                      StreamCase{"Largest", {0x81, 0x7F, 0x7F, 0x82, 0x7F, 0x7F}, {{1, 16383, 16383}}},
                      StreamCase{"Empty", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeTouchesStream, RandomStreamsAgreeWithTheModelWhereverTheyAreCut) {
  std::mt19937 rng(7);
  for (int k = 0; k < 2000; ++k) {
    std::vector<uint8_t> bytes;
    // Four streams joined end to end, so a group left open by one can be completed or cut short by
    // the start of the next.
    for (int pieces = 0; pieces < 4; ++pieces) {
      const std::vector<uint8_t> more = touch::random_stream(rng);
      bytes.insert(bytes.end(), more.begin(), more.end());
    }
    const std::vector<Event> expected = touch::model_events(bytes);
    std::vector<size_t> cuts;
    // About one inner offset in four becomes a cut, in ascending order as the helper needs.
    for (size_t i = 1; i < bytes.size(); ++i)
      if (rng() % 4 == 0) cuts.push_back(i);
    ASSERT_EQ(decode(bytes, cuts), expected) << "stream " << k;
    // Little room: each call stops when it is full, and the rest follows.
    ASSERT_EQ(decode(bytes, cuts, 1 + rng() % 3), expected) << "stream " << k;
    // The last event is the state the one-buffer decoder gives.
    int32_t touched = touch::kNotWritten, x = touch::kNotWritten, y = touch::kNotWritten;
    const int any = TAVRODecodeTouch(bytes.data(), static_cast<uint32_t>(bytes.size()), &touched, &x, &y);
    ASSERT_EQ(any, expected.empty() ? 0 : 1);
    // Only the touch state is compared, because the coordinates may differ. For 0x81, 0x05, 0x02,
    // 0x83 the stream's lift is at 261,0, while the one-buffer decoder leaves both integers
    // unwritten.
    if (!expected.empty()) {
      ASSERT_EQ(touched, expected.back().touched);
    }
  }
}

TEST(DecodeTouchesStream, StopsWhenFullAndSaysWhatItUsed) {
  // The byte at offset 5 completes y and so makes the first event; the lift at offset 6 makes the
  // second; the last two bytes begin a group that stays open.
  const uint8_t bytes[] = {0x81, 0x05, 0x02, 0x82, 0x10, 0x03, 0x83, 0x81, 0x01};
  TAVRO_TOUCH_STREAM stream = TAVRO_TOUCH_STREAM_INIT;
  TAVRO_TOUCH e[2] = {};
  uint32_t consumed = 0;
  // No room: the bytes before the first event are taken, the event's byte is not.
  EXPECT_EQ(TAVRODecodeTouches(&stream, bytes, sizeof bytes, e, 0, &consumed), 0u);
  EXPECT_EQ(consumed, 5u);
  // The state still holds x and the low byte of y, so this single byte completes the report. The
  // lift behind it would need a second place, so the call stops after one byte.
  EXPECT_EQ(TAVRODecodeTouches(&stream, bytes + 5, sizeof bytes - 5, e, 1, &consumed), 1u);
  EXPECT_EQ(consumed, 1u);
  EXPECT_EQ(e[0].touched, 1);
  EXPECT_EQ(TAVRODecodeTouches(&stream, bytes + 6, sizeof bytes - 6, e, 2, &consumed), 1u);
  EXPECT_EQ(consumed, 3u) << "all of it: it did not stop";
  EXPECT_EQ(e[0].touched, 0);
  EXPECT_EQ(TAVRODecodeTouches(&stream, nullptr, 0, nullptr, 0, nullptr), 0u);
}

TEST(DecodeTouchesStream, BadArgumentsAreRefusedAndTouchNothing) {
  // A lift is an event by itself, so a call that wrongly went on to decode would overwrite the
  // sevens in the event.
  const uint8_t bytes[] = {0x83};
  TAVRO_TOUCH_STREAM stream = TAVRO_TOUCH_STREAM_INIT;
  TAVRO_TOUCH e[1] = {{7, 7, 7}};
  uint32_t consumed = 99;
  struct Row {
    TAVRO_TOUCH_STREAM* stream;
    const void* data;
    uint32_t length;
    TAVRO_TOUCH* events;
    uint32_t capacity;
  };
  // Each row has exactly one null pointer, with a length of 1 and room for one event, so that
  // pointer alone is the reason for the refusal.
  for (const Row& r :
       {Row{nullptr, bytes, 1, e, 1}, Row{&stream, nullptr, 1, e, 1}, Row{&stream, bytes, 1, nullptr, 1}}) {
    SetLastError(0);
    EXPECT_EQ(TAVRODecodeTouches(r.stream, r.data, r.length, r.events, r.capacity, &consumed), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A refusal sets the count to 0 rather than leaving the 99, so a caller that advances by it
    // stays where it is.
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(e[0].touched, 7);
  }
  EXPECT_EQ(stream.opaque[0], 0u);
}

TEST(DecodeTouchesStream, StateWordsNoCallWroteAreHarmless) {
  std::mt19937 rng(3);
  const uint8_t bytes[] = {0x05, 0x02, 0x82, 0x10, 0x03, 0x81, 0x05, 0x02};
  for (int k = 0; k < 1000; ++k) {
    TAVRO_TOUCH_STREAM stream = {{static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()),
                                  static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())}};
    TAVRO_TOUCH e[8];
    const uint32_t n = TAVRODecodeTouches(&stream, bytes, sizeof bytes, e, 8, nullptr);
    // Three is the most these bytes can give: 0x05, 0x02 may finish a group the random state
    // claims is open, then the y group and the x group may each report.
    ASSERT_LE(n, 3u);
    for (uint32_t i = 0; i < n; ++i) {
      // Two data bytes of at most 127 give at most 127 + 128 * 127 = 16383, so coordinates taken
      // from the random words must be held to that range too.
      ASSERT_TRUE(e[i].x >= 0 && e[i].x <= 16383 && e[i].y >= 0 && e[i].y <= 16383);
    }
  }
}

}  // namespace
