// Hex bytes as a person types them, read one way by every tool: tavro-cli's
// arguments, tavro-view's field of bytes to send and modsim's commands take
// "81", "0x81" and "810502" alike, so that bytes copied from one of them are
// read the same by the others. Header only, on the C++ library alone (no
// Windows header), so that each tool includes it whatever it is built on.
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

namespace tavro_tools {

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "81", "0x81", "810502": bytes, two digits each, appended to *out. A word
// refused appends nothing, so a caller that reports the word keeps the bytes
// of the words before it as they were.
inline bool parse_hex(const char* word, std::vector<uint8_t>* out) {
  const char* s = word;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
  const size_t n = strlen(s);
  if (n == 0 || n % 2) return false;
  for (size_t i = 0; i < n; ++i)
    if (hex_digit(s[i]) < 0) return false;
  for (size_t i = 0; i < n; i += 2) out->push_back(static_cast<uint8_t>(hex_digit(s[i]) * 16 + hex_digit(s[i + 1])));
  return true;
}

}  // namespace tavro_tools
