// Reliability of the real DLLs under Wine, against modules simulated by
// modsim.exe: numbered byte streams both ways with short time-outs and small
// buffers, unplug and replug under load, eight modules at once, and the
// process's handles across loads and many transfers. Each test prints its
// figures on lines that start with "[ figures  ]".
//
// The numbered sequence is the simulator's: byte i of a stream is i mod 251
// (a prime, so a lost or repeated block shifts every byte after it). The
// simulator's pipes have no buffer, so a module's write completes only when
// the host has read it, and its count of bytes sent is the count the host
// has taken.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "e2e_fixture.h"

namespace {

using e2e::Edition;
using e2e::Library;

constexpr unsigned kModulus = 251;

// A call may take its time-out (twice for a read, which tries once more
// after a reopen) plus this much; it is a bound on hanging, not a speed goal.
// Overruns are some tens of ms even with four of these tests on two cores,
// but with two whole suites at once on two cores one write came back 994 ms
// late (Wine ends a wait only when its wineserver gets the CPU), so the
// bound leaves room for a starved machine; a call that hangs takes for ever.
constexpr double kMarginMs = 3000;

double now_ms() {
  static const double tick = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return 1000.0 / static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) * tick;
}

// xorshift32: buffer sizes and time-outs that differ from call to call.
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

void figures(const std::string& line) {
  std::printf("[ figures  ] %s\n", line.c_str());
  std::fflush(stdout);
}

// "key=value" out of a simulator answer.
uint64_t field(const std::string& answer, const std::string& key) {
  std::istringstream in(answer);
  std::string word;
  while (in >> word)
    if (word.compare(0, key.size() + 1, key + "=") == 0)
      return std::strtoull(word.c_str() + key.size() + 1, nullptr, 10);
  return UINT64_MAX;
}

// How long the calls of one kind took beyond their time-outs.
struct Overrun {
  double worst = 0;
  uint64_t calls = 0;
  void add(double took, double allowed) {
    ++calls;
    worst = std::max(worst, took - allowed);
  }
  void merge(const Overrun& o) {
    calls += o.calls;
    worst = std::max(worst, o.worst);
  }
};

// Reads the numbered sequence from device devNo: reads of 1 to 64 bytes with
// time-outs of 0 to 5 ms, each byte checked against its place. Stops after
// `want` bytes, at a mismatch, after a failed read, or at the deadline.
struct SequenceReader {
  uint64_t got = 0;
  uint64_t reads = 0, empty = 0, failures = 0;
  uint64_t mismatch_at = UINT64_MAX;
  unsigned expected_byte = 0, got_byte = 0;
  Overrun overrun;

  void run(const Library& lib, uint32_t devNo, uint64_t want, uint32_t seed, double deadline) {
    Rng rng{seed};
    uint8_t buf[64];
    while (got < want && now_ms() < deadline) {
      const uint32_t len = 1 + rng.below(64), timeout = rng.below(6);
      uint32_t n = 0xFFFFFFFF;
      const double t0 = now_ms();
      const int ok = lib.Read(devNo, buf, len, &n, timeout);
      overrun.add(now_ms() - t0, timeout);
      ++reads;
      if (!ok || n > len) {
        ++failures;
        return;
      }
      if (n == 0) ++empty;
      for (uint32_t i = 0; i < n; ++i, ++got) {
        if (buf[i] != got % kModulus) {
          mismatch_at = got;
          expected_byte = static_cast<unsigned>(got % kModulus);
          got_byte = buf[i];
          return;
        }
      }
    }
  }
};

// Writes the numbered sequence to device devNo in pieces of 1 to 64 bytes
// with time-outs from a poll to a second. A write that times out delivers
// what its count says (possibly nothing) and the rest is sent again.
struct SequenceWriter {
  uint64_t sent = 0;
  uint64_t writes = 0, timeouts = 0;
  Overrun overrun;

