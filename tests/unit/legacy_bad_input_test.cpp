// Bad input to every export of the legacy edition tavro: numbers from its
// 127 slots on and beyond what is attached, no place for the count, zero
// lengths, time-outs of 0 and INFINITE, and device paths at the limit.
//
// Each case starts from the same machine: modules 0 and 1 attached and
// counted, device 0's channels open. A case gives its result, what it may do
// to the platform (nothing, or only count), and must leave the tables as
// they were.
#include <climits>
#include <functional>

#include "fixture.h"
#include "legacy_tables.h"


namespace {

constexpr uint32_t kUntouched = 0xDEADBEEF;

enum class Reach {
  kNothing,  // no platform call at all
  kCount,    // enumeration calls only, nothing opened
};

struct Snapshot {
  std::vector<HANDLE> channels;
  std::vector<uint32_t> map;
  uint32_t count;
  static Snapshot take() {
    Snapshot s{{}, std::vector<uint32_t>(LegacyMembers, LegacyMembers + LEGACY_MAX_DEVICES), LegacyCount};
    for (const ChannelPair& c : LegacyChannels) {
      s.channels.push_back(c.hWrite);
      s.channels.push_back(c.hRead);
    }
    return s;
  }
};

void expect_same(const Snapshot& a, const Snapshot& b) {
  EXPECT_EQ(a.channels, b.channels);
  EXPECT_EQ(a.map, b.map);
  EXPECT_EQ(a.count, b.count);
}

void expect_reach(Reach reach) {
  const std::vector<std::string> names = winsim::call_names();
  if (reach == Reach::kNothing) {
    EXPECT_EQ(names, std::vector<std::string>{});
    return;
  }
  for (const std::string& fn : names)
    EXPECT_EQ(fn.compare(0, 5, "Setup"), 0) << fn << ": more than a count";
  EXPECT_GE(winsim::call_count("SetupDiGetClassDevsA"), 1) << "no count";
}

class LegacyBadInput : public Lib {
 protected:
  void SetUp() override {
    Lib::SetUp();
    winsim::add_modules(2);
    load();
    ASSERT_EQ(TAVROGetDeviceCount(), 2u);
    ASSERT_EQ(TAVROOpenWr(0), 1);
    ASSERT_EQ(TAVROOpenRd(0), 1);
    winsim::clear_log();
  }
};

// A case that does not fail (or whose failure has no reason to give).
constexpr DWORD kNoReason = 0xFFFFFFFF;

struct CallCase {
  std::string name;
  std::function<uint32_t()> call;
  uint32_t result;
  Reach reach;
  DWORD error;  // the last error it leaves, or kNoReason
};

void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

class LegacyBadCall : public LegacyBadInput, public ::testing::WithParamInterface<CallCase> {};

TEST_P(LegacyBadCall, ResultAndNothingChanged) {
  const CallCase& c = GetParam();
  const Snapshot before = Snapshot::take();
  SetLastError(kNoReason);
  EXPECT_EQ(c.call(), c.result);
  EXPECT_EQ(GetLastError(), c.error);
  expect_reach(c.reach);
  expect_same(before, Snapshot::take());
}

std::vector<CallCase> call_cases() {
  std::vector<CallCase> cases;
  auto add = [&cases](std::string name, std::function<uint32_t()> call, uint32_t result, Reach reach,
                       DWORD error = kNoReason) {
    cases.push_back({std::move(name), std::move(call), result, reach, error});
  };
  // From the 127 slots on; LEGACY_DEVNO_NONE and tavro_dll's capacity among them.
  for (uint32_t d : {LEGACY_MAX_DEVICES, LEGACY_DEVNO_NONE, 511u, 512u, 0xFFFFFFFFu}) {
    const std::string n = "_" + std::to_string(d);
    add("CloseWr" + n, [d] { return TAVROCloseWr(d); }, 0, Reach::kNothing, ERROR_INVALID_PARAMETER);
    add("CloseRd" + n, [d] { return TAVROCloseRd(d); }, 0, Reach::kNothing, ERROR_INVALID_PARAMETER);
    add("OpenWr" + n, [d] { return TAVROOpenWr(d); }, 0, Reach::kNothing, ERROR_INVALID_PARAMETER);
    add("OpenRd" + n, [d] { return TAVROOpenRd(d); }, 0, Reach::kNothing, ERROR_INVALID_PARAMETER);
  }
  // In the table, beyond what is attached: one count between the attempts.
  add("OpenWrBeyondTheCount", [] { return TAVROOpenWr(2); }, 0, Reach::kCount, ERROR_DEVICE_NOT_CONNECTED);
  add("OpenRdLastSlot", [] { return TAVROOpenRd(126); }, 0, Reach::kCount, ERROR_DEVICE_NOT_CONNECTED);
  add("CloseWrNotOpen", [] { return TAVROCloseWr(1); }, 1, Reach::kNothing);
  add("CloseRdLastSlotNotOpen", [] { return TAVROCloseRd(126); }, 1, Reach::kNothing);
  // Indexes with no byte behind them; GetByteFromWord is a function of its own here.
  add("ByteFromDwordIndex4", [] { return GetByteFromDword(0x11223344, 4); }, 0, Reach::kNothing);
  add("ByteFromDwordIndexMin", [] { return GetByteFromDword(0x11223344, INT_MIN); }, 0, Reach::kNothing);
  add("ByteFromWordIndex2", [] { return GetByteFromWord(0x1122, 2); }, 0, Reach::kNothing);
  add("ByteFromWordIndex3", [] { return GetByteFromWord(0x1122, 3); }, 0, Reach::kNothing);
  add("ByteFromWordIndexMinus1", [] { return GetByteFromWord(0x1122, -1); }, 0, Reach::kNothing);
  add("DecodeTouchNoBytes", [] {
    const uint8_t report[] = {0x81, 0x05, 0x02, 0x82, 0x10, 0x03};
    int32_t t = 7, x = 7, y = 7;
    const int r = TAVRODecodeTouch(report, 0, &t, &x, &y);
    return t == 7 && x == 7 && y == 7 ? static_cast<uint32_t>(r) : 99u;
  }, 0, Reach::kNothing);
  add("DecodeTouchNullAndNoBytes", [] { return TAVRODecodeTouch(nullptr, 0, nullptr, nullptr, nullptr); }, 0,
      Reach::kNothing);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, LegacyBadCall, ::testing::ValuesIn(call_cases()),
                         [](const auto& info) { return info.param.name; });

enum class Op { kRead, kWrite, kWriteByte };

struct TransferCase {
  const char* name;
  Op op;
  uint32_t devNo;
  uint32_t length;
  bool count_given;
  uint32_t timeout;
  bool scripted;  // a fate for the transfer: it completes during the wait
  int result;
  uint32_t count;  // kUntouched: not written
  Reach reach;     // for the calls that must not reach a channel
};

void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

class LegacyBadTransfer : public LegacyBadInput, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(LegacyBadTransfer, ResultCountAndBuffer) {
  const TransferCase& c = GetParam();
  const std::vector<uint8_t> sent = {0x81, 0x05, 0x02};
  if (c.op == Op::kRead && !c.scripted) winsim::module_send(0, sent);
  if (c.scripted)
    winsim::queue_fate(0, c.op == Op::kRead ? winsim::kReadPipe : winsim::kWritePipe, winsim::during_wait(sent));
  const size_t queued = winsim::module_queued(0);
  const Snapshot before = Snapshot::take();

