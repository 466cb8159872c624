// Counting what the library holds of the platform -- open handles (files,
// events, device information sets) and heap blocks (path copies) -- across
// load and unload, and across many transfers. Shared by the tests of both
// editions: it uses only the exports they have in common.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "fixture.h"
#include "tavro.h"

namespace leak {

struct Held {
  int handles;
  size_t blocks;
  bool operator==(const Held& o) const { return handles == o.handles && blocks == o.blocks; }
};

inline std::ostream& operator<<(std::ostream& os, const Held& h) {
  return os << h.handles << " handles, " << h.blocks << " heap blocks";
}

inline Held held() { return {winsim::open_handles(), winsim::live_allocations()}; }

// A figure for the record, one line per measure.
inline void report(const char* edition, const char* what, const Held& before, const Held& after) {
  std::printf("[ figures  ] %s %s: before %d handles %zu blocks, after %d handles %zu blocks\n", edition, what,
              before.handles, before.blocks, after.handles, after.blocks);
}

// Three modules, loaded and unloaded three times: idle, with channels left
// open, and after a session of opens, transfers and closes. The platform
// holds after each unload what it held before the first load.
inline void load_and_unload(const char* edition, const std::function<void()>& load,
                            const std::function<void()>& unload) {
  winsim::add_modules(3);
  const Held before = held();
  Held loaded{};
  for (int round = 0; round < 3; ++round) {
    load();
    if (round == 0) loaded = held();
    EXPECT_EQ(held(), loaded) << "round " << round << ": load holds what the first load held";
    if (round >= 1) {
      ASSERT_EQ(TAVROOpenWr(0), 1);
      ASSERT_EQ(TAVROOpenRd(2), 1);
    }
    if (round == 2) {
      uint8_t b[8] = {};
      uint32_t n = 0;
      winsim::module_send(2, {1, 2, 3});
      EXPECT_EQ(TAVROWrite(0, b, sizeof b, &n, 10), 1);
      EXPECT_EQ(TAVRORead(2, b, sizeof b, &n, 10), 1);
      EXPECT_EQ(TAVRORead(1, b, sizeof b, &n, 0), 1);  // opens its own channel
      EXPECT_EQ(TAVROCloseWr(0), 1);
    }
    unload();
    EXPECT_EQ(held(), before) << "round " << round << ": unload gives back all";
  }
  report(edition, "load", before, loaded);
  report(edition, "load/unload x3", before, held());
}

// 10^4 transfers on two modules, each with its own fate from every kind the
// platform can give, both ways; every 500 an unplug and replug, after which
// the read reopens its channel by itself and the writer reopens its own.
// Afterwards the platform holds exactly what it held after the first.
inline void many_transfers(const char* edition, int count) {
  using winsim::Fate;
  const Fate fates[] = {winsim::now({1, 2, 3}),
                        winsim::during_wait({4, 5}),
                        winsim::in_window({6}),
                        winsim::never(),
                        winsim::fail(ERROR_GEN_FAILURE),
                        winsim::fail(ERROR_HANDLE_EOF),
                        winsim::pending_fail(ERROR_BROKEN_PIPE),
                        winsim::wait_fails()};
  const int kinds = static_cast<int>(sizeof fates / sizeof fates[0]);
  const int kFirstFailure = 4;  // fates from here on fail the transfer
  ASSERT_EQ(TAVROOpenWr(0), 1);
  ASSERT_EQ(TAVROOpenWr(1), 1);
  uint8_t buffer[64] = {};
  uint32_t n = 0;
  auto one = [&](int i) {
    const uint32_t d = static_cast<uint32_t>(i / 2 % 2);
    const Fate& f = fates[i / 4 % kinds];
    if (i % 2) {
      winsim::queue_fate(static_cast<int>(d), winsim::kWritePipe, f);
      TAVROWrite(d, buffer, 1 + i % 64, i % 3 ? &n : nullptr, static_cast<uint32_t>(i % 7));
    } else {
      // A read that fails tries once more (after a reopen): its second
      // attempt gets a fate too.
      winsim::queue_fate(static_cast<int>(d), winsim::kReadPipe, f);
      if (i / 4 % kinds >= kFirstFailure) winsim::queue_fate(static_cast<int>(d), winsim::kReadPipe, winsim::now({7}));
      TAVRORead(d, buffer, 1 + i % 64, i % 3 ? &n : nullptr, static_cast<uint32_t>(i % 7));
    }
  };
  // The first transfer on each of the four channels; the reads open theirs.
  for (int i = 0; i < 4; ++i) one(i);
  const Held first = held();
  for (int i = 4; i < count; ++i) {
    if (i % 500 == 0) {
      winsim::set_present(i / 500 % 2, false);
      winsim::set_present(i / 500 % 2, true);
      ASSERT_EQ(TAVROOpenWr(i / 500 % 2), 1) << i;
    }
    one(i);
    if (i % 1000 == 0) {
      ASSERT_EQ(held(), first) << "after " << i << " transfers";
    }
  }
  EXPECT_EQ(held(), first);
  EXPECT_EQ(winsim::violations(), std::vector<std::string>{});
  EXPECT_EQ(winsim::pending_operations(), 0);
  report(edition, (std::to_string(count) + " transfers").c_str(), first, held());
}

}  // namespace leak