  void run(const Library& lib, uint32_t devNo, uint64_t want, uint32_t seed, double deadline) {
    static const uint32_t kTimeouts[] = {0, 1, 2, 5, 20, 1000};
    Rng rng{seed};
    uint8_t buf[64];
    while (sent < want && now_ms() < deadline) {
      const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(1 + rng.below(64), want - sent));
      const uint32_t timeout = kTimeouts[rng.below(6)];
      for (uint32_t i = 0; i < len; ++i) buf[i] = static_cast<uint8_t>((sent + i) % kModulus);
      uint32_t n = 0xFFFFFFFF;
      const double t0 = now_ms();
      const int ok = lib.Write(devNo, buf, len, &n, timeout);
      overrun.add(now_ms() - t0, timeout);
      ++writes;
      if (n > len) return;  // a count beyond the length: the check below fails
      if (!ok) ++timeouts;
      sent += n;
    }
  }
};

class Reliability : public e2e::ModulesTest, public ::testing::WithParamInterface<const Edition*> {
 protected:
  const Edition& edition() const { return *GetParam(); }
};

// ---- 1. No byte lost --------------------------------------------------------

// The module streams 10^6 numbered bytes in bursts of 1 to 128 with gaps of
// 0 to 1 ms while the host reads with time-outs of 0 to 5 ms and buffers of
// 1 to 64 bytes; at the same time a writer thread sends 10^6 numbered bytes,
// which the module checks the same way. Every byte arrives once, in order.
// The legacy edition moves its bytes through the same transfer code and
// differs in counting and opening only: it streams a fifth as much.
TEST_P(Reliability, NoByteLostEitherWay) {
  const uint64_t kBytes = edition().registry ? 1000000 : 200000;
  ASSERT_TRUE(sim.add(0, 1)) << sim.error();
  ASSERT_TRUE(sim.attach(0)) << sim.error();
  Library lib(edition());
  ASSERT_TRUE(lib.loaded()) << lib.error();
  ASSERT_EQ(lib.OpenWr(0), 1);
  ASSERT_EQ(lib.OpenRd(0), 1);
  ASSERT_TRUE(sim.ok("check 0 start")) << sim.error();
  ASSERT_TRUE(sim.ok("stream 0 " + std::to_string(kBytes) + " burst=1-128 gap=0-1 seed=7")) << sim.error();

  const double start = now_ms(), deadline = start + 240000;
  SequenceReader reader;
  SequenceWriter writer;
  std::thread r([&] { reader.run(lib, 0, kBytes, 11, deadline); });
  std::thread w([&] { writer.run(lib, 0, kBytes, 13, deadline); });
  r.join();
  w.join();
  const double took = now_ms() - start;

  EXPECT_EQ(reader.failures, 0u) << "a read failed";
  EXPECT_EQ(reader.mismatch_at, UINT64_MAX)
      << "byte " << reader.mismatch_at << " is " << reader.got_byte << ", expected " << reader.expected_byte;
  EXPECT_EQ(reader.got, kBytes);
  // Nothing more comes: no byte was delivered twice.
  uint8_t extra[64];
  uint32_t n = 0;
  EXPECT_EQ(lib.Read(0, extra, sizeof extra, &n, 50), 1);
  EXPECT_EQ(n, 0u) << "bytes beyond the stream";
  std::string answer;
  ASSERT_TRUE(sim.ok("stream 0", &answer)) << sim.error();
  EXPECT_EQ(field(answer, "sent"), kBytes) << answer;
  EXPECT_EQ(field(answer, "dropped"), 0u) << answer;

  EXPECT_EQ(writer.sent, kBytes);
  ASSERT_TRUE(sim.ok("wait 0 received " + std::to_string(writer.sent) + " 10000")) << sim.error();
  ASSERT_TRUE(sim.ok("check 0", &answer)) << sim.error();
  EXPECT_EQ(field(answer, "received"), writer.sent) << answer;
  EXPECT_EQ(field(answer, "mismatches"), 0u) << answer;

  EXPECT_LT(reader.overrun.worst, kMarginMs);
  EXPECT_LT(writer.overrun.worst, kMarginMs);
  char line[400];
  std::snprintf(line, sizeof line,
                "%s stream: %llu bytes read in %llu reads (%llu empty), %llu bytes written in %llu writes "
                "(%llu timed out), module check %s, %.1f s; worst overrun of a time-out: read %.1f ms, write %.1f ms",
                edition().name, static_cast<unsigned long long>(reader.got),
                static_cast<unsigned long long>(reader.reads), static_cast<unsigned long long>(reader.empty),
                static_cast<unsigned long long>(writer.sent), static_cast<unsigned long long>(writer.writes),
                static_cast<unsigned long long>(writer.timeouts), answer.c_str(), took / 1000, reader.overrun.worst,
                writer.overrun.worst);
  figures(line);
}