  std::vector<uint8_t> buffer(c.length, 0xEE);
  uint8_t* data = c.length ? buffer.data() : nullptr;
  uint32_t n = kUntouched;
  uint32_t* count = c.count_given ? &n : nullptr;
  int result = -1;
  switch (c.op) {
    case Op::kRead: result = TAVRORead(c.devNo, data, c.length, count, c.timeout); break;
    case Op::kWrite: result = TAVROWrite(c.devNo, data, c.length, count, c.timeout); break;
    case Op::kWriteByte: result = TAVROWriteByte(c.devNo, 0x5A, count, c.timeout); break;
  }
  EXPECT_EQ(result, c.result);
  if (result == 0) {
    const DWORD why = c.devNo >= LEGACY_MAX_DEVICES ? ERROR_INVALID_PARAMETER
                      : c.op == Op::kRead           ? ERROR_DEVICE_NOT_CONNECTED
                                                    : ERROR_INVALID_HANDLE;
    EXPECT_EQ(GetLastError(), why);
  }
  if (c.count_given) {
    EXPECT_EQ(n, c.count);
  }
  if (c.devNo != 0) {
    expect_reach(c.reach);
    EXPECT_EQ(winsim::module_queued(0), queued) << "another module's bytes were taken";
  }
  if (c.op == Op::kRead && c.devNo == 0 && c.count_given) {
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n),
              std::vector<uint8_t>(sent.begin(), sent.begin() + n));
  }
  if (c.op != Op::kRead && c.devNo == 0 && c.result) {
    EXPECT_EQ(winsim::module_received(0).size(), c.op == Op::kWriteByte ? 1u : c.length);
  }
  expect_same(before, Snapshot::take());
}

