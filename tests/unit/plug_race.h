// A reader that must keep its module while another thread refreshes and
// modules come and go, with waits that really wait. Shared by both editions'
// tests (which include their edition's header first); make test-tsan runs
// them under ThreadSanitizer, where a race between two library calls shows
// as a report.
//
// Three modules, each sending its own numbered stream: A (device 0), read by
// one thread and unplugged and plugged back by another, time and again; B,
// which sends and is never read, so a read of device 0 that reaches B gets
// its bytes, and which is unplugged now and then too; C (device 2 at the
// start), read by a second thread through a channel opened once, and never
// unplugged. A fourth thread refreshes and
// translates in a loop, and opens, writes and closes device 1.
//
// What must hold: no byte of another module on either reader; A's bytes in
// order and without a gap between any two plug events; every byte C sent,
// once, in order; the reader of device 0 gets A again after its last return.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace plug_race {

enum : int { kA = 0, kB = 1, kC = 2, kModules = 3 };

// Module m's byte i. The streams use disjoint values, so every byte says
// which module sent it; within a stream, each byte is the one after the last
// modulo kSpan.
constexpr int kSpan = 85;
inline uint8_t stream_byte(int m, uint64_t i) { return static_cast<uint8_t>(m * kSpan + i % kSpan); }
inline int sender_of(uint8_t b) { return b / kSpan; }
inline uint8_t after(uint8_t b) { return static_cast<uint8_t>(b % kSpan == kSpan - 1 ? b - (kSpan - 1) : b + 1); }

// What one reader took from its device number.
struct Reader {
  int module = kA;
  std::vector<uint8_t> bytes;
  std::vector<std::string> faults;  // the first few, as text
  int fault_count = 0;
  int failed_reads = 0;
  std::map<DWORD, int> reasons;      // last error of each failed read
  std::atomic<int> events_seen{-1};  // plug events before the last read that brought bytes
  // Contiguity is owed between two bytes unless a plug event may have come
  // between them: the count of events was the same before the read of the
  // earlier and after the read of the later.
  int prev_before = -1;
  bool gaps_allowed = true;

  void fault(const std::string& what) {
    if (fault_count++ < 8) faults.push_back(what);
  }
  void take(const uint8_t* p, uint32_t n, int before, int after_read) {
    bool own = false;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t b = p[i];
      if (sender_of(b) != module) {
        fault("byte " + std::to_string(b) + " of module " + std::to_string(sender_of(b)) + " after " +
              std::to_string(bytes.size()) + " bytes");
        continue;
      }
      if (!bytes.empty() && b != after(bytes.back()) && !(gaps_allowed && prev_before != after_read))
        fault("byte " + std::to_string(b) + " after " + std::to_string(bytes.back()) + " with no plug event between");
      bytes.push_back(b);
      prev_before = before;
      own = true;
    }
    if (own) events_seen = before;
  }
};

struct Figures {
  int plug_rounds = 0;
  long refresh_rounds = 0;
  int inconsistent_rounds = 0;
  std::vector<std::string> inconsistencies;
  bool a_back = false;
  uint64_t c_sent = 0;
};

class PlugRace : public Lib {
 protected:
  // One round of the refreshing thread; returns "" or what was wrong.
  using RefreshRound = std::function<std::string(long round)>;

  static constexpr int kPlugRounds = 150;

