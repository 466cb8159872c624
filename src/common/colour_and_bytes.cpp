// Colour and byte helpers for building the bytes sent to a module. Shared by
// both editions.
#include "tavro_dll.h"

extern "C" uint32_t TAVRO_CALL TAVROColorFromRGB(uint8_t red, uint8_t green, uint8_t blue) {
  // RGB565: the low bits of each component are dropped, not rounded.
  return static_cast<uint32_t>(red & 0xF8) << 8 | static_cast<uint32_t>(green & 0xFC) << 3 |
         static_cast<uint32_t>(blue >> 3);
}

// tavro_dll exports this entry point under a second name, GetByteFromWord, so
// it must also answer for a 16-bit value widened to 32 bits.
extern "C" uint8_t TAVRO_CALL GetByteFromDword(uint32_t value, int index) {
  // One comparison covers negative indexes too.
  if (static_cast<unsigned>(index) > 3) return 0;
  return static_cast<uint8_t>(value >> (8 * index));
}
