// The touch decoder's cases and a second decoder to check it against, for
// the native tests and for the tests of the real DLL under Wine.
//
// The model walks the bytes one at a time through the group states and writes
// the caller's integers the moment something happens, which is the plainest
// reading of the report format; the library's decoder works on whole groups
// and writes once at the end. Agreement on random streams is the check.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <ostream>
#include <random>
#include <vector>

namespace touch {

// Stands in the caller's integers before a call: any other value afterwards
// means the decoder wrote there.
constexpr int32_t kNotWritten = 0x5A5A5A5A;

struct Outcome {
  int result = 0;
  int32_t touched = kNotWritten;
  int32_t x = kNotWritten;
  int32_t y = kNotWritten;
  bool operator==(const Outcome& o) const { return result == o.result && touched == o.touched && x == o.x && y == o.y; }
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  auto field = [&os](const char* name, int32_t v) {
    os << " " << name << " ";
    if (v == kNotWritten) {
      os << "not written";
    } else {
      os << v;
    }
  };
  os << "result " << o.result;
  field("touched", o.touched);
  field("x", o.x);
  field("y", o.y);
  return os;
}

inline Outcome model(const std::vector<uint8_t>& bytes) {
  enum { kIdle, kXLow, kXHigh, kYLow, kYHigh } state = kIdle;
  int32_t low = 0, x = 0, y = 0;
  bool x_done = false, y_done = false;
  Outcome out;
  for (uint8_t b : bytes) {
    if (b == 0x81) {
      state = kXLow;
    } else if (b == 0x82) {
      state = kYLow;
    } else if (b == 0x83) {
      out.touched = 0;
      out.result = 1;
      x_done = y_done = false;
      state = kIdle;
    } else if (b >= 0x80) {
      state = kIdle;
    } else {
      bool completed = false;
      switch (state) {
        case kXLow:
          low = b;
          state = kXHigh;
          break;
        case kXHigh:
          x = low + 128 * b;
          x_done = completed = true;
          state = kIdle;
          break;
        case kYLow:
          low = b;
          state = kYHigh;
          break;
        case kYHigh:
          y = low + 128 * b;
          y_done = completed = true;
          state = kIdle;
          break;
        case kIdle:
          break;
      }
      if (completed && x_done && y_done) {
        out.touched = 1;
        out.x = x;
        out.y = y;
        out.result = 1;
      }
    }
  }
  return out;
}

// One event of a touch stream, as TAVRODecodeTouches reports it.
struct Event {
  int32_t touched, x, y;
  bool operator==(const Event& o) const { return touched == o.touched && x == o.x && y == o.y; }
};

inline std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << (e.touched ? "touch " : "lift ") << e.x << "," << e.y;
}

// Every event of a stream, walking it one byte at a time as the model above
// does: a report each time a group completes with both coordinates known
// since the start or the last lift, a lift as touched 0 with the last
// coordinates.
inline std::vector<Event> model_events(const std::vector<uint8_t>& bytes) {
  enum { kIdle, kXLow, kXHigh, kYLow, kYHigh } state = kIdle;
  int32_t low = 0, x = 0, y = 0;
  bool x_done = false, y_done = false;
  std::vector<Event> out;
  for (uint8_t b : bytes) {
    if (b == 0x81) {
      state = kXLow;
    } else if (b == 0x82) {
      state = kYLow;
    } else if (b == 0x83) {
      out.push_back({0, x, y});
      x_done = y_done = false;
      state = kIdle;
    } else if (b >= 0x80) {
      state = kIdle;
    } else {
      bool completed = false;
      switch (state) {
        case kXLow:
          low = b;
          state = kXHigh;
          break;
        case kXHigh:
          x = low + 128 * b;
          x_done = completed = true;
          state = kIdle;
          break;
        case kYLow:
          low = b;
          state = kYHigh;
          break;
        case kYHigh:
          y = low + 128 * b;
          y_done = completed = true;
          state = kIdle;
          break;
        case kIdle:
          break;
      }
      if (completed && x_done && y_done) out.push_back({1, x, y});
    }
  }
  return out;
}

struct Case {
  const char* name;
  std::vector<uint8_t> bytes;
  Outcome expected;
};

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr int32_t N = kNotWritten;

