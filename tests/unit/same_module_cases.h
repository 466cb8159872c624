// What a device number reaches after its module went away: the library's own
// reopen inside TAVRORead, and its open on first use, never open another
// module than the one the read channel was opened for. Shared by the tests
// of both editions: it uses only the exports they have in common.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "tavro.h"

namespace same_module {

const std::vector<uint8_t> kFromA = {0xA1, 0xA2};
const std::vector<uint8_t> kFromB = {0xB1, 0xB2, 0xB3};

struct Read {
  int result;
  std::vector<uint8_t> bytes;
  DWORD error;
};

inline Read read0() {
  std::vector<uint8_t> buffer(16, 0xEE);
  uint32_t n = 0xDEADBEEF;
  SetLastError(0);
  const int r = TAVRORead(0, buffer.data(), static_cast<uint32_t>(buffer.size()), &n, 10);
  const DWORD error = GetLastError();
  buffer.resize(r && n <= buffer.size() ? n : 0);
  return {r, buffer, r ? 0 : error};
}

// Modules A (interface 0) and B (interface 1) attached, device 0 = A, its
// read channel opened by the first read; then A is unplugged and B sends.
// Each case does something more and then reads device 0.
struct Case {
  std::string name;
  std::function<void()> then;  // after the unplug, before the read
  int result;
  std::vector<uint8_t> bytes;  // what the read returns
  DWORD error;                 // its last error when it fails
  bool b_read_open;            // whether B's read pipe is open afterwards
};

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

inline std::vector<Case> cases() {
  const DWORD kGone = ERROR_DEVICE_NOT_CONNECTED;
  return {
      // The failed transfer's reopen finds B under number 0 and refuses it.
      {"ReadAfterUnplug", [] {}, 0, {}, kGone, false},
      // Later reads find the channel closed and still refuse B.
      {"LaterReads",
       [] {
         read0();
         read0();
       },
       0,
       {},
       kGone,
       false},
      // Counting in between changes nothing.
      {"AfterACount",
       [] {
         read0();
         TAVROGetDeviceCount();
       },
       0,
       {},
       kGone,
       false},
      // A comes back at number 0: the reader gets it again.
      {"ModuleBack",
       [] {
         read0();
         winsim::set_present(0, true);
         winsim::module_send(0, kFromA);
       },
       1, kFromA, 0, false},
      // A comes back, but after B: number 0 is still B's.
      {"BackAtAnotherNumber",
       [] {
         read0();
         winsim::move_interface(0, 1);
         winsim::set_present(1, true);
       },
       0,
       {},
       kGone,
       false},
      // The refused reopen leaves the numbering as the application last saw
      // it: with A back, an open of the number's write channel reaches A,
      // not B, which the refusing read's refresh had found there.
      {"WriteChannelOpenedAfterTheRefusal",
       [] {
         read0();
         winsim::set_present(0, true);
         EXPECT_EQ(TAVROOpenWr(0), 1);
         EXPECT_TRUE(winsim::pipe_open(0, winsim::kWritePipe)) << "A";
         EXPECT_FALSE(winsim::pipe_open(1, winsim::kWritePipe)) << "B";
       },
       1,
       {},
       0,
       false},
      // The application's own open opens what the number stands for now.
      {"ApplicationOpensAgain",
       [] {
         read0();
         EXPECT_EQ(TAVROOpenRd(0), 1);
       },
       1, kFromB, 0, true},
      // And its own close ends the memory: the next read opens on first use.
      {"ApplicationClosed",
       [] {
         read0();
         EXPECT_EQ(TAVROCloseRd(0), 1);
       },
       1, kFromB, 0, true},
  };
}

// The machine of every case, made before the edition is loaded.
inline void machine() { winsim::add_modules(2); }

inline void run(const Case& c) {
  winsim::module_send(0, kFromA);
  const Read first = read0();
  ASSERT_EQ(first.result, 1);
  ASSERT_EQ(first.bytes, kFromA);

  winsim::set_present(0, false);
  winsim::module_send(1, kFromB);
  c.then();
  const Read got = read0();
  EXPECT_EQ(got.result, c.result);
  EXPECT_EQ(got.bytes, c.bytes);
  EXPECT_EQ(got.error, c.error);
  EXPECT_EQ(winsim::pipe_open(c.name == "BackAtAnotherNumber" ? 0 : 1, winsim::kReadPipe), c.b_read_open);
  // B's bytes are still there for whoever reads B, unless this read was B's.
  if (!c.b_read_open) {
    EXPECT_EQ(winsim::module_queued(c.name == "BackAtAnotherNumber" ? 0 : 1), kFromB.size());
  }
}

}  // namespace same_module
