// Small tools of the tests that move bytes of several modules at once: the
// simulator's laned sequences (modsim/README.md), a field of its answers,
// and a clock.
//
// Every module of such a test has a lane of its own: byte i of lane L is
// 8 * (i mod 31) + L, so a byte that reached the wrong module (or came from
// one) is told by its value alone, wherever it lands.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <stdint.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace lanes {

constexpr unsigned kLanes = 8;
constexpr unsigned kModulus = 31;

inline uint8_t byte(unsigned lane, uint64_t i) { return static_cast<uint8_t>(kLanes * (i % kModulus) + lane); }
// The lane of a byte, or -1 for one no lane has (248..255).
inline int lane_of(uint8_t b) { return b / kLanes < kModulus ? static_cast<int>(b % kLanes) : -1; }
// The place in its lane's sequence (mod 31) of a byte of that lane.
inline unsigned place_of(uint8_t b) { return b / kLanes; }

// "key=value" out of a simulator answer; UINT64_MAX when it is not there.
inline uint64_t field(const std::string& answer, const std::string& key) {
  std::istringstream in(answer);
  std::string word;
  while (in >> word)
    if (word.compare(0, key.size() + 1, key + "=") == 0)
      return std::strtoull(word.c_str() + key.size() + 1, nullptr, 10);
  return UINT64_MAX;
}

// Milliseconds from the performance counter.
inline double now_ms() {
  static const double tick = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return 1000.0 / static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) * tick;
}

// xorshift32: sizes, time-outs and pauses that differ from call to call.
struct Rng {
  uint32_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

}  // namespace lanes