// ---- 2. Unplug and replug under load ---------------------------------------

// 100 cycles of unplug and replug while a reader and a writer thread keep
// transfers pending on one module. After each replug the module first sends
// a marker byte 0xFF (never part of the sequence, whose bytes are 0..250),
// then a new numbered stream; the writer reopens its channel and starts its
// sequence anew, which the module checks afresh. The read channel reopens
// by itself. Checked: no call overruns its time-out by more than the margin
// (a read may wait twice); every cycle moves bytes both ways; each cycle's
// bytes arrive in order, none lost before the unplug (at least what the
// module counted as sent) and none twice (at most one burst more: the one
// the unplug cut, which the host may have read in part). A second module
// stays attached with bytes ready (0xFE, never part of the sequence): while
// the first is out, device 0 is the second, and no read of device 0 may
// take them.
TEST_P(Reliability, UnplugAndReplugUnderLoad) {
  constexpr int kCycles = 100;
  constexpr uint64_t kBurstMax = 128;
  ASSERT_TRUE(sim.add(0, 2)) << sim.error();
  ASSERT_TRUE(sim.attach("0-1")) << sim.error();
  ASSERT_EQ(e2e::present_paths().at(0), sim.path(0)) << "module 0 must be device 0 for this test";
  ASSERT_TRUE(sim.ok("send 1 FE FE FE FE")) << sim.error();
  Library lib(edition());
  ASSERT_TRUE(lib.loaded()) << lib.error();
  ASSERT_EQ(lib.OpenWr(0), 1);
  ASSERT_EQ(lib.OpenRd(0), 1);

  // The writer's reopens and the reader's reads that may reopen take turns
  // here, so that each cycle's bytes can be counted exactly; the library
  // would let them run at once (the plug race tests do that).
  std::mutex opens;
  std::atomic<int> cycle{0};
  std::atomic<bool> done{false};
  std::vector<std::atomic<uint64_t>> seg_len(kCycles + 1);
  std::atomic<int> reader_seg{-1};
  std::string reader_error;
  std::atomic<uint64_t> read_failures{0}, write_failures{0}, reopens{0};
  Overrun read_overrun, write_overrun;

  auto start_cycle = [&](int k) {
    return sim.ok("check 0 start") && sim.ok("send 0 FF") &&
           sim.ok("stream 0 100000000 burst=1-" + std::to_string(kBurstMax) + " gap=0-1 seed=" + std::to_string(k + 1));
  };
  ASSERT_TRUE(start_cycle(0)) << sim.error();

  std::thread reader([&] {
    Rng rng{21};
    uint8_t buf[64];
    uint64_t expected = 0;
    int seg = -1;
    while (!done) {
      const uint32_t len = 1 + rng.below(64), timeout = rng.below(6);
      uint32_t n = 0;
      int ok;
      {
        std::lock_guard<std::mutex> hold(opens);
        const double t0 = now_ms();
        ok = lib.Read(0, buf, len, &n, timeout);
        read_overrun.add(now_ms() - t0, 2.0 * timeout);
      }
      if (!ok) {
        ++read_failures;
        Sleep(1);
        continue;
      }
      for (uint32_t i = 0; i < n; ++i) {
        if (buf[i] == 0xFF) {  // a new cycle's stream begins
          if (++seg > kCycles) {
            reader_error = "more markers than cycles";
            done = true;
            return;
          }
          expected = 0;
          reader_seg = seg;
          continue;
        }
        if (seg < 0 || buf[i] != expected % kModulus) {
          reader_error = "cycle " + std::to_string(seg) + ", byte " + std::to_string(expected) + ": got " +
                         std::to_string(buf[i]) + ", expected " + std::to_string(expected % kModulus);
          done = true;
          return;
        }
        ++expected;
        seg_len[seg] = expected;
      }
    }
  });

  std::thread writer([&] {
    static const uint32_t kTimeouts[] = {1, 2, 5, 20, 100};
    Rng rng{23};
    uint8_t buf[64];
    uint64_t pos = 0;
    int mine = 0;  // the cycle whose channel and sequence this is
    while (!done) {
      const uint32_t len = 1 + rng.below(64), timeout = kTimeouts[rng.below(5)];
      for (uint32_t i = 0; i < len; ++i) buf[i] = static_cast<uint8_t>((pos + i) % kModulus);
      uint32_t n = 0;
      const double t0 = now_ms();
      const int ok = lib.Write(0, buf, len, &n, timeout);
      write_overrun.add(now_ms() - t0, timeout);
      pos += n;
      if (ok) continue;
      ++write_failures;
      if (cycle.load() != mine) {
        std::lock_guard<std::mutex> hold(opens);
        // Told of the replug, it counts first, as an application does on a
        // device change: an open by number tries the numbering of the last
        // refresh first, and the reader's failed reads refreshed while module
        // 0 was out, when device 0 was the second module.
        lib.GetDeviceCount();
        if (lib.OpenWr(0)) {
          mine = cycle.load();
          pos = 0;
          ++reopens;
        }
      } else {
        Sleep(1);
      }
    }
  });

  // Waits until cycle k has moved bytes both ways.
  auto progress = [&](int k, std::string* why) {
    const double until = now_ms() + 20000;
    std::string answer;
    while (now_ms() < until && !done) {
      if (reader_seg.load() == k && seg_len[k] > 0 && sim.ok("check 0", &answer) && field(answer, "received") > 0 &&
          field(answer, "received") != UINT64_MAX)
        return true;
      Sleep(2);
    }
    // The reader sets done after its error, which it wrote first.
    if (done) {
      *why = "the reader stopped: " + reader_error;
    } else {
      *why = "cycle " + std::to_string(k) + ": no progress (read " + std::to_string(seg_len[k].load()) +
             ", module check " + answer + ")";
    }
    return false;
  };

  Rng rng{29};
  std::vector<uint64_t> sent(kCycles + 1), checked(kCycles + 1);
  std::string failure;
  const double start = now_ms();
  for (int k = 0; k <= kCycles && failure.empty(); ++k) {
    if (!progress(k, &failure)) break;
    Sleep(5 + rng.below(30));  // more load, then pull the plug mid-stream
    std::string answer;
    if (!sim.ok("check 0", &answer)) {
      failure = sim.error();
      break;
    }
    checked[k] = field(answer, "received");
    if (field(answer, "mismatches") != 0) failure = "cycle " + std::to_string(k) + ": the module's check: " + answer;
    if (k == kCycles) break;
    if (!sim.detach(0) || !sim.ok("stream 0", &answer)) {
      failure = sim.error();
      break;
    }
    sent[k] = field(answer, "sent");
    Sleep(rng.below(20));
    if (!sim.attach(0) || !start_cycle(k + 1)) {
      failure = sim.error();
      break;
    }
    cycle = k + 1;
  }
  const double took = now_ms() - start;
  done = true;
  reader.join();
  writer.join();
  ASSERT_EQ(failure, "");
  ASSERT_EQ(reader_error, "");

  for (int k = 0; k < kCycles; ++k) {
    EXPECT_GE(seg_len[k].load(), sent[k]) << "cycle " << k << ": bytes the module sent were lost";
    EXPECT_LE(seg_len[k].load(), sent[k] + kBurstMax) << "cycle " << k << ": more bytes than the module sent";
  }
  EXPECT_GE(reopens.load(), static_cast<uint64_t>(kCycles)) << "the writer reopened after every replug";
  std::string other;
  ASSERT_TRUE(sim.ok("status 1", &other)) << sim.error();
  EXPECT_EQ(field(other, "sent"), 0u) << "the host read the second module's bytes";
  EXPECT_EQ(sim.written(1), std::vector<uint8_t>{}) << "the host wrote to the second module";
  EXPECT_LT(read_overrun.worst, kMarginMs);
  EXPECT_LT(write_overrun.worst, kMarginMs);
  uint64_t read_total = 0, written_total = 0;
  for (int k = 0; k <= kCycles; ++k) {
    read_total += seg_len[k];
    written_total += checked[k];
  }
  char line[400];
  std::snprintf(line, sizeof line,
                "%s replug: %d cycles in %.1f s, %llu bytes read and %llu written and checked, %llu reads and %llu "
                "writes failed on the unplugs, %llu write reopens; worst overrun: read %.1f ms (of 2 x its time-out), "
                "write %.1f ms",
                edition().name, kCycles, took / 1000, static_cast<unsigned long long>(read_total),
                static_cast<unsigned long long>(written_total), static_cast<unsigned long long>(read_failures.load()),
                static_cast<unsigned long long>(write_failures.load()), static_cast<unsigned long long>(reopens.load()),
                read_overrun.worst, write_overrun.worst);
  figures(line);
}

