// Fuzzes TAVRODecodeTouch against a reference decoder kept here, apart from
// the library and from the unit tests' model.
//
// The reference follows the report format one byte at a time: group markers
// 0x81 (x) and 0x82 (y) expect a low then a high data byte, 0x83 lifts the
// pen and clears both coordinates' completion, any other byte of 0x80 and up
// ends a group in progress. A group's value replaces its coordinate only when
// its high byte arrives, and only then is a report due: when both an x and a
// y have completed since the start or the last lift. A group cut short leaves
// nothing behind. The caller's integers are compared with sentinels, so a
// write where none is due shows up as well as a wrong value.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tavro_dll.h"

namespace {

constexpr int32_t kUnwritten = 0x6B6B6B6B;

struct Outcome {
  int result;
  int32_t touched, x, y;
};

Outcome reference(const uint8_t* p, size_t n) {
  enum State { kIdle, kXLow, kXHigh, kYLow, kYHigh };
  State state = kIdle;
  int32_t acc_x = 0, acc_y = 0;
  int32_t low = 0;  // low byte of the group in progress
  bool x_done = false, y_done = false;
  Outcome out = {0, kUnwritten, kUnwritten, kUnwritten};
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = p[i];
    if (b == 0x81) {
      state = kXLow;
      continue;
    }
    if (b == 0x82) {
      state = kYLow;
      continue;
    }
    if (b == 0x83) {
      out.touched = 0;
      out.result = 1;
      x_done = y_done = false;
      state = kIdle;
      continue;
    }
    if (b & 0x80) {
      state = kIdle;
      continue;
    }
    switch (state) {
      case kXLow:
      case kYLow:
        low = b;
        state = state == kXLow ? kXHigh : kYHigh;
        continue;
      case kXHigh:
        acc_x = low + b * 128;
        x_done = true;
        state = kIdle;
        break;
      case kYHigh:
        acc_y = low + b * 128;
        y_done = true;
        state = kIdle;
        break;
      case kIdle:
        continue;
    }
    if (x_done && y_done) {
      out.touched = 1;
      out.x = acc_x;
      out.y = acc_y;
      out.result = 1;
    }
  }
  return out;
}

void print_bytes(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) fprintf(stderr, "%02X ", p[i]);
  fprintf(stderr, "\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A block of exactly the input's size, so a read past the end is caught.
  uint8_t* copy = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (size) memcpy(copy, data, size);
  Outcome got = {0, kUnwritten, kUnwritten, kUnwritten};
  got.result = TAVRODecodeTouch(size ? copy : nullptr, static_cast<uint32_t>(size), &got.touched, &got.x, &got.y);
  const Outcome want = reference(data, size);
  const bool same_input = size == 0 || memcmp(copy, data, size) == 0;
  free(copy);
  if (got.result != want.result || got.touched != want.touched || got.x != want.x || got.y != want.y || !same_input) {
    fprintf(stderr, "decoder and reference disagree on %zu bytes: ", size);
    print_bytes(data, size);
    fprintf(stderr, "  decoder:   result %d touched %d x %d y %d\n", got.result, got.touched, got.x, got.y);
    fprintf(stderr, "  reference: result %d touched %d x %d y %d   (%d = not written)\n", want.result, want.touched,
            want.x, want.y, kUnwritten);
    if (!same_input) fprintf(stderr, "  the decoder changed its input\n");
    abort();
  }
  return 0;
}