inline const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"XThenY", {0x81, 0x05, 0x02, 0x82, 0x10, 0x03}, {1, 1, 261, 400}},
      {"YThenX", {0x82, 0x10, 0x03, 0x81, 0x05, 0x02}, {1, 1, 261, 400}},
      {"LiftAlone", {0x83}, {1, 0, N, N}},
      {"LiftAfterXOnly", {0x81, 0x05, 0x02, 0x83}, {1, 0, N, N}},
      {"LiftAfterReport", {0x81, 0x05, 0x02, 0x82, 0x10, 0x03, 0x83}, {1, 0, 261, 400}},
      // A low byte alone is never a coordinate: the buffer ends inside the
      // group, or another marker cuts it short.
      {"GroupCutByEnd", {0x81, 0x05, 0x02, 0x82, 0x10, 0x03, 0x81, 0x07}, {1, 1, 261, 400}},
      {"GroupCutByMarker", {0x81, 0x05, 0x02, 0x81, 0x06, 0x82, 0x10, 0x03}, {1, 1, 261, 400}},
      {"NoiseMarkerAbortsX", {0x81, 0x05, 0x90, 0x02, 0x82, 0x10, 0x03}, {0, N, N, N}},
      {"YOnly", {0x82, 0x10, 0x03}, {0, N, N, N}},
      {"Largest", {0x81, 0x7F, 0x7F, 0x82, 0x7F, 0x7F}, {1, 1, 16383, 16383}},
      {"ReportLiftReport",
       {0x81, 0x05, 0x02, 0x82, 0x10, 0x03, 0x83, 0x81, 0x01, 0x00, 0x82, 0x02, 0x00},
       {1, 1, 1, 2}},
      {"Empty", {}, {0, N, N, N}},
      // A lift forgets both coordinates: a new x alone is no report.
      {"LiftThenXOnly", {0x81, 0x05, 0x02, 0x82, 0x10, 0x03, 0x83, 0x81, 0x01, 0x00}, {1, 0, 261, 400}},
      // After a report, each further complete group is a report of its own.
      {"LaterXGroup", {0x81, 0x05, 0x02, 0x82, 0x10, 0x03, 0x81, 0x07, 0x01}, {1, 1, 135, 400}},
      {"StrayDataIgnored", {0x07, 0x81, 0x05, 0x02, 0x07, 0x82, 0x10, 0x03, 0x08}, {1, 1, 261, 400}},
      {"MarkerRestartsGroup", {0x81, 0x81, 0x05, 0x02, 0x82, 0x82, 0x10, 0x03}, {1, 1, 261, 400}},
      {"PenLiftCutsGroup", {0x81, 0x05, 0x02, 0x82, 0x10, 0x83, 0x03}, {1, 0, N, N}},
      {"OtherMarkersMeanNothing", {0x81, 0x05, 0x02, 0x80, 0x82, 0x10, 0x03, 0xFF}, {1, 1, 261, 400}},
  };
  return table;
}

// Random streams built from pieces of reports, so that complete reports,
// cut groups, lifts and noise all turn up often; every fourth stream is
// plain random bytes.
inline std::vector<uint8_t> random_stream(std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(0, 255), data(0, 127), piece(0, 9), len(0, 12);
  std::vector<uint8_t> out;
  const int pieces = len(rng);
  if (rng() % 4 == 0) {
    for (int i = 0; i < pieces * 3; ++i) out.push_back(static_cast<uint8_t>(byte(rng)));
    return out;
  }
  for (int i = 0; i < pieces; ++i) {
    switch (piece(rng)) {
      case 0:
      case 1:
      case 2:
      case 3:  // a complete group
        out.push_back(rng() % 2 ? 0x81 : 0x82);
        out.push_back(static_cast<uint8_t>(data(rng)));
        out.push_back(static_cast<uint8_t>(data(rng)));
        break;
      case 4:  // a group with its high byte missing
        out.push_back(rng() % 2 ? 0x81 : 0x82);
        out.push_back(static_cast<uint8_t>(data(rng)));
        break;
      case 5:
        out.push_back(0x83);
        break;
      case 6:
        out.push_back(rng() % 2 ? 0x80 : static_cast<uint8_t>(0x84 + rng() % 0x7C));
        break;
      case 7:
        out.push_back(static_cast<uint8_t>(data(rng)));
        break;
      default:  // a bare marker
        out.push_back(rng() % 2 ? 0x81 : 0x82);
        break;
    }
  }
  return out;
}

}  // namespace touch
