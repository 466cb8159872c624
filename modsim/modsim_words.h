// The words of the simulator's command language: a command line split into
// words, the numbers, ranges and key=value options among them, and the hex
// of bytes both ways. What a word means is the command's (modsim_commands.cpp).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace modsim {

// Words separated by spaces, tabs or carriage returns: a line that came with
// "\r\n" reads as one that came with "\n".
std::vector<std::string> split(const std::string& line);

// Decimal digits only, no sign: a number a person or a test wrote.
bool parse_u64(const std::string& s, uint64_t* v);
bool parse_u32(const std::string& s, DWORD* v);
// A lane number, 0 .. kLanes - 1.
bool parse_lane(const std::string& s, int* lane);
// "N" (lo = hi = N) or "LO-HI" with LO <= HI.
bool parse_range(const std::string& s, DWORD* lo, DWORD* hi);

// Takes the first "key=value" word from words[first] on out of the words, so
// that options may stand anywhere after the fixed words; false when there is
// none.
bool take_option(std::vector<std::string>& words, size_t first, const char* key, std::string* value);

// The bytes of words[first] on, each word in a form the tools read
// (hex_bytes.h): "81 05 02", "810502" and "0x81 0x05 0x02" are the same
// three bytes. False at the first word that is not hex.
bool parse_hex_words(const std::vector<std::string>& words, size_t first, std::vector<uint8_t>* out);

// Bytes as answers show them: two lower-case digits each, no spaces.
std::string to_hex(const std::vector<uint8_t>& bytes);
// One byte so.
std::string hex2(unsigned v);

}  // namespace modsim
