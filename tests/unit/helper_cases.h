// Cases of the colour and byte helpers, for the native tests and for the
// tests of the real DLL under Wine.
#pragma once

#include <limits.h>
#include <stdint.h>

#include <ostream>

namespace helpers {

struct ColorCase {
  uint8_t red, green, blue;
  uint32_t expected;
};

inline std::ostream& operator<<(std::ostream& os, const ColorCase& c) {
  return os << "rgb(" << int{c.red} << ", " << int{c.green} << ", " << int{c.blue} << ")";
}

const ColorCase kColorCases[] = {
    {255, 255, 255, 0xFFFF},    {255, 0, 0, 0xF800},        {0, 255, 0, 0x07E0},
    {0, 0, 255, 0x001F},        {7, 3, 7, 0x0000},          {8, 4, 8, 0x0821},
    {0x80, 0x80, 0x80, 0x8410}, {0xF8, 0xFC, 0xF8, 0xFFFF}, {0xF7, 0xFB, 0xF7, 0xF7DE},
};

// Every byte of the values differs from 0, so a 0 for an index out of range
// cannot come from the value by accident.
struct ByteCase {
  uint32_t value;
  int index;
  uint8_t expected;
};

inline std::ostream& operator<<(std::ostream& os, const ByteCase& c) {
  return os << "(0x" << std::hex << c.value << std::dec << ", " << c.index << ")";
}

const ByteCase kDwordCases[] = {
    {0x40000080, 0, 0x80}, {0x40000080, 1, 0x00},    {0x40000080, 3, 0x40},    {0x44332211, 0, 0x11},
    {0x44332211, 1, 0x22}, {0x44332211, 2, 0x33},    {0x44332211, 3, 0x44},    {0x44332211, 4, 0},
    {0x44332211, 5, 0},    {0x44332211, 8, 0},       {0x44332211, 32, 0},      {0x44332211, -1, 0},
    {0x44332211, -4, 0},   {0x44332211, INT_MAX, 0}, {0x44332211, INT_MIN, 0},
};

const ByteCase kWordCases[] = {
    {0x07E0, 0, 0xE0}, {0x07E0, 1, 0x07}, {0xBBAA, 0, 0xAA}, {0xBBAA, 1, 0xBB},    {0xBBAA, 2, 0},       {0xBBAA, 3, 0},
    {0xBBAA, 4, 0},    {0xBBAA, 16, 0},   {0xBBAA, -1, 0},   {0xBBAA, INT_MAX, 0}, {0xBBAA, INT_MIN, 0},
};

}  // namespace helpers
