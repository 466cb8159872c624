// Touch report decoder. Shared by both editions.
//
// The panel sends an x group 0x81 lo hi and a y group 0x82 lo hi (7 data bits
// per byte) and 0x83 when the pen is lifted. A marker always starts afresh,
// whatever came before it, so a complete group is simply a group marker
// followed by two data bytes; groups never overlap, and a group cut short by
// another marker or by the end of the buffer is dropped whole -- a low byte
// alone is never a position the panel reported. A report is due each time a
// group completes while both an x and a y have completed since the start of
// the buffer or the last pen lift.
//
// This is the inner loop of every touch reader: it steps over whole groups
// rather than feeding each byte through a state machine, and keeps the
// outcome in locals, so the caller's integers are written once, at the end,
// and only those the buffer has something to say about.
#include "tavro_dll.h"

namespace {

enum : uint8_t { kXGroup = 0x81, kYGroup = 0x82, kPenLift = 0x83, kMarkerBit = 0x80 };
enum : unsigned { kHaveX = 1, kHaveY = 2, kHaveBoth = kHaveX | kHaveY };

}  // namespace

extern "C" int TAVRO_CALL TAVRODecodeTouch(const uint8_t* data, uint32_t length, int32_t* touched,
                                           int32_t* x, int32_t* y) {
  int32_t last_x = 0, last_y = 0;  // latest complete coordinates
  unsigned have = 0;               // kHaveX, kHaveY: completed since the last lift
  bool event = false;              // a lift or a report: *touched is due
  bool reported = false;           // a report: *x and *y are due
  int32_t out_touched = 0, out_x = 0, out_y = 0;

  const uint8_t* p = data;
  const uint8_t* const end = data + length;
  while (end - p > 2) {
    const uint8_t b = *p;
    if ((b == kXGroup || b == kYGroup) && ((p[1] | p[2]) & kMarkerBit) == 0) {
      const int32_t value = p[1] | p[2] << 7;
      if (b == kXGroup) {
        last_x = value;
        have |= kHaveX;
      } else {
        last_y = value;
        have |= kHaveY;
      }
      if (have == kHaveBoth) {
        out_touched = 1;
        out_x = last_x;
        out_y = last_y;
        event = reported = true;
      }
      p += 3;
      continue;
    }
    if (b == kPenLift) {
      out_touched = 0;
      have = 0;
      event = true;
    }
    // Anything else means nothing by itself: a data byte outside a group,
    // another marker, or the marker of a group cut short (whose data bytes
    // are then passed over one by one).
    ++p;
  }
  // Too few bytes remain for a group; only a lift can still count.
  for (; p != end; ++p) {
    if (*p == kPenLift) {
      out_touched = 0;
      event = true;
    }
  }

  if (event) *touched = out_touched;
  if (reported) {
    *x = out_x;
    *y = out_y;
  }
  return event ? 1 : 0;
}
