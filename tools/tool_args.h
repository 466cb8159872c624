// What the tools read from a person and how they show bytes: tavro-cli's
// arguments and tavro-view's fields take the same forms, refuse the same
// mistakes in the same words and print bytes alike. Header only, on the C++
// library alone (no Windows header), so that both tools include it. Hex bytes
// are read by hex_bytes.h, which modsim shares.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "hex_bytes.h"

namespace tavro_tools {

// A decimal number from 0 to max, digits only.
inline bool parse_u32(const char* s, uint32_t* value, uint32_t max = 0xFFFFFFFFu) {
  if (!*s) return false;
  uint64_t v = 0;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
    v = v * 10 + static_cast<unsigned>(*s - '0');
    if (v > max) return false;
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

// Why parse_hex refused a word: "'1' is not a hex byte: each byte is two hex
// digits, as in 81 05 02".
inline std::string not_hex(const char* word) {
  return std::string("'") + word + "' is not " + (strlen(word) <= 2 ? "a hex byte" : "hex bytes") +
         ": each byte is two hex digits, as in 81 05 02";
}

// "id:" and eight hex digits, and 0 is no module's id: what parse_id found.
enum IdForm { kIdOk, kIdBadForm, kIdZero };

inline IdForm parse_id(const char* s, uint32_t* id) {
  if (strncmp(s, "id:", 3) != 0 || strlen(s + 3) != 8) return kIdBadForm;
  uint32_t v = 0;
  for (const char* p = s + 3; *p; ++p) {
    const int d = hex_digit(*p);
    if (d < 0) return kIdBadForm;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  if (v == 0) return kIdZero;
  *id = v;
  return kIdOk;
}

// Why parse_id refused a word: "'id:1234' is not an id: id: and eight hex
// digits, as in id:1A2B3C4D", or "... no module has id 0".
inline std::string not_id(const char* word, IdForm form) {
  return std::string("'") + word +
         "' is not an id: " + (form == kIdZero ? "no module has id 0" : "id: and eight hex digits, as in id:1A2B3C4D");
}

// A colour component: "'256' is not a number from 0 to 255".
inline std::string not_component(const char* word) {
  return std::string("'") + word + "' is not a number from 0 to 255";
}

// "1 byte", "2 bytes".
inline std::string count_of(unsigned long long n, const char* one, const char* many = nullptr) {
  std::string s = std::to_string(n) + " ";
  if (n == 1) return s + one;
  return s + (many ? many : std::string(one) + "s");
}

inline std::string hex_all(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    s += b;
  }
  return s;
}

// Byte strings longer than this are shown by their ends and their count.
const size_t kShownBytes = 32;

// Every byte of a short string; of a long one the first 16 and the last 8,
// with the count of those between.
inline std::string hex(const uint8_t* p, size_t n) {
  if (n <= kShownBytes) return hex_all(p, n);
  const size_t head = 16, tail = 8;
  return hex_all(p, head) + " ... (" + std::to_string(n - head - tail) + " more) ... " + hex_all(p + n - tail, tail);
}

}  // namespace tavro_tools