  void run(const RefreshRound& refresh_round) {
    winsim::add_modules(kModules);
    load();
    // Device 0 is A and device 2 is C now; the channels stay on them.
    ASSERT_EQ(TAVROGetDeviceCount(), 3u);
    ASSERT_EQ(TAVROOpenRd(0), 1);
    ASSERT_EQ(TAVROOpenRd(2), 1);
    winsim::set_real_waits(true);

    std::mutex plug_mu;  // presence changes and sends do not interleave
    bool present[kModules] = {true, true, true};
    std::atomic<int> plug_events{0};
    std::atomic<bool> stop_sending{false}, stop_reading{false}, stop_refreshing{false};
    std::atomic<uint64_t> c_sent{0}, c_received{0};

    std::thread sender([&] {
      uint64_t next[kModules] = {};
      size_t chunk = 1;
      while (!stop_sending) {
        for (int m = 0; m < kModules; ++m) {
          std::lock_guard<std::mutex> g(plug_mu);
          if (!present[m] || winsim::module_queued(m) != 0) continue;
          std::vector<uint8_t> bytes(chunk);
          for (uint8_t& b : bytes) b = stream_byte(m, next[m]++);
          winsim::module_send(m, bytes);
          chunk = chunk % 23 + 1;
        }
        c_sent = next[kC];
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });

    auto read_loop = [&](uint32_t devNo, Reader& r, std::atomic<uint64_t>* count) {
      uint8_t buffer[64];
      for (uint32_t k = 0; !stop_reading; ++k) {
        const int before = plug_events;
        uint32_t n = 0;
        // Polls and time-outs of 1 to 3 ms: some end as bytes arrive.
        const int ok = TAVRORead(devNo, buffer, sizeof buffer, &n, k % 4);
        const int after_read = plug_events;
        if (!ok) {
          ++r.failed_reads;
          ++r.reasons[GetLastError()];
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          continue;
        }
        r.take(buffer, n, before, after_read);
        if (count) *count = r.bytes.size();
      }
    };
    Reader& a = reader_a_;
    Reader& c = reader_c_;
    a.module = kA;
    c.module = kC;
    c.gaps_allowed = false;
    std::thread reader_a([&] { read_loop(0, a, nullptr); });
    std::thread reader_c([&] { read_loop(2, c, &c_received); });

    std::thread refresher([&] {
      for (long k = 0; !stop_refreshing; ++k) {
        const std::string wrong = refresh_round(k);
        if (!wrong.empty() && figures_.inconsistent_rounds++ < 8) figures_.inconsistencies.push_back(wrong);
        figures_.refresh_rounds = k + 1;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });

    // A out for 1 to 4 ms and in for 1 to 6 ms, round after round; every
    // third round B too, once A is back, so device 1 is always there.
    for (int k = 0; k < kPlugRounds; ++k) {
      for (int m : {kA, kB}) {
        if (m == kB && k % 3 != 2) continue;
        for (bool in : {false, true}) {
          {
            std::lock_guard<std::mutex> g(plug_mu);
            winsim::set_present(m, in);
            present[m] = in;
          }
          ++plug_events;
          std::this_thread::sleep_for(std::chrono::milliseconds(in ? 1 + k % 6 : 1 + k % 4));
        }
      }
      figures_.plug_rounds = k + 1;
    }
    // A is in for good: its reader must get it back.
    const int last_event = plug_events;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (a.events_seen < last_event && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    figures_.a_back = a.events_seen >= last_event;

    stop_sending = true;
    sender.join();
    while (c_received < c_sent && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(5))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop_reading = true;
    reader_a.join();
    reader_c.join();
    stop_refreshing = true;
    refresher.join();
    figures_.c_sent = c_sent;
    winsim::set_real_waits(false);

    std::printf(
        "plug rounds %d, refresh rounds %ld, device 0: %zu bytes of A, %d failed reads; "
        "device 2: %zu of %llu bytes of C; device 1 took %d writes\n",
        figures_.plug_rounds, figures_.refresh_rounds, a.bytes.size(), a.failed_reads, c.bytes.size(),
        static_cast<unsigned long long>(figures_.c_sent), writes_taken_.load());
    for (const auto& [code, n] : a.reasons)
      std::printf("  device 0 failed %d times with last error %lu\n", n, static_cast<unsigned long>(code));
  }

  // The checks every edition's run ends with.
  // Opens device 1's write channel, writes a byte and closes it: "" or what
  // went wrong. Device 1 is B or C, never A: A leaves only after B is back.
  // Its channel opens; a write fails when B leaves meanwhile.
  std::string write_to_device1() {
    uint32_t sent = 0;
    if (TAVROOpenWr(1) != 1) return "device 1 does not open";
    if (TAVROWriteByte(1, 0x5A, &sent, 10) == 1 && sent == 1) ++writes_taken_;
    if (TAVROCloseWr(1) != 1) return "device 1 does not close";
    return "";
  }

  void expect_each_reader_kept_its_module() {
    EXPECT_EQ(reader_a_.faults, std::vector<std::string>{})
        << reader_a_.fault_count << " bytes on device 0 that were not A's next";
    EXPECT_TRUE(figures_.a_back) << "device 0 brought no byte of A after A's last return";
    EXPECT_GT(reader_a_.bytes.size(), 0u);
    EXPECT_EQ(reader_a_.reasons.count(0), 0u) << "a failed read of device 0 left no reason";
    EXPECT_EQ(reader_c_.faults, std::vector<std::string>{}) << reader_c_.fault_count << " faults on device 2";
    EXPECT_EQ(reader_c_.failed_reads, 0) << "C never left, so no read of its channel fails";
    EXPECT_EQ(reader_c_.bytes.size(), figures_.c_sent) << "every byte C sent, once";
    EXPECT_EQ(figures_.inconsistencies, std::vector<std::string>{})
        << figures_.inconsistent_rounds << " of " << figures_.refresh_rounds << " refresh rounds";
    EXPECT_TRUE(winsim::module_received(kA).empty()) << "writes to device 1 reached A";
    EXPECT_GT(writes_taken_.load(), 0) << "no write to device 1 went through";
  }

  Reader reader_a_, reader_c_;
  Figures figures_;
  std::atomic<int> writes_taken_{0};  // bytes device 1 took from the refreshing thread
};

}  // namespace plug_race
