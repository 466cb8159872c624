// The words of the simulator's command language.
#include "modsim_words.h"

#include <stdio.h>

#include "hex_bytes.h"
#include "modsim_module.h"

namespace modsim {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !is_space(line[j])) ++j;
    // Trailing separators leave j == i at the end of the line, and this check keeps them from
    // adding an empty word.
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

bool parse_u64(const std::string& s, uint64_t* v) {
  // 19 digits always fit in 64 bits; more are refused rather than wrapped.
  if (s.empty() || s.size() > 19) return false;
  uint64_t r = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    r = r * 10 + static_cast<unsigned>(c - '0');
  }
  *v = r;
  return true;
}

bool parse_u32(const std::string& s, DWORD* v) {
  uint64_t r;
  // 4294967296 parses as 64 bits but is refused here rather than cut to 0; *v is written only on
  // success.
  if (!parse_u64(s, &r) || r > 0xFFFFFFFFu) return false;
  *v = static_cast<DWORD>(r);
  return true;
}

bool parse_lane(const std::string& s, int* lane) {
  DWORD v = 0;
  // A DWORD cannot be negative, so the upper bound is the only one to check.
  if (!parse_u32(s, &v) || v >= kLanes) return false;
  *lane = static_cast<int>(v);
  return true;
}

bool parse_range(const std::string& s, DWORD* lo, DWORD* hi) {
  // The first dash splits: "3-7" gives 3 and 7. "3-" and "-7" fail because an empty half is no
  // number, "1-2-3" because "2-3" is none.
  const size_t dash = s.find('-');
  if (dash == std::string::npos) {
    if (!parse_u32(s, lo)) return false;
    *hi = *lo;
    return true;
  }
  // *lo may already be written when this returns false, so callers must go by the result.
  return parse_u32(s.substr(0, dash), lo) && parse_u32(s.substr(dash + 1), hi) && *lo <= *hi;
}

bool take_option(std::vector<std::string>& words, size_t first, const char* key, std::string* value) {
  // With the "=" in the compared prefix, key "at" takes "at=5" but not "attach=5".
  const std::string k = std::string(key) + "=";
  for (size_t i = first; i < words.size(); ++i) {
    if (words[i].compare(0, k.size(), k) == 0) {
      *value = words[i].substr(k.size());
      // Later words move down by one, so indexes past i no longer fit. A second word with the same
      // key stays in the list.
      words.erase(words.begin() + static_cast<long>(i));
      return true;
    }
  }
  return false;
}

bool parse_hex_words(const std::vector<std::string>& words, size_t first, std::vector<uint8_t>* out) {
  for (size_t i = first; i < words.size(); ++i)
    if (!tavro_tools::parse_hex(words[i].c_str(), out)) return false;
  // No words from first on also gives true, with nothing added to out.
  return true;
}

std::string to_hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t v : bytes) {
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

std::string hex2(unsigned v) {
  // The mask keeps the result at two digits: 0x1a5 gives "a5".
  char b[8];
  snprintf(b, sizeof b, "%02x", v & 0xFF);
  return b;
}

}  // namespace modsim
