// Bad input to every export of tavro_dll: numbers beyond the table and
// beyond what is attached or registered, id 0 and unknown ids, no place for
// the count, zero lengths, time-outs of 0 and INFINITE, and device paths at
// the limit of what the platform's detail may hold.
//
// Each case starts from the same machine: modules 0 and 1 attached, module 2
// registered and unplugged, device 0's channels open. A case gives its
// result, what it may do to the platform (nothing, or only refresh the
// numbering), and must leave the tables as they were.
#include <zlib.h>

#include <climits>
#include <functional>

#include "fixture.h"
#include "tables.h"

namespace {

constexpr uint32_t kUntouched = 0xDEADBEEF;
constexpr uint32_t kUnknownId = 0x12345678;

enum class Reach {
  kNothing,  // no platform call at all
  kRefresh,  // present lookups only: enumeration calls, nothing opened
};

struct Snapshot {
  std::vector<ChannelPair> channels;
  std::vector<RegistryRow> rows;
  std::vector<std::string> paths;
  std::vector<uint32_t> map;
  uint32_t count;
  static Snapshot take() {
    Snapshot s{std::vector<ChannelPair>(ChannelTable, ChannelTable + MAX_DEVICES),
               std::vector<RegistryRow>(RegistryTable, RegistryTable + MAX_DEVICES), {},
               std::vector<uint32_t>(DevNoMap, DevNoMap + MAX_DEVICES), RegDevCount};
    for (const RegistryRow& row : RegistryTable) s.paths.push_back(row.path ? row.path : "");
    return s;
  }
};

void expect_same(const Snapshot& a, const Snapshot& b) {
  for (uint32_t r = 0; r < MAX_DEVICES; ++r) {
    EXPECT_EQ(a.channels[r].hWrite, b.channels[r].hWrite) << "row " << r;
    EXPECT_EQ(a.channels[r].hRead, b.channels[r].hRead) << "row " << r;
    EXPECT_EQ(a.rows[r].id, b.rows[r].id) << "row " << r;
    EXPECT_EQ(a.rows[r].path, b.rows[r].path) << "row " << r;
    EXPECT_EQ(a.paths[r], b.paths[r]) << "row " << r;
  }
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
    EXPECT_EQ(fn.compare(0, 5, "Setup"), 0) << fn << ": more than a refresh";
  EXPECT_GE(winsim::call_count("SetupDiGetClassDevsA"), 1) << "no refresh";
}

class BadInput : public Lib {
 protected:
  void SetUp() override {
    Lib::SetUp();
    winsim::add_modules(2);
    winsim::add_interface(winsim::module_path(2), /*present=*/false);
    load();
    ASSERT_EQ(TAVROGetDeviceCount(), 2u);
    ASSERT_EQ(TAVROOpenWr(0), 1);
    ASSERT_EQ(TAVROOpenRd(0), 1);
    winsim::clear_log();
  }
};

// ---- every export with a number or an id ----------------------------------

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

class BadCall : public BadInput, public ::testing::WithParamInterface<CallCase> {};

TEST_P(BadCall, ResultAndNothingChanged) {
  const CallCase& c = GetParam();
  const Snapshot before = Snapshot::take();
  SetLastError(kNoReason);
  EXPECT_EQ(c.call(), c.result);
  EXPECT_EQ(GetLastError(), c.error);
  expect_reach(c.reach);
  expect_same(before, Snapshot::take());
}

// Device numbers beyond the table; DEVNO_NONE itself is one of them.
const uint32_t kOutOfTable[] = {MAX_DEVICES, DEVNO_NONE, 0x80000000u, 0xFFFFFFFFu};

std::vector<CallCase> call_cases() {
  std::vector<CallCase> cases;
  auto add = [&cases](std::string name, std::function<uint32_t()> call, uint32_t result, Reach reach,
                       DWORD error = kNoReason) {
    cases.push_back({std::move(name), std::move(call), result, reach, error});
  };
  const DWORD kRange = ERROR_INVALID_PARAMETER, kGone = ERROR_DEVICE_NOT_CONNECTED, kUnknown = ERROR_NOT_FOUND;
  for (uint32_t d : kOutOfTable) {
    const std::string n = "_" + std::to_string(d);
    add("CloseWr" + n, [d] { return TAVROCloseWr(d); }, 0, Reach::kNothing, kRange);
    add("CloseRd" + n, [d] { return TAVROCloseRd(d); }, 0, Reach::kNothing, kRange);
    add("OpenWr" + n, [d] { return TAVROOpenWr(d); }, 0, Reach::kNothing, kRange);
    add("OpenRd" + n, [d] { return TAVROOpenRd(d); }, 0, Reach::kNothing, kRange);
    add("DevNoToId" + n, [d] { return TAVRODevNoToId(d); }, ID_NONE, Reach::kNothing, kRange);
    add("DevNoToRegDevNo" + n, [d] { return TAVRODevNoToRegDevNo(d); }, DEVNO_NONE, Reach::kNothing, kRange);
    add("RegDevNoToDevNo" + n, [d] { return TAVRORegDevNoToDevNo(d); }, DEVNO_NONE, Reach::kNothing, kRange);
    add("RegDevNoToId" + n, [d] { return TAVRORegDevNoToId(d); }, ID_NONE, Reach::kNothing, kRange);
  }
  // In the table, beyond what is attached (2) or registered (3).
  add("OpenWrBeyondTheCount", [] { return TAVROOpenWr(2); }, 0, Reach::kRefresh, kGone);
  add("OpenRdBeyondTheCount", [] { return TAVROOpenRd(511); }, 0, Reach::kRefresh, kGone);
  add("DevNoToIdBeyondTheCount", [] { return TAVRODevNoToId(2); }, ID_NONE, Reach::kRefresh, kGone);
  add("DevNoToRegDevNoBeyondTheCount", [] { return TAVRODevNoToRegDevNo(511); }, DEVNO_NONE, Reach::kRefresh,
      kGone);
  add("RegDevNoToDevNoAtTheRegistryCount", [] { return TAVRORegDevNoToDevNo(3); }, DEVNO_NONE, Reach::kNothing,
      kRange);
  add("RegDevNoToDevNoUnplugged", [] { return TAVRORegDevNoToDevNo(2); }, DEVNO_NONE, Reach::kRefresh, kGone);
  add("RegDevNoToIdAtTheRegistryCount", [] { return TAVRORegDevNoToId(3); }, ID_NONE, Reach::kNothing, kRange);
  add("RegDevNoToIdLastRow", [] { return TAVRORegDevNoToId(511); }, ID_NONE, Reach::kNothing, kRange);
  add("CloseWrNotOpen", [] { return TAVROCloseWr(1); }, 1, Reach::kNothing);
  add("CloseRdLastRowNotOpen", [] { return TAVROCloseRd(511); }, 1, Reach::kNothing);
  // Ids: 0 never matches, even where a row holds 0; an unknown one finds nothing.
  for (uint32_t id : {ID_NONE, kUnknownId}) {
    const std::string n = id == ID_NONE ? "IdZero" : "UnknownId";
    const DWORD why = id == ID_NONE ? kRange : kUnknown;
    add("IdToDevNo" + n, [id] { return TAVROIdToDevNo(id); }, DEVNO_NONE,
        id == ID_NONE ? Reach::kNothing : Reach::kRefresh, why);
    add("IdToRegDevNo" + n, [id] { return TAVROIdToRegDevNo(id); }, DEVNO_NONE, Reach::kNothing, why);
    add("OpenByIdWr" + n, [id] { return TAVROOpenByIdWr(id); }, 0, Reach::kRefresh, why);
    add("OpenByIdRd" + n, [id] { return TAVROOpenByIdRd(id); }, 0, Reach::kRefresh, why);
  }
  add("IdToDevNoUnplugged", [] { return TAVROIdToDevNo(TAVRORegDevNoToId(2)); }, DEVNO_NONE, Reach::kRefresh,
      kGone);
  add("OpenByIdRdUnplugged", [] { return TAVROOpenByIdRd(TAVRORegDevNoToId(2)); }, 0, Reach::kRefresh, kGone);
  // A list the wait cannot have been given: refused before it looks.
  add("WaitForChangeNoIds", [] { return static_cast<uint32_t>(TAVROWaitForChange(nullptr, 2, nullptr, INFINITE)); },
      0, Reach::kNothing, kRange);
  add("WaitForChangeTooMany", [] {
    const uint32_t ids[1] = {1};
    return static_cast<uint32_t>(TAVROWaitForChange(ids, MAX_DEVICES + 1, nullptr, 0));
  }, 0, Reach::kNothing, kRange);
  // Indexes with no byte behind them.
  add("ByteFromDwordIndex4", [] { return GetByteFromDword(0x11223344, 4); }, 0, Reach::kNothing);
  add("ByteFromDwordIndexMinus1", [] { return GetByteFromDword(0x11223344, -1); }, 0, Reach::kNothing);
  add("ByteFromDwordIndexMin", [] { return GetByteFromDword(0x11223344, INT_MIN); }, 0, Reach::kNothing);
  add("ByteFromWordIndex2", [] { return GetByteFromWord(0x1122, 2); }, 0, Reach::kNothing);
  add("ByteFromWordIndexMinus1", [] { return GetByteFromWord(0x1122, -1); }, 0, Reach::kNothing);
  // No bytes: nothing decoded, nothing written, whatever the pointers.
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

INSTANTIATE_TEST_SUITE_P(Cases, BadCall, ::testing::ValuesIn(call_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- transfers --------------------------------------------------------------

enum class Op { kRead, kWrite, kWriteByte };

struct TransferCase {
  const char* name;
  Op op;
  uint32_t devNo;
  uint32_t length;
  bool count_given;  // a place for the count, or NULL
  uint32_t timeout;
  bool scripted;     // a fate for the transfer: it completes during the wait
  int result;
  uint32_t count;    // kUntouched: not written
  Reach reach;       // for the calls that must not reach a channel
};

void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

class BadTransfer : public BadInput, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(BadTransfer, ResultCountAndBuffer) {
  const TransferCase& c = GetParam();
  const std::vector<uint8_t> sent = {0x81, 0x05, 0x02};
  // The module has bytes waiting unless the case scripts the transfer itself.
  if (c.op == Op::kRead && !c.scripted) winsim::module_send(0, sent);
  if (c.scripted)
    winsim::queue_fate(0, c.op == Op::kRead ? winsim::kReadPipe : winsim::kWritePipe, winsim::during_wait(sent));
  const size_t queued = winsim::module_queued(0);
  const Snapshot before = Snapshot::take();

  // A buffer of exactly the length, so the sanitized build sees a transfer
  // that runs past it.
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
    // Why: a number beyond the table, a read of a number with no module, a
    // write on a closed channel.
    const DWORD why = c.devNo >= MAX_DEVICES ? ERROR_INVALID_PARAMETER
                      : c.op == Op::kRead    ? ERROR_DEVICE_NOT_CONNECTED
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
  if (c.op == Op::kRead && c.devNo == 0) {
    // Whatever was read is what the module sent; nothing is taken beyond it.
    const uint32_t got = c.count_given ? n : (c.result ? std::min<uint32_t>(c.length, 3) : 0);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + std::min<size_t>(got, buffer.size())),
              std::vector<uint8_t>(sent.begin(), sent.begin() + std::min<size_t>(got, buffer.size())));
    if (!c.scripted) {
      EXPECT_EQ(winsim::module_queued(0), queued - got);
    }
  }
  if (c.op != Op::kRead && c.devNo == 0 && c.result) {
    EXPECT_EQ(winsim::module_received(0).size(), c.op == Op::kWriteByte ? 1u : c.length);
  }
  expect_same(before, Snapshot::take());
}

constexpr uint32_t U = kUntouched;

INSTANTIATE_TEST_SUITE_P(
    Cases, BadTransfer,
    ::testing::Values(
        // Numbers beyond the table: nothing touched, the count neither.
        TransferCase{"Read512", Op::kRead, 512, 8, true, 10, false, 0, U, Reach::kNothing},
        TransferCase{"ReadDevnoNone", Op::kRead, DEVNO_NONE, 8, true, 10, false, 0, U, Reach::kNothing},
        TransferCase{"ReadAllOnes", Op::kRead, 0xFFFFFFFFu, 8, true, 10, false, 0, U, Reach::kNothing},
        TransferCase{"Write512", Op::kWrite, 512, 8, true, 10, false, 0, U, Reach::kNothing},
        TransferCase{"WriteAllOnes", Op::kWrite, 0xFFFFFFFFu, 8, true, 10, false, 0, U, Reach::kNothing},
        TransferCase{"WriteByte512", Op::kWriteByte, 512, 1, true, 10, false, 0, U, Reach::kNothing},
        TransferCase{"WriteByteAllOnes", Op::kWriteByte, 0xFFFFFFFFu, 1, true, 10, false, 0, U, Reach::kNothing},
        // In the table, beyond what is attached: a read refreshes and gives
        // up, a write finds its channel closed.
        TransferCase{"ReadBeyondTheCount", Op::kRead, 2, 8, true, 10, false, 0, U, Reach::kRefresh},
        TransferCase{"ReadLastRow", Op::kRead, 511, 8, true, 10, false, 0, U, Reach::kRefresh},
        TransferCase{"WriteClosedChannel", Op::kWrite, 1, 8, true, 10, false, 0, U, Reach::kNothing},
        TransferCase{"WriteByteLastRow", Op::kWriteByte, 511, 1, true, 10, false, 0, U, Reach::kNothing},
        // No place for the count, on every path.
        TransferCase{"ReadNoCount", Op::kRead, 0, 8, false, 10, false, 1, U, Reach::kNothing},
        TransferCase{"ReadNoCountBeyondTheTable", Op::kRead, 512, 8, false, 10, false, 0, U, Reach::kNothing},
        TransferCase{"ReadNoCountDuringTheWait", Op::kRead, 0, 8, false, 10, true, 1, U, Reach::kNothing},
        TransferCase{"WriteNoCount", Op::kWrite, 0, 8, false, 10, false, 1, U, Reach::kNothing},
        TransferCase{"WriteNoCountClosedChannel", Op::kWrite, 1, 8, false, 10, false, 0, U, Reach::kNothing},
        TransferCase{"WriteByteNoCount", Op::kWriteByte, 0, 1, false, 10, false, 1, U, Reach::kNothing},
        // Zero lengths: done at once, nothing moved, the module's bytes stay.
        TransferCase{"ReadZeroLength", Op::kRead, 0, 0, true, 10, false, 1, 0, Reach::kNothing},
        TransferCase{"WriteZeroLength", Op::kWrite, 0, 0, true, 10, false, 1, 0, Reach::kNothing},
        // Time-out 0 polls: a read with bytes waiting takes them, one that
        // would have to wait gives 1 and 0 bytes; a write that would have
        // to wait fails.
        TransferCase{"ReadPollWithBytes", Op::kRead, 0, 8, true, 0, false, 1, 3, Reach::kNothing},
        // INFINITE, where the transfer ends: it ends with its bytes.
        TransferCase{"ReadInfinite", Op::kRead, 0, 8, true, INFINITE, true, 1, 3, Reach::kNothing},
        TransferCase{"WriteInfinite", Op::kWrite, 0, 8, true, INFINITE, true, 1, 8, Reach::kNothing},
        TransferCase{"WriteByteInfinite", Op::kWriteByte, 0, 1, true, INFINITE, true, 1, 1, Reach::kNothing}),
    [](const auto& info) { return std::string(info.param.name); });

// A poll with nothing to take: 1 and no bytes for a read, 0 for a write;
// both leave nothing pending (the fixture checks).
TEST_F(BadInput, PollsThatWouldHaveToWait) {
  for (int k = 0; k < 2; ++k) {
    winsim::queue_fate(0, winsim::kReadPipe, winsim::never());
    winsim::queue_fate(0, winsim::kWritePipe, winsim::never());
  }
  uint8_t buffer[8];
  uint32_t n = kUntouched;
  EXPECT_EQ(TAVRORead(0, buffer, sizeof buffer, &n, 0), 1);
  EXPECT_EQ(n, 0u);
  n = kUntouched;
  EXPECT_EQ(TAVROWrite(0, buffer, sizeof buffer, &n, 0), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(TAVRORead(0, buffer, sizeof buffer, nullptr, 0), 1);
  EXPECT_EQ(TAVROWrite(0, buffer, sizeof buffer, nullptr, 0), 0);
  EXPECT_EQ(winsim::module_received(0), std::vector<uint8_t>{});
  EXPECT_EQ(winsim::clock_ms(), 0u) << "a poll takes no time";
}

// ---- device paths at the limit --------------------------------------------

// Module 1 of three has a device path of `length` characters. 259 is the
// longest the detail may hold (264 bytes with its size field and
// terminator); at 260 the scan and every refresh pass over it.
struct PathCase {
  const char* name;
  size_t length;
  bool accepted;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class PathAtTheLimit : public Lib, public ::testing::WithParamInterface<PathCase> {};

uint32_t id_of(const std::string& path) {
  return static_cast<uint32_t>(
      crc32(0x11111111, reinterpret_cast<const Bytef*>(path.data()), static_cast<uInt>(path.size())));
}

TEST_P(PathAtTheLimit, ThroughEveryExportThatReadsOne) {
  const PathCase& c = GetParam();
  winsim::add_interface(winsim::module_path(0));
  winsim::add_interface(winsim::module_path(1, c.length));
  winsim::add_interface(winsim::module_path(2));
  const std::string path = winsim::interface_path(1);
  if (c.length) {
    ASSERT_EQ(path.size(), c.length);
  }
  const uint32_t id = id_of(path);
  const std::string path2 = winsim::interface_path(2);
  const uint32_t id2 = id_of(path2);
  load();
  // At 260 characters the scan and every refresh pass over module 1: module
  // 2 is registry row 1 and device number 1.
  EXPECT_EQ(RegDevCount, c.accepted ? 3u : 2u) << "scan at load";
  EXPECT_EQ(TAVROGetRegDevCount(), c.accepted ? 3u : 2u);
  EXPECT_EQ(TAVROGetDeviceCount(), c.accepted ? 3u : 2u);
  const uint32_t at1 = c.accepted ? id : id2;  // the module of device number 1
  EXPECT_EQ(TAVRORegDevNoToId(1), at1);
  EXPECT_EQ(TAVROIdToRegDevNo(id), c.accepted ? 1u : DEVNO_NONE);
  EXPECT_EQ(TAVRODevNoToId(1), at1);
  EXPECT_EQ(TAVROIdToDevNo(id), c.accepted ? 1u : DEVNO_NONE);
  EXPECT_EQ(TAVRORegDevNoToDevNo(1), 1u);
  EXPECT_EQ(TAVRODevNoToRegDevNo(1), 1u);

  winsim::clear_log();
  EXPECT_EQ(TAVROOpenWr(1), 1);
  EXPECT_EQ(TAVROOpenByIdRd(id), c.accepted ? 1 : 0);
  EXPECT_EQ(winsim::pipe_open(1, winsim::kWritePipe), c.accepted);
  EXPECT_EQ(winsim::pipe_open(1, winsim::kReadPipe), c.accepted);
  EXPECT_EQ(winsim::pipe_open(2, winsim::kWritePipe), !c.accepted);
  ASSERT_EQ(TAVROCloseRd(1), 1);
  // The read opens its channel by itself, with the suffix after the whole path.
  winsim::module_send(1, {1, 2, 3});
  uint8_t buffer[8];
  uint32_t got = kUntouched;
  EXPECT_EQ(TAVRORead(1, buffer, sizeof buffer, &got, 10), 1);
  EXPECT_EQ(got, c.accepted ? 3u : 0u);
  std::vector<std::string> opened;
  for (const auto& call : winsim::calls())
    if (call.fn == "CreateFileA") opened.push_back(call.arg);
  if (c.accepted) {
    EXPECT_EQ(opened, (std::vector<std::string>{path + "\\PIPE01", path + "\\PIPE02", path + "\\PIPE02"}));
  } else {
    EXPECT_EQ(opened, (std::vector<std::string>{path2 + "\\PIPE01", path2 + "\\PIPE02"}))
        << "the path the library cannot hold is never opened";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PathAtTheLimit,
                         ::testing::Values(PathCase{"Natural", 0, true}, PathCase{"Path259Accepted", 259, true},
                                           PathCase{"Path260Refused", 260, false},
                                           PathCase{"Path261Refused", 261, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
