// Touch report decoder. Shared by both editions.
//
// The panel sends an x group 0x81 lo hi and a y group 0x82 lo hi (7 data bits
// per byte) and 0x83 when the pen is lifted. The bytes go one at a time
// through the group states: a marker starts its group afresh, 0x83 clears
// what has completed, any other byte of 0x80 and up ends a group in progress.
// A report is due after every data byte once both an x and a y have
// completed since the start of the buffer or the last pen lift -- so the low
// byte of a later group already reports, with that byte alone as the new
// coordinate, and its high byte then reports the whole value. A buffer that
// ends inside a group thus leaves the low part in the output.
//
// The outcome is kept in locals, so the caller's integers are written once,
// at the end, and only those the buffer has something to say about.
#include "tavro_dll.h"

namespace {

enum : uint8_t { kXGroup = 0x81, kYGroup = 0x82, kPenLift = 0x83, kMarkerBit = 0x80 };
enum GroupState { kIdle, kXLow, kXHigh, kYLow, kYHigh };

}  // namespace

extern "C" int TAVRO_CALL TAVRODecodeTouch(const uint8_t* data, uint32_t length, int32_t* touched,
                                           int32_t* x, int32_t* y) {
  GroupState state = kIdle;
  int32_t acc_x = 0, acc_y = 0;         // coordinates being received
  bool x_done = false, y_done = false;  // completed since the start or the last lift
  bool event = false;                   // a lift or a report: *touched is due
  bool reported = false;                // a report: *x and *y are due
  int32_t out_touched = 0, out_x = 0, out_y = 0;

  for (uint32_t i = 0; i < length; ++i) {
    const uint8_t b = data[i];
    if (b == kXGroup) {
      state = kXLow;
    } else if (b == kYGroup) {
      state = kYLow;
    } else if (b == kPenLift) {
      out_touched = 0;
      event = true;
      x_done = y_done = false;
      state = kIdle;
    } else if (b & kMarkerBit) {
      state = kIdle;  // no meaning of its own; a group in progress is over
    } else {
      switch (state) {
        case kXLow: acc_x = b; state = kXHigh; break;
        case kXHigh: acc_x += b << 7; x_done = true; state = kIdle; break;
        case kYLow: acc_y = b; state = kYHigh; break;
        case kYHigh: acc_y += b << 7; y_done = true; state = kIdle; break;
        case kIdle: break;
      }
      if (x_done && y_done) {
        out_touched = 1;
        out_x = acc_x;
        out_y = acc_y;
        event = reported = true;
      }
    }
  }

  if (event) *touched = out_touched;
  if (reported) {
    *x = out_x;
    *y = out_y;
  }
  return event ? 1 : 0;
}