constexpr uint32_t U = kUntouched;

INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyBadTransfer,
    ::testing::Values(
        TransferCase{"Read127", Op::kRead, 127, 8, true, 10, false, 0, U, Reach::kNothing},
        TransferCase{"Read128", Op::kRead, 128, 8, true, 10, false, 0, U, Reach::kNothing},
        TransferCase{"ReadAllOnes", Op::kRead, 0xFFFFFFFFu, 8, true, 10, false, 0, U, Reach::kNothing},
        TransferCase{"Write127", Op::kWrite, 127, 8, true, 10, false, 0, U, Reach::kNothing},
        TransferCase{"WriteByte512", Op::kWriteByte, 512, 1, true, 10, false, 0, U, Reach::kNothing},
        TransferCase{"ReadBeyondTheCount", Op::kRead, 2, 8, true, 10, false, 0, U, Reach::kCount},
        TransferCase{"ReadLastSlot", Op::kRead, 126, 8, true, 10, false, 0, U, Reach::kCount},
        TransferCase{"WriteClosedChannel", Op::kWrite, 1, 8, true, 10, false, 0, U, Reach::kNothing},
        TransferCase{"ReadNoCount", Op::kRead, 0, 8, false, 10, false, 1, U, Reach::kNothing},
        TransferCase{"ReadNoCountBeyondTheTable", Op::kRead, 127, 8, false, 10, false, 0, U, Reach::kNothing},
        TransferCase{"WriteNoCount", Op::kWrite, 0, 8, false, 10, false, 1, U, Reach::kNothing},
        TransferCase{"WriteByteNoCount", Op::kWriteByte, 0, 1, false, 10, false, 1, U, Reach::kNothing},
        TransferCase{"ReadZeroLength", Op::kRead, 0, 0, true, 10, false, 1, 0, Reach::kNothing},
        TransferCase{"WriteZeroLength", Op::kWrite, 0, 0, true, 10, false, 1, 0, Reach::kNothing},
        TransferCase{"ReadPollWithBytes", Op::kRead, 0, 8, true, 0, false, 1, 3, Reach::kNothing},
        TransferCase{"ReadInfinite", Op::kRead, 0, 8, true, INFINITE, true, 1, 3, Reach::kNothing},
        TransferCase{"WriteInfinite", Op::kWrite, 0, 8, true, INFINITE, true, 1, 8, Reach::kNothing}),
    [](const auto& info) { return std::string(info.param.name); });

// Module 1 of three has a device path of `length` characters: 259 is
// counted and opened, at 260 the count stops there.
struct PathCase {
  const char* name;
  size_t length;
  bool accepted;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class LegacyPathAtTheLimit : public Lib, public ::testing::WithParamInterface<PathCase> {};

TEST_P(LegacyPathAtTheLimit, CountOpenAndRead) {
  const PathCase& c = GetParam();
  winsim::add_interface(winsim::module_path(0));
  winsim::add_interface(winsim::module_path(1, c.length));
  winsim::add_interface(winsim::module_path(2));
  const std::string path = winsim::interface_path(1);
  ASSERT_EQ(path.size(), c.length);
  const std::string path2 = winsim::interface_path(2);
  load();
  // A path the library cannot hold is passed over: device number 1 is then module 2.
  EXPECT_EQ(TAVROGetDeviceCount(), c.accepted ? 3u : 2u);
  winsim::clear_log();
  EXPECT_EQ(TAVROOpenWr(1), 1);
  winsim::module_send(1, {1, 2, 3});
  uint8_t buffer[8];
  uint32_t got = kUntouched;
  EXPECT_EQ(TAVRORead(1, buffer, sizeof buffer, &got, 10), 1);
  EXPECT_EQ(got, c.accepted ? 3u : 0u);
  std::vector<std::string> opened;
  for (const auto& call : winsim::calls())
    if (call.fn == "CreateFileA") opened.push_back(call.arg);
  const std::string& at1 = c.accepted ? path : path2;
  EXPECT_EQ(opened, (std::vector<std::string>{at1 + "\\PIPE01", at1 + "\\PIPE02"}))
      << "the path the library cannot hold is never opened";
}

INSTANTIATE_TEST_SUITE_P(Cases, LegacyPathAtTheLimit,
                         ::testing::Values(PathCase{"Path259Accepted", 259, true},
                                           PathCase{"Path260Refused", 260, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
