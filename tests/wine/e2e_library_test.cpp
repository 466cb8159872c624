// Both DLLs end to end: loaded with LoadLibraryA as an application loads
// them, running on Wine's own SetupAPI and kernel32, against modules that
// modsim.exe registers, attaches, unplugs and serves. What a test expects of
// the numbering comes from the platform's own listing (the order Wine
// enumerates in), and every id from zlib over the real device path.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "e2e_fixture.h"

namespace {

using e2e::Edition;
using e2e::Library;

const uint8_t kPenLift = 0x83;

class Editions : public e2e::ModulesTest, public ::testing::WithParamInterface<const Edition*> {
 protected:
  const Edition& edition() const { return *GetParam(); }

  // Bytes of the module's PIPE02 that the host has read (the pipes have no
  // buffer, so what the simulator counts as sent the host has taken).
  uint64_t sent_by(unsigned module) {
    std::string answer;
    if (!sim.ok("status " + std::to_string(module), &answer)) return UINT64_MAX;
    const size_t at = answer.find(" sent=");
    return at == std::string::npos ? UINT64_MAX : std::strtoull(answer.c_str() + at + 6, nullptr, 10);
  }

  void unplug_while_read(bool refresher);

  // Device number d must reach the module the platform lists d-th among the
  // attached ones: a byte written through device d arrives there. With
  // rows_in_platform_order, registry rows are also the platform's order of
  // registered modules (not so when rows were added after the last scan).
  void expect_numbering(const Library& lib, const std::vector<std::string>& present,
                        bool rows_in_platform_order = true) {
    for (uint32_t d = 0; d < present.size(); ++d) {
      SCOPED_TRACE("device " + std::to_string(d));
      const int m = sim.module_of(present[d]);
      ASSERT_GE(m, 0) << present[d];
      ASSERT_EQ(lib.OpenWr(d), 1);
      uint32_t n = 0;
      EXPECT_EQ(lib.WriteByte(d, static_cast<uint8_t>(0xD0 + d), &n, 2000), 1);
      EXPECT_EQ(n, 1u);
      EXPECT_EQ(lib.CloseWr(d), 1);
      EXPECT_EQ(sim.written(static_cast<unsigned>(m)), std::vector<uint8_t>{static_cast<uint8_t>(0xD0 + d)})
          << "module " << m;
      // Served again before anything opens it next.
      EXPECT_TRUE(sim.wait_pipe(static_cast<unsigned>(m), "wr", "listening")) << sim.error();
    }
    if (!lib.edition().registry) return;
    // The translations agree with the platform's listing.
    const std::vector<std::string> registered = e2e::registered_paths();
    for (uint32_t d = 0; d < present.size(); ++d) {
      if (rows_in_platform_order) {
        EXPECT_EQ(lib.DevNoToRegDevNo(d), static_cast<uint32_t>(e2e::index_of(registered, present[d]))) << d;
      }
      EXPECT_EQ(lib.DevNoToId(d), e2e::id_of(present[d])) << d;
      EXPECT_EQ(lib.IdToDevNo(e2e::id_of(present[d])), d);
    }
    const uint32_t beyond = static_cast<uint32_t>(present.size());
    EXPECT_EQ(lib.DevNoToRegDevNo(beyond), DEVNO_NONE);
    EXPECT_EQ(lib.DevNoToId(beyond), ID_NONE);
  }
};

// Five registered, three attached; then one unplugged and one plugged in:
// device numbers follow the attached modules only, in the platform's order,
// without a new registry scan.
TEST_P(Editions, NumbersTheAttachedModulesInThePlatformsOrder) {
  ASSERT_TRUE(sim.add(0, 5)) << sim.error();
  for (unsigned m : {0u, 2u, 4u}) ASSERT_TRUE(sim.attach(m)) << sim.error();
  Library lib(edition());
  ASSERT_TRUE(lib.loaded()) << lib.error();

  std::vector<std::string> present = e2e::present_paths();
  ASSERT_EQ(present.size(), 3u);
  EXPECT_EQ(lib.GetDeviceCount(), 3u);
  expect_numbering(lib, present);
  if (edition().registry) {
    // Unplugged modules stay registered but have no device number.
    for (unsigned m : {1u, 3u}) {
      const uint32_t id = e2e::id_of(sim.path(m));
      const uint32_t r = lib.IdToRegDevNo(id);
      EXPECT_LT(r, 5u) << "module " << m;
      EXPECT_EQ(lib.IdToDevNo(id), DEVNO_NONE) << "module " << m;
      EXPECT_EQ(lib.RegDevNoToDevNo(r), DEVNO_NONE) << "module " << m;
    }
  }

  ASSERT_TRUE(sim.detach(2)) << sim.error();
  present = e2e::present_paths();
  ASSERT_EQ(present.size(), 2u);
  EXPECT_EQ(lib.GetDeviceCount(), 2u);
  expect_numbering(lib, present);
  // The number that is gone opens nothing, after one more count.
  EXPECT_EQ(lib.OpenWr(2), 0);

  ASSERT_TRUE(sim.attach(1)) << sim.error();
  ASSERT_TRUE(sim.attach(3)) << sim.error();
  present = e2e::present_paths();
  ASSERT_EQ(present.size(), 4u);
  EXPECT_EQ(lib.GetDeviceCount(), 4u);
  expect_numbering(lib, present);
}

// A module registered while the library is loaded, listed between two
// attached ones: it is numbered at once with the others, and the modules
// after it keep theirs. tavro_dll gives it a new registry row after the
// rows of the scan at load (their numbers and ids stay) and opens it by id
// without a rescan; a rescan then puts the rows in the platform's order and
// every device number stays on its module. The legacy edition keeps no
// registry.
TEST_P(Editions, NumbersAModuleInstalledAfterLoadWithTheOthers) {
  ASSERT_TRUE(sim.add(0, 1)) << sim.error();
  ASSERT_TRUE(sim.add(2, 1)) << sim.error();
  ASSERT_TRUE(sim.attach("0")) << sim.error();
  ASSERT_TRUE(sim.attach("2")) << sim.error();
  Library lib(edition());
  ASSERT_TRUE(lib.loaded()) << lib.error();
  EXPECT_EQ(lib.GetDeviceCount(), 2u);

  ASSERT_TRUE(sim.add(1, 1)) << sim.error();
  ASSERT_TRUE(sim.attach("1")) << sim.error();
  const std::vector<std::string> present = e2e::present_paths();
  ASSERT_EQ(present.size(), 3u);
  ASSERT_EQ(present[1], sim.path(1)) << "the new module must be listed between the others for this test";
  const uint32_t ids[3] = {e2e::id_of(sim.path(0)), e2e::id_of(sim.path(1)), e2e::id_of(sim.path(2))};

  if (edition().registry) {
    uint32_t listed[4] = {0, 0, 0, 0}, rows[4] = {9, 9, 9, 9};
    EXPECT_EQ(lib.GetDeviceList(listed, rows, 4), 3u);
    for (uint32_t d = 0; d < 3; ++d) EXPECT_EQ(listed[d], ids[d]) << "device " << d;
    EXPECT_EQ(rows[0], 0u);
    EXPECT_EQ(rows[1], 2u) << "the new module's row comes after the rows of the scan";
    EXPECT_EQ(rows[2], 1u) << "a row of the scan changed";
    EXPECT_EQ(lib.RegDevNoToId(2), ids[1]);
    EXPECT_EQ(lib.IdToRegDevNo(ids[1]), 2u);
    EXPECT_EQ(lib.IdToDevNo(ids[1]), 1u);
    ASSERT_EQ(lib.OpenByIdWr(ids[1]), 1);
    uint32_t n = 0;
    EXPECT_EQ(lib.WriteByte(1, 0x42, &n, 2000), 1);
    EXPECT_EQ(sim.written(1), std::vector<uint8_t>{0x42});
    EXPECT_EQ(lib.CloseWr(1), 1);
    ASSERT_TRUE(sim.wait_pipe(1, "wr", "listening")) << sim.error();
    if (lib.has_modules()) {
      TAVRO_MODULE h = nullptr;
      ASSERT_EQ(lib.OpenModule(ids[1], &h), 1) << "error " << GetLastError();
      EXPECT_EQ(lib.ModuleDevNo(h), 1u);
      EXPECT_EQ(lib.CloseModule(h), 1);
      ASSERT_TRUE(sim.wait_pipe(1, "wr", "listening")) << sim.error();
      ASSERT_TRUE(sim.wait_pipe(1, "rd", "listening")) << sim.error();
    }

    EXPECT_EQ(lib.GetRegDevCount(), 3u);
    EXPECT_EQ(lib.IdToRegDevNo(ids[1]), 1u);
    EXPECT_EQ(lib.GetDeviceList(listed, rows, 4), 3u);
    for (uint32_t d = 0; d < 3; ++d) {
      EXPECT_EQ(listed[d], ids[d]) << "device " << d;
      EXPECT_EQ(rows[d], d) << "device " << d;
    }
  }
  EXPECT_EQ(lib.GetDeviceCount(), 3u);
  expect_numbering(lib, present);
}

// An attached module whose path is longer than the library takes (260
// characters), listed between two others, hides neither: both are
// numbered, the one after it as device 1.
TEST_P(Editions, AModuleItCannotHoldHidesNoOther) {
  ASSERT_TRUE(sim.add(0, 1)) << sim.error();
  ASSERT_TRUE(sim.add(1, 1, "pathlen=260")) << sim.error();
  ASSERT_TRUE(sim.add(2, 1)) << sim.error();
  ASSERT_TRUE(sim.attach("all")) << sim.error();
  std::vector<std::string> present = e2e::present_paths();
  ASSERT_EQ(present.size(), 3u);
  ASSERT_EQ(present[1].size(), 260u) << "the long path must be listed between the others for this test";
  present.erase(present.begin() + 1);
  Library lib(edition());
  ASSERT_TRUE(lib.loaded()) << lib.error();
  EXPECT_EQ(lib.GetDeviceCount(), 2u);
  if (edition().registry) {
    uint32_t listed[3] = {0, 0, 0};
    EXPECT_EQ(lib.GetDeviceList(listed, nullptr, 3), 2u);
    EXPECT_EQ(listed[0], e2e::id_of(present[0]));
    EXPECT_EQ(listed[1], e2e::id_of(present[1]));
  }
  // The registry has no row for the long path, so the rows after it are
  // not the platform's places.
  expect_numbering(lib, present, false);
}

// All byte values, a 4 KB block, a single byte and a write without a count
// arrive at the module unchanged and in order.
TEST_P(Editions, WrittenBytesArriveUnchanged) {
  ASSERT_TRUE(sim.add(0, 1)) << sim.error();
  ASSERT_TRUE(sim.attach(0)) << sim.error();
  Library lib(edition());
  ASSERT_TRUE(lib.loaded()) << lib.error();
  ASSERT_EQ(lib.OpenWr(0), 1);

  std::vector<uint8_t> every(256), block(4096);
  for (size_t i = 0; i < every.size(); ++i) every[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + i / 256);
  uint32_t n = 0;
  EXPECT_EQ(lib.Write(0, every.data(), 256, &n, 2000), 1);
  EXPECT_EQ(n, 256u);
  EXPECT_EQ(lib.Write(0, block.data(), 4096, &n, 2000), 1);
  EXPECT_EQ(n, 4096u);
  EXPECT_EQ(lib.WriteByte(0, 0x55, &n, 2000), 1);
  EXPECT_EQ(n, 1u);
  const uint8_t tail[] = {0x00, 0xFF, 0x0A};
  EXPECT_EQ(lib.Write(0, tail, sizeof tail, nullptr, 2000), 1);

  std::vector<uint8_t> want = every;
  want.insert(want.end(), block.begin(), block.end());
  want.push_back(0x55);
  want.insert(want.end(), tail, tail + sizeof tail);
  EXPECT_EQ(sim.written(0), want);
  EXPECT_EQ(lib.CloseWr(0), 1);
}

// Touch reports the module sends come back from TAVRORead byte for byte
// (the read channel opening on the first read) and decode to the positions
// and the pen lift that were sent.
TEST_P(Editions, ReadsTouchReportsThatDecode) {
  ASSERT_TRUE(sim.add(0, 1)) << sim.error();
  ASSERT_TRUE(sim.attach(0)) << sim.error();
  Library lib(edition());
  ASSERT_TRUE(lib.loaded()) << lib.error();

  const std::vector<std::pair<int, int>> points = {{261, 400}, {0, 16383}, {300, 420}, {0, -1}, {16383, 0}};
  const std::vector<uint8_t> want = e2e::touch_bytes(points);
  ASSERT_TRUE(sim.ok("touch 0 261,400 0,16383 300,420 up 16383,0")) << sim.error();
  const std::vector<uint8_t> got = e2e::read_until(lib, 0, want.size());
  ASSERT_EQ(got, want);

  // Report by report, then the whole buffer: its last state.
  size_t at = 0;
  for (const auto& p : points) {
    const size_t len = p.second < 0 ? 1 : 6;
    int32_t touched = -1, x = -1, y = -1;
    EXPECT_EQ(lib.DecodeTouch(got.data() + at, static_cast<uint32_t>(len), &touched, &x, &y), 1);
    if (p.second < 0) {
      EXPECT_EQ(got[at], kPenLift);
      EXPECT_EQ(touched, 0);
    } else {
      EXPECT_EQ(touched, 1);
      EXPECT_EQ(x, p.first);
      EXPECT_EQ(y, p.second);
    }
    at += len;
  }
  int32_t touched = -1, x = -1, y = -1;
  EXPECT_EQ(lib.DecodeTouch(got.data(), static_cast<uint32_t>(got.size()), &touched, &x, &y), 1);
  EXPECT_EQ(touched, 1);
  EXPECT_EQ(x, 16383);
  EXPECT_EQ(y, 0);

  // A read takes at most its length; the rest waits for the next read.
  ASSERT_TRUE(sim.ok("send 0 0A 0B 0C")) << sim.error();
  uint8_t two[2] = {0, 0};
  uint32_t n = 0;
  EXPECT_EQ(lib.Read(0, two, 2, &n, 2000), 1);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(two[0], 0x0A);
  EXPECT_EQ(two[1], 0x0B);
  EXPECT_EQ(lib.Read(0, two, 2, &n, 2000), 1);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(two[0], 0x0C);
  EXPECT_EQ(lib.CloseRd(0), 1);
}

// Unloading the library closes the channels the application left open: the
// module sees both pipes closed.
TEST_P(Editions, UnloadClosesTheChannelsLeftOpen) {
  ASSERT_TRUE(sim.add(0, 1)) << sim.error();
  ASSERT_TRUE(sim.attach(0)) << sim.error();
  Library lib(edition());
  ASSERT_TRUE(lib.loaded()) << lib.error();
  ASSERT_EQ(lib.OpenWr(0), 1);
  ASSERT_EQ(lib.OpenRd(0), 1);
  EXPECT_TRUE(sim.wait_pipe(0, "wr", "open")) << sim.error();
  EXPECT_TRUE(sim.wait_pipe(0, "rd", "open")) << sim.error();
  lib.unload();
  EXPECT_TRUE(sim.wait_pipe(0, "wr", "listening")) << sim.error();
  EXPECT_TRUE(sim.wait_pipe(0, "rd", "listening")) << sim.error();
}

// Time-outs: a read that gets nothing returns 1 with 0 bytes after waiting
// (and 0 polls); a write the module does not take returns 0 and delivers
// nothing. Either way the channel keeps working.
TEST_P(Editions, TimeOutsLeaveTheChannelsWorking) {
  ASSERT_TRUE(sim.add(0, 1)) << sim.error();
  ASSERT_TRUE(sim.attach(0)) << sim.error();
  Library lib(edition());
  ASSERT_TRUE(lib.loaded()) << lib.error();
  uint8_t buf[64];

  uint32_t n = 77;
  const uint64_t t0 = e2e::now_ms();
  EXPECT_EQ(lib.Read(0, buf, sizeof buf, &n, 150), 1);
  const uint64_t waited = e2e::now_ms() - t0;
  EXPECT_EQ(n, 0u);
  EXPECT_GE(waited, 100u) << "the read did not wait for its time-out";
  n = 77;
  EXPECT_EQ(lib.Read(0, buf, sizeof buf, &n, 0), 1);
  EXPECT_EQ(n, 0u);
  ASSERT_TRUE(sim.ok("send 0 01 02 03")) << sim.error();
  EXPECT_EQ(e2e::read_until(lib, 0, 3), (std::vector<uint8_t>{1, 2, 3}));

  ASSERT_EQ(lib.OpenWr(0), 1);
  ASSERT_TRUE(sim.ok("stall 0 wr")) << sim.error();
  const uint8_t bytes[] = {9, 8, 7, 6};
  n = 77;
  EXPECT_EQ(lib.Write(0, bytes, sizeof bytes, &n, 150), 0);
  EXPECT_EQ(n, 0u);
  ASSERT_TRUE(sim.ok("unstall 0 wr")) << sim.error();
  EXPECT_EQ(sim.written(0), std::vector<uint8_t>{}) << "a cancelled write reached the module";
  EXPECT_EQ(lib.Write(0, bytes, sizeof bytes, &n, 2000), 1);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(sim.written(0), std::vector<uint8_t>(bytes, bytes + sizeof bytes));
}

// A module unplugged while a read waits for it, with a second module
// attached that has bytes ready: the read ends on the unplug with 0, long
// before its time-out, says why, and reaches no other module; nor does the
// next read of that number while the module stays out.
TEST_P(Editions, UnplugDuringAPendingReadReturnsWithinItsTimeOut) {
  ASSERT_TRUE(sim.add(0, 2)) << sim.error();
  ASSERT_TRUE(sim.attach("0-1")) << sim.error();
  ASSERT_EQ(e2e::present_paths().at(0), sim.path(0)) << "module 0 must be device 0 for this test";
  Library lib(edition());
  ASSERT_TRUE(lib.loaded()) << lib.error();
  ASSERT_EQ(lib.OpenRd(0), 1);
  ASSERT_TRUE(sim.wait_pipe(0, "rd", "open")) << sim.error();
  ASSERT_TRUE(sim.ok("send 1 FE FD FC")) << sim.error();

  const uint32_t timeoutMs = 8000;
  std::atomic<int> result{-1};
  std::atomic<uint64_t> took{0};
  std::atomic<uint32_t> count{77};
  std::atomic<DWORD> reason{0};
  std::thread reader([&] {
    uint8_t buf[64];
    uint32_t n = 77;
    const uint64_t t0 = e2e::now_ms();
    result = lib.Read(0, buf, sizeof buf, &n, timeoutMs);
    reason = GetLastError();
    took = e2e::now_ms() - t0;
    count = n;
  });
  Sleep(300);  // the read is waiting by now
  const bool detached = sim.detach(0);
  reader.join();
  ASSERT_TRUE(detached) << sim.error();
  EXPECT_EQ(result.load(), 0) << count.load() << " bytes of module 1 read as device 0's";
  EXPECT_EQ(count.load(), 0u);
  EXPECT_NE(reason.load(), 0u) << "the failed read left no reason";
  EXPECT_LT(took.load(), timeoutMs / 2) << "the read waited for its time-out instead of ending on the unplug";

  uint8_t buf[64];
  uint32_t n = 77;
  EXPECT_EQ(lib.Read(0, buf, sizeof buf, &n, 500), 0) << n << " bytes of module 1 read as device 0's";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(lib.GetDeviceCount(), 1u);
  EXPECT_EQ(sent_by(1), 0u) << "the host read module 1's bytes";
}

// Unplugged and plugged in again, with a second module attached that sends
// meanwhile: reads of the number fail while the module is out and do not
// take the other module's bytes; once it is back at its number, the next
// read opens it again and reads. The write channel, which writes never
// reopen, works again once the application closes and opens it.
TEST_P(Editions, AReplugReadsAgain) {
  ASSERT_TRUE(sim.add(0, 2)) << sim.error();
  ASSERT_TRUE(sim.attach("0-1")) << sim.error();
  ASSERT_EQ(e2e::present_paths().at(0), sim.path(0)) << "module 0 must be device 0 for this test";
  Library lib(edition());
  ASSERT_TRUE(lib.loaded()) << lib.error();
  ASSERT_TRUE(sim.ok("touch 0 100,200")) << sim.error();
  EXPECT_EQ(e2e::read_until(lib, 0, 6), e2e::touch_bytes({{100, 200}}));
  ASSERT_EQ(lib.OpenWr(0), 1);

  ASSERT_TRUE(sim.detach(0)) << sim.error();
  ASSERT_TRUE(sim.ok("touch 1 500,600 up")) << sim.error();
  uint8_t buf[64];
  for (int k = 0; k < 3; ++k) {
    uint32_t n = 77;
    EXPECT_EQ(lib.Read(0, buf, sizeof buf, &n, 100), 0) << "read " << k << ": " << n << " bytes of module 1";
    EXPECT_NE(GetLastError(), 0u) << "read " << k;
  }
  EXPECT_EQ(lib.GetDeviceCount(), 1u);

  ASSERT_TRUE(sim.attach(0)) << sim.error();
  ASSERT_TRUE(sim.ok("touch 0 300,400 up")) << sim.error();
  const std::vector<uint8_t> got = e2e::read_until(lib, 0, 7);
  ASSERT_EQ(got, e2e::touch_bytes({{300, 400}, {0, -1}}));
  int32_t touched = -1, x = -1, y = -1;
  EXPECT_EQ(lib.DecodeTouch(got.data(), 6, &touched, &x, &y), 1);
  EXPECT_EQ(touched, 1);
  EXPECT_EQ(x, 300);
  EXPECT_EQ(y, 400);
  EXPECT_EQ(sent_by(1), 0u) << "the host read module 1's bytes";

  const uint8_t bytes[] = {0x42, 0x43};
  uint32_t n = 77;
  EXPECT_EQ(lib.Write(0, bytes, sizeof bytes, &n, 1000), 0) << "a write went through the channel of the unplug";
  EXPECT_EQ(lib.CloseWr(0), 1);
  ASSERT_EQ(lib.OpenWr(0), 1);
  EXPECT_EQ(lib.Write(0, bytes, sizeof bytes, &n, 2000), 1);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(sim.written(0), std::vector<uint8_t>(bytes, bytes + sizeof bytes));
  EXPECT_EQ(sim.written(1), std::vector<uint8_t>{});
}

// Two modules: module 0 (device 0) streams while a reader thread reads
// device 0 with short time-outs, and is unplugged and plugged back again and
// again; module 1 (device 0 whenever module 0 is out) has bytes of its own
// ready all along, 0xFE, which the stream never holds. After each replug
// module 0 sends a marker 0xFF, then a new numbered stream. No read of
// device 0 returns module 1's bytes; every cycle's stream reaches the
// reader, in order (so the reader gets its module back each time); every
// failed read says why. With `refresher`, another thread refreshes in a
// loop meanwhile (and in tavro_dll translates and lists, checking that
// each answer is one of the two numberings).
void Editions::unplug_while_read(bool refresher) {
  constexpr int kCycles = 30;
  ASSERT_TRUE(sim.add(0, 2)) << sim.error();
  ASSERT_TRUE(sim.attach("0-1")) << sim.error();
  ASSERT_EQ(e2e::present_paths().at(0), sim.path(0)) << "module 0 must be device 0 for this test";
  const uint32_t id0 = e2e::id_of(sim.path(0)), id1 = e2e::id_of(sim.path(1));
  Library lib(edition());
  ASSERT_TRUE(lib.loaded()) << lib.error();
  ASSERT_EQ(lib.OpenRd(0), 1);
  ASSERT_TRUE(sim.ok("send 1 FE FE FE FE FE FE FE FE")) << sim.error();

  auto start_cycle = [&](int k) {
    return sim.ok("send 0 FF") && sim.ok("stream 0 100000000 burst=1-64 gap=0-2 seed=" + std::to_string(k + 1));
  };
  ASSERT_TRUE(start_cycle(0)) << sim.error();

  std::atomic<bool> done{false};
  std::atomic<int> reader_seg{-1};
  std::vector<std::atomic<uint64_t>> seg_len(kCycles + 1);
  std::string reader_error;
  std::map<DWORD, uint64_t> reasons;  // of the failed reads
  std::thread reader([&] {
    uint8_t buf[64];
    uint64_t expected = 0;
    int seg = -1;
    for (uint32_t k = 0; !done; ++k) {
      uint32_t n = 0;
      if (!lib.Read(0, buf, 1 + k % 64, &n, k % 6)) {
        ++reasons[GetLastError()];
        Sleep(1);
        continue;
      }
      for (uint32_t i = 0; i < n; ++i) {
        if (buf[i] == 0xFF && seg < kCycles) {  // a new cycle's stream begins
          expected = 0;
          reader_seg = ++seg;
          continue;
        }
        if (seg < 0 || buf[i] != expected % 251) {
          reader_error = "cycle " + std::to_string(seg) + ", byte " + std::to_string(expected) + ": got " +
                         std::to_string(buf[i]) + (buf[i] == 0xFE ? " (module 1's)" : "") + ", expected " +
                         std::to_string(expected % 251);
          done = true;
          return;
        }
        seg_len[seg] = ++expected;
      }
    }
  });

  std::atomic<uint64_t> refreshes{0};
  std::vector<std::string> wrong;  // refresher's findings, the first few
  std::thread refreshing([&] {
    if (!refresher) return;
    while (!done) {
      const uint32_t count = lib.GetDeviceCount();
      std::string what;
      if (count != 1 && count != 2) what = "count " + std::to_string(count);
      if (what.empty() && edition().registry) {
        const uint32_t first = lib.DevNoToId(0), d1 = lib.IdToDevNo(id1);
        uint32_t ids[3] = {0, 0, 0};
        const uint32_t listed = lib.GetDeviceList(ids, nullptr, 3);
        if (first != id0 && first != id1) what = "device 0 has id " + std::to_string(first);
        if (d1 != 0 && d1 != 1) what = "module 1 is device " + std::to_string(d1);
        if (!(listed == 2 && ids[0] == id0 && ids[1] == id1) && !(listed == 1 && ids[0] == id1))
          what = "a list of " + std::to_string(listed) + ": " + std::to_string(ids[0]) + " " + std::to_string(ids[1]);
      }
      if (!what.empty() && wrong.size() < 8) wrong.push_back(what);
      ++refreshes;
      Sleep(1);
    }
  });

  std::string failure;
  for (int k = 0; k <= kCycles && failure.empty(); ++k) {
    // The reader has this cycle's marker and some of its stream.
    const uint64_t until = e2e::now_ms() + 20000;
    while (!done && !(reader_seg == k && seg_len[k] > 0) && e2e::now_ms() < until) Sleep(2);
    if (done || reader_seg != k || seg_len[k] == 0) {
      failure = done ? "the reader stopped: " + reader_error : "cycle " + std::to_string(k) + ": nothing read";
      break;
    }
    if (k == kCycles) break;
    Sleep(5 + k % 20);  // more of the stream, then pull the plug mid-stream
    if (!sim.detach(0)) failure = sim.error();
    Sleep(5 + (k * 7) % 20);  // reads of device 0 fail meanwhile
    if (failure.empty() && (!sim.attach(0) || !start_cycle(k + 1))) failure = sim.error();
  }
  done = true;
  reader.join();
  refreshing.join();
  ASSERT_EQ(failure, "");
  EXPECT_EQ(reader_error, "");
  EXPECT_EQ(sent_by(1), 0u) << "the host read module 1's bytes";
  EXPECT_EQ(reasons.count(0), 0u) << "a failed read left no reason";
  EXPECT_EQ(wrong, std::vector<std::string>{}) << "after " << refreshes.load() << " refreshes";
  uint64_t failed = 0, read_total = 0;
  std::string codes;
  for (const auto& [code, times] : reasons) {
    failed += times;
    codes += " " + std::to_string(times) + "x" + std::to_string(code);
  }
  for (const auto& len : seg_len) read_total += len;
  std::printf(
      "[ figures  ] %s%s: %d cycles, %llu bytes of module 0 read, %llu reads failed (times x last error:%s), "
      "%llu refreshes meanwhile\n",
      edition().name, refresher ? " with a refresher" : "", kCycles, static_cast<unsigned long long>(read_total),
      static_cast<unsigned long long>(failed), codes.c_str(), static_cast<unsigned long long>(refreshes.load()));
}

TEST_P(Editions, AnUnpluggedModulesNumberNeverReadsTheNextModule) { unplug_while_read(false); }
TEST_P(Editions, AnUnpluggedModulesNumberNeverReadsTheNextModuleWhileAnotherThreadRefreshes) {
  unplug_while_read(true);
}

const Edition* const kEditions[] = {&e2e::kTavroDll, &e2e::kTavro};
std::string edition_name(const ::testing::TestParamInfo<const Edition*>& info) { return info.param->name; }
INSTANTIATE_TEST_SUITE_P(Library, Editions, ::testing::ValuesIn(kEditions), edition_name);

// ---- tavro_dll: registry and ids --------------------------------------------

class Registry : public e2e::ModulesTest {};

TEST_F(Registry, HoldsEveryRegisteredModuleWithTheIdOfItsPath) {
  ASSERT_EQ(e2e::id_of("abc"), 0x11A98B76u);  // the test's own zlib, as the library must use it
  ASSERT_TRUE(sim.add(0, 4)) << sim.error();
  ASSERT_TRUE(sim.attach(1)) << sim.error();
  ASSERT_TRUE(sim.attach(3)) << sim.error();
  const std::vector<std::string> registered = e2e::registered_paths();
  ASSERT_EQ(registered.size(), 4u);

  std::vector<uint32_t> ids;
  {
    Library lib(e2e::kTavroDll);
    ASSERT_TRUE(lib.loaded()) << lib.error();
    EXPECT_EQ(lib.GetMaxDevices(), 512u);
    // The scan made at load, in the platform's order.
    for (uint32_t r = 0; r < 4; ++r) {
      SCOPED_TRACE(registered[r]);
      const uint32_t id = lib.RegDevNoToId(r);
      EXPECT_EQ(id, e2e::id_of(registered[r]));
      EXPECT_NE(id, ID_NONE);
      EXPECT_EQ(lib.IdToRegDevNo(id), r);
      ids.push_back(id);
    }
    EXPECT_EQ(lib.RegDevNoToId(4), ID_NONE);
    EXPECT_EQ(lib.IdToRegDevNo(ID_NONE), DEVNO_NONE);
    EXPECT_EQ(lib.IdToRegDevNo(e2e::id_of(registered[0] + "x")), DEVNO_NONE);
    // Attached or not, each module is there under its own path's id.
    for (unsigned m = 0; m < 4; ++m) {
      const uint32_t id = e2e::id_of(sim.path(m));
      EXPECT_EQ(lib.IdToRegDevNo(id), static_cast<uint32_t>(e2e::index_of(registered, sim.path(m)))) << m;
      const uint32_t d = lib.IdToDevNo(id);
      if (m == 1 || m == 3) {
        EXPECT_LT(d, 2u) << m;
        EXPECT_EQ(lib.DevNoToId(d), id) << m;
      } else {
        EXPECT_EQ(d, DEVNO_NONE) << m;
      }
    }
    EXPECT_EQ(lib.GetRegDevCount(), 4u);
    EXPECT_EQ(lib.RegDevNoToDevNo(4), DEVNO_NONE);
  }
  // The same ids on the next load.
  Library again(e2e::kTavroDll);
  ASSERT_TRUE(again.loaded()) << again.error();
  for (uint32_t r = 0; r < 4; ++r) EXPECT_EQ(again.RegDevNoToId(r), ids[r]) << r;
}

// A later scan that lists fewer modules: the registry count shrinks, and
// the id of a row beyond it is still found (its row keeps it) though no
// registry number below the count has it.
TEST_F(Registry, AShorterScanKeepsTheRowsBeyondIt) {
  ASSERT_TRUE(sim.add(0, 3)) << sim.error();
  const std::vector<std::string> registered = e2e::registered_paths();
  ASSERT_EQ(registered.size(), 3u);
  ASSERT_EQ(registered[2], sim.path(2)) << "this test needs module 2 listed last";
  Library lib(e2e::kTavroDll);
  ASSERT_TRUE(lib.loaded()) << lib.error();
  const uint32_t id = e2e::id_of(registered[2]);
  EXPECT_EQ(lib.RegDevNoToId(2), id);

  ASSERT_TRUE(sim.ok("unregister 2")) << sim.error();
  EXPECT_EQ(lib.GetRegDevCount(), 2u);
  EXPECT_EQ(lib.RegDevNoToId(2), ID_NONE);
  EXPECT_EQ(lib.IdToRegDevNo(id), 2u);
  EXPECT_EQ(lib.RegDevNoToId(1), e2e::id_of(registered[1]));
}

// Paths of up to 259 characters are registered; a longer one is passed over
// and the scan goes on after it.
TEST_F(Registry, PassesOverAPathLongerThan259Characters) {
  ASSERT_TRUE(sim.add(0, 1, "pathlen=259")) << sim.error();
  ASSERT_TRUE(sim.add(1, 1, "pathlen=260")) << sim.error();
  ASSERT_TRUE(sim.add(2, 1)) << sim.error();
  const std::vector<std::string> registered = e2e::registered_paths();
  ASSERT_EQ(registered.size(), 3u);
  ASSERT_EQ(registered[0].size(), 259u) << "this test needs the platform to list modules 0, 1, 2 in that order";
  ASSERT_EQ(registered[1].size(), 260u);

  Library lib(e2e::kTavroDll);
  ASSERT_TRUE(lib.loaded()) << lib.error();
  EXPECT_EQ(lib.RegDevNoToId(0), e2e::id_of(registered[0]));
  EXPECT_EQ(lib.RegDevNoToId(1), e2e::id_of(registered[2]));
  EXPECT_EQ(lib.IdToRegDevNo(e2e::id_of(registered[1])), DEVNO_NONE);
  EXPECT_EQ(lib.GetRegDevCount(), 2u);
  EXPECT_EQ(lib.IdToRegDevNo(e2e::id_of(registered[2])), 1u);
}

// Opening by device number and by id: an id names its module wherever it is
// attached, and its channel is then used under the module's device number.
TEST_F(Registry, OpensByNumberAndById) {
  ASSERT_TRUE(sim.add(0, 3)) << sim.error();
  ASSERT_TRUE(sim.attach(1)) << sim.error();
  ASSERT_TRUE(sim.attach(2)) << sim.error();
  Library lib(e2e::kTavroDll);
  ASSERT_TRUE(lib.loaded()) << lib.error();
  const std::vector<std::string> present = e2e::present_paths();
  ASSERT_EQ(present.size(), 2u);
  const int first = sim.module_of(present[0]), second = sim.module_of(present[1]);
  const uint32_t idSecond = e2e::id_of(present[1]);

  EXPECT_EQ(lib.OpenWr(0), 1);
  EXPECT_EQ(lib.OpenByIdWr(idSecond), 1);
  const uint32_t d = lib.IdToDevNo(idSecond);
  ASSERT_EQ(d, 1u);
  uint32_t n = 0;
  EXPECT_EQ(lib.WriteByte(0, 0x10, &n, 2000), 1);
  EXPECT_EQ(lib.WriteByte(d, 0x20, &n, 2000), 1);
  EXPECT_EQ(sim.written(static_cast<unsigned>(first)), std::vector<uint8_t>{0x10});
  EXPECT_EQ(sim.written(static_cast<unsigned>(second)), std::vector<uint8_t>{0x20});

  EXPECT_EQ(lib.OpenByIdRd(idSecond), 1);
  ASSERT_TRUE(sim.ok("touch " + std::to_string(second) + " 5,6")) << sim.error();
  EXPECT_EQ(e2e::read_until(lib, d, 6), e2e::touch_bytes({{5, 6}}));

  // Nothing to open: an unplugged module, no id, an unknown id, a number
  // beyond the attached ones.
  EXPECT_EQ(lib.OpenByIdWr(e2e::id_of(sim.path(0))), 0);
  EXPECT_EQ(lib.OpenByIdRd(ID_NONE), 0);
  EXPECT_EQ(lib.OpenByIdRd(e2e::id_of("no such module")), 0);
  EXPECT_EQ(lib.OpenRd(2), 0);
  EXPECT_EQ(lib.OpenWr(512), 0);
}

// A rescan that finds a new module listed before the attached ones: every
// device number of the last refresh still reaches its module (or reaches
// none). Modules 1 and 2 are attached and counted; module 0 is registered
// after, unplugged, and the platform lists it first, so the rescan moves
// modules 1 and 2 to registry rows 1 and 2. Device 1 stood for module 2 and
// still does: an open and a write with no refresh between reach module 2 or
// fail, never module 1 (whose row is now 1).
TEST_F(Registry, ARescanKeepsEachDeviceNumberOnItsModule) {
  ASSERT_TRUE(sim.add(1, 2)) << sim.error();
  ASSERT_TRUE(sim.attach("1-2")) << sim.error();
  Library lib(e2e::kTavroDll);
  ASSERT_TRUE(lib.loaded()) << lib.error();
  const uint32_t id1 = e2e::id_of(sim.path(1)), id2 = e2e::id_of(sim.path(2));
  ASSERT_EQ(lib.GetDeviceCount(), 2u);
  ASSERT_EQ(lib.DevNoToId(1), id2);

  ASSERT_TRUE(sim.add(0, 1)) << sim.error();
  const std::vector<std::string> registered = e2e::registered_paths();
  ASSERT_EQ(registered.size(), 3u);
  ASSERT_EQ(registered[0], sim.path(0)) << "the new module must be listed first for this test";
  EXPECT_EQ(lib.GetRegDevCount(), 3u);
  EXPECT_EQ(lib.IdToRegDevNo(id1), 1u);
  EXPECT_EQ(lib.IdToRegDevNo(id2), 2u);

  uint32_t n = 77;
  const uint8_t bytes[] = {0x31, 0x32, 0x33};
  const int opened = lib.OpenWr(1);
  const int wrote = opened ? lib.Write(1, bytes, sizeof bytes, &n, 2000) : 0;
  const std::vector<uint8_t> at1 = sim.written(1), at2 = sim.written(2);
  EXPECT_EQ(at1, std::vector<uint8_t>{}) << "device 1 reached module 1 after the rescan";
  if (wrote) {
    EXPECT_EQ(n, sizeof bytes);
    EXPECT_EQ(at2, std::vector<uint8_t>(bytes, bytes + sizeof bytes));
  }
  EXPECT_EQ(lib.DevNoToId(1), id2);
  EXPECT_EQ(lib.DevNoToRegDevNo(1), 2u);
  EXPECT_EQ(lib.DevNoToId(0), id1);
  // After that refresh device 1 opens and writes module 2 for certain.
  ASSERT_EQ(lib.CloseWr(1), 1);
  ASSERT_TRUE(sim.wait_pipe(2, "wr", "listening")) << sim.error();
  ASSERT_EQ(lib.OpenWr(1), 1);
  EXPECT_EQ(lib.WriteByte(1, 0x34, &n, 2000), 1);
  EXPECT_EQ(sim.written(2), std::vector<uint8_t>{0x34});
  EXPECT_EQ(sim.written(1), std::vector<uint8_t>{});
  std::printf(
      "[ figures  ] rescan: the first open of device 1 %s; its write %s: %zu bytes reached module 1, %zu "
      "module 2\n",
      opened ? "worked" : "failed", wrote ? "worked" : "failed", at1.size(), at2.size());
}

// ---- many modules -----------------------------------------------------------

// 520 registered and 130 attached. tavro_dll registers the first 512 and
// numbers all 130; the legacy edition numbers 127. Registrations are kept
// (removing them takes Wine long), so each edition's case runs in a prefix
// of its own.
class ManyModules : public Editions {};

TEST_P(ManyModules, FillTheTablesToTheirCapacity) {
  sim.keep_registrations();
  ASSERT_TRUE(sim.add(0, 520)) << sim.error();
  ASSERT_TRUE(sim.attach("0-129")) << sim.error();
  const std::vector<std::string> registered = e2e::registered_paths();
  const std::vector<std::string> present = e2e::present_paths();
  ASSERT_EQ(registered.size(), 520u);
  ASSERT_EQ(present.size(), 130u);
  Library lib(edition());
  ASSERT_TRUE(lib.loaded()) << lib.error();

  if (edition().registry) {
    for (uint32_t r = 0; r < 512; ++r) ASSERT_EQ(lib.RegDevNoToId(r), e2e::id_of(registered[r])) << r;
    EXPECT_EQ(lib.RegDevNoToId(512), ID_NONE);
    EXPECT_EQ(lib.IdToRegDevNo(e2e::id_of(registered[512])), DEVNO_NONE);
    EXPECT_EQ(lib.GetRegDevCount(), 512u);
  }
  const uint32_t count = std::min<uint32_t>(130, edition().slots);
  EXPECT_EQ(lib.GetDeviceCount(), count);

  // The last device number reaches the module listed there; the first one
  // beyond the table opens nothing.
  const uint32_t last = count - 1;
  const int m = sim.module_of(present[last]);
  ASSERT_GE(m, 0);
  ASSERT_EQ(lib.OpenWr(last), 1);
  uint32_t n = 0;
  EXPECT_EQ(lib.WriteByte(last, 0x7E, &n, 2000), 1);
  EXPECT_EQ(sim.written(static_cast<unsigned>(m)), std::vector<uint8_t>{0x7E});
  if (!edition().registry) {
    EXPECT_EQ(lib.OpenWr(127), 0);
    uint8_t buf[8];
    EXPECT_EQ(lib.Read(127, buf, sizeof buf, &n, 0), 0);
  } else {
    EXPECT_EQ(lib.DevNoToId(129), e2e::id_of(present[129]));
    EXPECT_EQ(lib.DevNoToRegDevNo(130), DEVNO_NONE);
  }
}

INSTANTIATE_TEST_SUITE_P(Library, ManyModules, ::testing::ValuesIn(kEditions), edition_name);

}  // namespace
