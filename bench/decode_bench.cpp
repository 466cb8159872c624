// Decoder throughput: TAVRODecodeTouch over one large buffer of touch
// reports, beside a plain byte loop over the same buffer, which stands for
// the speed at which the machine can read the bytes at all.
//
// Prints the median of repeated runs of each, in GB/s (10^9 bytes per
// second), and their ratio (how many times longer the decoder takes), as
// lines of bench/run.sh's table. The two alternate run by run, so that a
// slow patch of a shared machine costs both alike.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "tavro_dll.h"

namespace {

using Clock = std::chrono::steady_clock;

// A panel's stream: strokes of reports (an x group and a y group each), a
// pen lift after each stroke, and now and then a group cut short, a stray
// data byte or a byte of no meaning, as a read that starts mid-report or a
// noisy line gives them.
std::vector<uint8_t> mixed_reports(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> coord(0, 16383), pick(0, 99), stroke(1, 40), noise(0x84, 0xFF);
  std::vector<uint8_t> out;
  out.reserve(size + 512);
  while (out.size() < size) {
    const int n = stroke(rng);
    for (int i = 0; i < n; ++i) {
      const int x = coord(rng), y = coord(rng);
      const uint8_t report[6] = {0x81, uint8_t(x & 0x7F), uint8_t(x >> 7), 0x82, uint8_t(y & 0x7F), uint8_t(y >> 7)};
      out.insert(out.end(), report, report + 6);
      const int p = pick(rng);
      if (p < 3) {
        out.push_back(rng() % 2 ? 0x81 : 0x82);  // a group cut short
        out.push_back(uint8_t(coord(rng) & 0x7F));
      } else if (p < 5) {
        out.push_back(uint8_t(coord(rng) & 0x7F));  // a stray data byte
      } else if (p < 7) {
        out.push_back(uint8_t(noise(rng)));  // a byte of no meaning
      }
    }
    out.push_back(0x83);
  }
  out.resize(size);
  return out;
}

// The reference: one pass that looks at every byte and keeps a running
// result, so that no byte can be skipped.
__attribute__((noinline)) uint64_t byte_loop(const uint8_t* p, size_t n) {
  uint64_t markers = 0;
  for (size_t i = 0; i < n; ++i) markers += p[i] >> 7;
  return markers;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t size = 64u << 20;
  const int runs = argc > 1 ? atoi(argv[1]) : 21;
  const std::vector<uint8_t> data = mixed_reports(size, 20240611);

  std::vector<double> decode_s, loop_s;
  volatile uint64_t sink = 0;
  for (int r = 0; r < runs + 1; ++r) {
    double d = 0, l = 0;
    for (int k = 0; k < 2; ++k) {
      // Each leads every other run.
      const auto t0 = Clock::now();
      if ((k + r) % 2 == 0) {
        int32_t touched = -1, x = -1, y = -1;
        if (TAVRODecodeTouch(data.data(), static_cast<uint32_t>(size), &touched, &x, &y) != 1) {
          fprintf(stderr, "decode_bench: the reports were not seen\n");
          return 1;
        }
        d = seconds_since(t0);
        sink = sink + touched + x + y;
      } else {
        sink = sink + byte_loop(data.data(), size);
        l = seconds_since(t0);
      }
    }
    if (r == 0) continue;  // a first run to settle in
    decode_s.push_back(d);
    loop_s.push_back(l);
  }
  // Goals: at least 1 GB/s, and within 3 times the time of the byte loop.
  const double decode_gbs = size / median(decode_s) / 1e9;
  const double loop_gbs = size / median(loop_s) / 1e9;
  const double ratio = loop_gbs / decode_gbs;
  const char* what = "64 MiB of mixed reports";
  printf("decode\t%s\tbyte loop over the same buffer\t%.2f\tGB/s\t%d\n", what, loop_gbs, runs);
  printf("decode\t%s\tTAVRODecodeTouch\t%.2f\tGB/s\t%d\t%.3f\t<= 3.00 (and >= 1 GB/s)\t%s\n", what, decode_gbs, runs,
         ratio, ratio <= 3 && decode_gbs >= 1 ? "yes" : "NO");
  return 0;
}
