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
// This is the inner loop of every touch reader, and a busy panel fills long
// buffers, so the bytes do not go through a state machine one by one. A pen
// lift starts afresh, so the buffer falls into stretches between lifts that
// can be judged each on its own, and a few bytes decide each of them: it
// reports when it holds a complete x group and a complete y group, and its
// last report carries its last complete x and its last complete y. So the
// decoder finds the lifts a word at a time, and reads a stretch only from its
// start until both groups have turned up, and back from its end until both
// coordinates are known. The outcome is kept in locals, so the caller's
// integers are written once, at the end, and only those the buffer has
// something to say about.
#include <stddef.h>
#include <string.h>

#include "tavro_dll.h"

namespace {

enum : uint8_t { kXGroup = 0x81, kYGroup = 0x82, kPenLift = 0x83, kMarkerBit = 0x80 };

// Whether a complete group starts at p (its three bytes are there).
inline bool complete_group(const uint8_t* p) {
  return (p[0] == kXGroup || p[0] == kYGroup) && ((p[1] | p[2]) & kMarkerBit) == 0;
}

// Offset of the first pen lift among the n bytes at p; n when there is none.
// A word holds a lift exactly when it has a zero byte once every byte is
// xored with the lift; the bytes of that word then tell where.
size_t first_lift(const uint8_t* p, size_t n) {
  const uint64_t ones = 0x0101010101010101u, highs = ones << 7, lifts = ones * kPenLift;
  size_t i = 0;
  for (; n - i >= sizeof(uint64_t); i += sizeof(uint64_t)) {
    uint64_t w;
    memcpy(&w, p + i, sizeof w);
    w ^= lifts;
    if (((w - ones) & ~w & highs) != 0) break;
  }
  while (i < n && p[i] != kPenLift) ++i;
  return i;
}

// Whether the n bytes at p hold a complete x group and a complete y group.
bool both_complete(const uint8_t* p, size_t n) {
  bool x = false, y = false;
  for (size_t i = 0; i + 2 < n; ++i) {
    if (!complete_group(p + i)) continue;
    (p[i] == kXGroup ? x : y) = true;
    if (x && y) return true;
    i += 2;  // data bytes start no group
  }
  return false;
}

// The values of the last complete x group and the last complete y group
// among the n bytes at p, which hold one of each, into x and y.
void last_groups(const uint8_t* p, size_t n, int32_t& x, int32_t& y) {
  bool have_x = false, have_y = false;
  for (size_t i = n - 2; i-- > 0 && !(have_x && have_y);) {
    if (!complete_group(p + i)) continue;
    bool& have = p[i] == kXGroup ? have_x : have_y;
    if (have) continue;
    have = true;
    (p[i] == kXGroup ? x : y) = p[i + 1] | p[i + 2] << 7;
  }
}

}  // namespace

extern "C" int TAVRO_CALL TAVRODecodeTouch(const uint8_t* data, uint32_t length, int32_t* touched,
                                           int32_t* x, int32_t* y) {
  bool event = false;     // a lift or a report: *touched is due
  bool reported = false;  // a report: *x and *y are due
  int32_t out_touched = 0, out_x = 0, out_y = 0;

  const uint8_t* p = data;
  size_t left = length;
  for (;;) {
    // The stretch up to the next lift, or to the end of the buffer.
    const size_t n = first_lift(p, left);
    if (both_complete(p, n)) {
      last_groups(p, n, out_x, out_y);
      out_touched = 1;
      event = reported = true;
    }
    if (n == left) break;
    out_touched = 0;
    event = true;
    p += n + 1;
    left -= n + 1;
  }

  if (event) *touched = out_touched;
  if (reported) {
    *x = out_x;
    *y = out_y;
  }
  return event ? 1 : 0;
}
