// The touch decoder for a stream of reads: every report and pen lift, in
// order, with the state of the group in progress carried from one call to
// the next, so that where the reads cut the bytes changes nothing.
//
// The rule is TAVRODecodeTouch's: a group is its marker followed by two
// data bytes; a group cut short by another marker is dropped whole; each
// group that completes while both an x and a y group have completed since
// the start of the stream or the last pen lift is a report with the latest
// complete coordinates.
#include "edition.h"

namespace {

enum : uint8_t { kXGroup = 0x81, kYGroup = 0x82, kPenLift = 0x83, kMarkerBit = 0x80 };

// What the caller's four words hold.
enum Group : uint32_t { kIdle, kXLow, kXHigh, kYLow, kYHigh };
constexpr uint32_t kGroupMask = 0x7, kHaveX = 1u << 8, kHaveY = 1u << 9, kLowShift = 16;
constexpr uint32_t kCoordinateMask = 0x3FFF;

struct Decoder {
  uint32_t group, flags, low;
  int32_t x, y;

  explicit Decoder(const TAVRO_TOUCH_STREAM& s)
      : group(s.opaque[0] & kGroupMask),
        flags(s.opaque[0] & (kHaveX | kHaveY)),
        low(s.opaque[0] >> kLowShift & 0x7F),
        x(static_cast<int32_t>(s.opaque[1] & kCoordinateMask)),
        y(static_cast<int32_t>(s.opaque[2] & kCoordinateMask)) {
    if (group > kYHigh) group = kIdle;  // words that no call wrote
  }

  void store(TAVRO_TOUCH_STREAM& s) const {
    s.opaque[0] = group | flags | low << kLowShift;
    s.opaque[1] = static_cast<uint32_t>(x);
    s.opaque[2] = static_cast<uint32_t>(y);
    s.opaque[3] = 0;
  }

  // Whether byte b makes an event.
  bool makes_event(uint8_t b) const {
    if (b == kPenLift) return true;
    if (b & kMarkerBit) return false;
    if (group == kXHigh) return (flags & kHaveY) != 0;
    if (group == kYHigh) return (flags & kHaveX) != 0;
    return false;
  }

  // Takes byte b; true when it made an event, then in *e.
  bool take(uint8_t b, TAVRO_TOUCH* e) {
    if (b & kMarkerBit) {
      group = b == kXGroup ? kXLow : b == kYGroup ? kYLow : kIdle;
      if (b != kPenLift) return false;
      flags = 0;
      *e = {0, x, y};
      return true;
    }
    switch (group) {
      case kXLow:
      case kYLow:
        low = b;
        ++group;
        return false;
      case kXHigh:
        x = static_cast<int32_t>(low | uint32_t{b} << 7);
        flags |= kHaveX;
        break;
      case kYHigh:
        y = static_cast<int32_t>(low | uint32_t{b} << 7);
        flags |= kHaveY;
        break;
      default:
        return false;  // a data byte outside a group means nothing
    }
    group = kIdle;
    if (flags != (kHaveX | kHaveY)) return false;
    *e = {1, x, y};
    return true;
  }
};

}  // namespace

extern "C" uint32_t TAVRO_CALL TAVRODecodeTouches(TAVRO_TOUCH_STREAM* stream, const void* data, uint32_t length,
                                                  TAVRO_TOUCH* events, uint32_t capacity, uint32_t* consumed) {
  if (consumed) *consumed = 0;
  if (!stream || (!data && length > 0) || (!events && capacity > 0)) return fail_with(ERROR_INVALID_PARAMETER, 0u);
  Decoder d(*stream);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t written = 0, i = 0;
  for (; i < length; ++i) {
    // Full: the rest, from the next byte that would make an event, is for
    // the next call.
    if (written == capacity && d.makes_event(p[i])) break;
    if (d.take(p[i], events ? &events[written] : nullptr)) ++written;
  }
  d.store(*stream);
  if (consumed) *consumed = i;
  return written;
}