// ---- 3. Eight modules at once ----------------------------------------------

// Eight modules, each with a reader and a writer thread moving 10^5
// numbered bytes each way as in the first test. The channels are opened
// first, from one thread; the transfers then share nothing.
TEST_P(Reliability, EightModulesAReaderAndAWriterOnEach) {
  constexpr unsigned kModules = 8;
  const uint64_t kBytes = 100000;
  ASSERT_TRUE(sim.add(0, kModules)) << sim.error();
  ASSERT_TRUE(sim.attach("all")) << sim.error();
  Library lib(edition());
  ASSERT_TRUE(lib.loaded()) << lib.error();
  ASSERT_EQ(lib.GetDeviceCount(), kModules);
  // Device d is the module the platform lists d-th.
  const std::vector<std::string> present = e2e::present_paths();
  ASSERT_EQ(present.size(), kModules);
  std::vector<unsigned> module(kModules);
  for (uint32_t d = 0; d < kModules; ++d) {
    const int m = sim.module_of(present[d]);
    ASSERT_GE(m, 0);
    module[d] = static_cast<unsigned>(m);
    ASSERT_EQ(lib.OpenWr(d), 1);
    ASSERT_EQ(lib.OpenRd(d), 1);
    ASSERT_TRUE(sim.ok("check " + std::to_string(m) + " start")) << sim.error();
  }
  for (uint32_t d = 0; d < kModules; ++d)
    ASSERT_TRUE(sim.ok("stream " + std::to_string(module[d]) + " " + std::to_string(kBytes) +
                       " burst=1-128 gap=0-1 seed=" + std::to_string(d + 1)))
        << sim.error();

  const double start = now_ms(), deadline = start + 240000;
  std::vector<SequenceReader> readers(kModules);
  std::vector<SequenceWriter> writers(kModules);
  std::vector<std::thread> threads;
  for (uint32_t d = 0; d < kModules; ++d) {
    threads.emplace_back([&, d] { readers[d].run(lib, d, kBytes, 100 + d, deadline); });
    threads.emplace_back([&, d] { writers[d].run(lib, d, kBytes, 200 + d, deadline); });
  }
  for (std::thread& t : threads) t.join();
  const double took = now_ms() - start;

  Overrun read_overrun, write_overrun;
  uint64_t read_total = 0, written_total = 0;
  for (uint32_t d = 0; d < kModules; ++d) {
    SCOPED_TRACE("device " + std::to_string(d));
    const std::string m = std::to_string(module[d]);
    EXPECT_EQ(readers[d].failures, 0u);
    EXPECT_EQ(readers[d].mismatch_at, UINT64_MAX) << "byte " << readers[d].mismatch_at << " is " << readers[d].got_byte
                                                  << ", expected " << readers[d].expected_byte;
    EXPECT_EQ(readers[d].got, kBytes);
    std::string answer;
    ASSERT_TRUE(sim.ok("stream " + m, &answer)) << sim.error();
    EXPECT_EQ(field(answer, "sent"), kBytes) << answer;
    EXPECT_EQ(writers[d].sent, kBytes);
    ASSERT_TRUE(sim.ok("wait " + m + " received " + std::to_string(writers[d].sent) + " 10000")) << sim.error();
    ASSERT_TRUE(sim.ok("check " + m, &answer)) << sim.error();
    EXPECT_EQ(field(answer, "received"), writers[d].sent) << answer;
    EXPECT_EQ(field(answer, "mismatches"), 0u) << answer;
    read_overrun.merge(readers[d].overrun);
    write_overrun.merge(writers[d].overrun);
    read_total += readers[d].got;
    written_total += field(answer, "received");
  }
  EXPECT_LT(read_overrun.worst, kMarginMs);
  EXPECT_LT(write_overrun.worst, kMarginMs);
  char line[300];
  std::snprintf(line, sizeof line,
                "%s eight modules: %llu bytes read and %llu written and checked in %.1f s by 16 threads, "
                "%llu reads and %llu writes; worst overrun: read %.1f ms, write %.1f ms",
                edition().name, static_cast<unsigned long long>(read_total),
                static_cast<unsigned long long>(written_total), took / 1000,
                static_cast<unsigned long long>(read_overrun.calls),
                static_cast<unsigned long long>(write_overrun.calls), read_overrun.worst, write_overrun.worst);
  figures(line);
}

// ---- 4. Handles -------------------------------------------------------------

// Wine 8 answers 0 to GetProcessHandleCount. It does hand out the lowest
// free handle value, so the values that eight new handles get show which
// low slots are free: a handle left open takes one of them, and the next
// probe differs.
std::vector<uintptr_t> probe() {
  HANDLE h[8];
  std::vector<uintptr_t> values;
  for (HANDLE& e : h) {
    e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    values.push_back(reinterpret_cast<uintptr_t>(e));
  }
  for (HANDLE e : h) CloseHandle(e);
  return values;
}

std::string show(const std::vector<uintptr_t>& v) {
  std::string s;
  char b[24];
  for (uintptr_t x : v) {
    std::snprintf(b, sizeof b, "%s%#llx", s.empty() ? "" : " ", static_cast<unsigned long long>(x));
    s += b;
  }
  return s;
}

// First the probe itself: it must see a handle left open (an event, and a
// module's pipe opened and not closed), and see it closed again. Then the
// DLL loaded, used (channels left open) and unloaded three times leaves the
// process's handles as they were before; and 10^4 transfers on two modules
// (writes, and reads that the module's echo feeds or that time out) leave
// them as they were after the first transfer on each channel.
TEST_P(Reliability, HandlesAfterUnloadAndAfterManyTransfers) {
  constexpr int kTransfers = 10000;
  ASSERT_TRUE(sim.add(0, 2)) << sim.error();
  ASSERT_TRUE(sim.attach("all")) << sim.error();

  const std::vector<uintptr_t> clean = probe();
  EXPECT_EQ(probe(), clean) << "the probe is not stable";
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  EXPECT_NE(probe(), clean) << "the probe misses an event left open";
  CloseHandle(event);
  EXPECT_EQ(probe(), clean);
  HANDLE pipe = CreateFileA((sim.path(0) + "\\PIPE01").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  // Until the simulator has seen this open, its PIPE01 still reads
  // "listening", and waiting for that after the close would not wait for it
  // to serve the pipe again.
  ASSERT_TRUE(sim.wait_pipe(0, "wr", "open")) << sim.error();
  const std::vector<uintptr_t> leaking = probe();
  EXPECT_NE(leaking, clean) << "the probe misses a channel left open";
  CloseHandle(pipe);
  EXPECT_EQ(probe(), clean);
  ASSERT_TRUE(sim.wait_pipe(0, "wr", "listening")) << sim.error();

  const std::vector<uintptr_t> before = probe();
  // (No SCOPED_TRACE here: the first one on a thread takes a handle of
  // GoogleTest's own for good, which the probe would see.)
  for (int round = 0; round < 3; ++round) {
    Library lib(edition());
    ASSERT_TRUE(lib.loaded()) << lib.error();
    ASSERT_EQ(lib.GetDeviceCount(), 2u) << "round " << round;
    ASSERT_EQ(lib.OpenWr(0), 1) << "round " << round;
    const uint8_t bytes[] = {1, 2, 3, 4};
    uint32_t n = 0;
    EXPECT_EQ(lib.Write(0, bytes, sizeof bytes, &n, 2000), 1) << "round " << round;
    ASSERT_TRUE(sim.ok("send 1 05 06")) << sim.error();
    EXPECT_EQ(e2e::read_until(lib, 1, 2).size(), 2u) << "round " << round;
    // Both channels seen open by the simulator (module 0 has the bytes,
    // module 1's PIPE02 has sent the reply), so the waits for "listening"
    // below wait for the closes.
    ASSERT_TRUE(sim.ok("wait 0 received " + std::to_string(sizeof bytes * (round + 1)))) << sim.error();
    lib.unload();  // both channels still open: the unload closes them
    EXPECT_EQ(probe(), before) << "round " << round << ": the unload left handles open";
    for (unsigned m : {0u, 1u}) {
      ASSERT_TRUE(sim.wait_pipe(m, "wr", "listening")) << sim.error();
      ASSERT_TRUE(sim.wait_pipe(m, "rd", "listening")) << sim.error();
    }
  }
  const std::vector<uintptr_t> unloaded = probe();

  Library lib(edition());
  ASSERT_TRUE(lib.loaded()) << lib.error();
  ASSERT_TRUE(sim.ok("echo 0 on") && sim.ok("echo 1 on")) << sim.error();
  uint8_t buf[64] = {};
  uint32_t n = 0;
  for (uint32_t d = 0; d < 2; ++d) {
    ASSERT_EQ(lib.OpenWr(d), 1);
    EXPECT_EQ(lib.Write(d, buf, 8, &n, 2000), 1);
    EXPECT_EQ(e2e::read_until(lib, d, 8).size(), 8u);  // opens the read channel
  }
  const std::vector<uintptr_t> first = probe();
  Rng rng{31};
  uint64_t failed = 0, bytes_read = 0;
  const double start = now_ms();
  for (int i = 0; i < kTransfers; ++i) {
    const uint32_t d = rng.below(2);
    const int ok =
        i % 2 ? lib.Read(d, buf, 1 + rng.below(64), &n, rng.below(3)) : lib.Write(d, buf, 1 + rng.below(16), &n, 1000);
    if (!ok) ++failed;
    if (i % 2 && ok) bytes_read += n;
  }
  const double took = now_ms() - start;
  const std::vector<uintptr_t> after = probe();
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(after, first) << "handles piled up over the transfers";
  figures(std::string(edition().name) + " handles: new handles get " + show(clean) + " before any load; " +
          show(leaking) + " with one channel left open; " + show(unloaded) + " after 3 loads and unloads; " +
          show(first) + " after the first transfers, " + show(after) + " after " + std::to_string(kTransfers) +
          " more (" + std::to_string(bytes_read) + " bytes echoed back, " + std::to_string(static_cast<int>(took)) +
          " ms)");
}

const Edition* const kEditions[] = {&e2e::kTavroDll, &e2e::kTavro};
std::string edition_name(const ::testing::TestParamInfo<const Edition*>& info) { return info.param->name; }
INSTANTIATE_TEST_SUITE_P(Wine, Reliability, ::testing::ValuesIn(kEditions), edition_name);

}  // namespace
