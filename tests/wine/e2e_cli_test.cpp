// tavro-cli as its users run it: a Windows program on tavro_dll.dll, here
// against three simulated modules (0 and 2 attached, 1 unplugged, so device
// 1 is module 2). Its outputs, its usage, and for every kind of error one
// line on stderr, in the library's words, and its own exit status.
#include <cstdio>
#include <cstring>
#include <map>

#include "e2e_fixture.h"

namespace {

const int kTransferFailed = 1, kBadArgument = 2, kNoModule = 3, kCannotOpen = 4;

struct Result {
  int status;
  std::string out, err;
};

std::string cli_exe() { return e2e::program_dir() + "\\tavro-cli.exe"; }

Result cli(const std::string& args) {
  e2e::Program p;
  if (!p.start(cli_exe(), args)) return {-2, "", "cannot start " + cli_exe()};
  const int status = p.finish();
  return {status, p.out(), p.err()};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The library's own line for a reason, which the tool's messages must carry.
std::string library_text(DWORD code) {
  static std::map<DWORD, std::string> known;
  if (known.count(code)) return known[code];
  e2e::Library lib(e2e::kTavroDll);
  if (!lib.loaded()) return "(" + lib.error() + ")";
  const auto text = reinterpret_cast<decltype(&TAVROGetErrorText)>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("tavro_dll.dll"), "TAVROGetErrorText")));
  if (!text) return "(no TAVROGetErrorText)";
  char line[512] = "";
  text(code, line, sizeof line);
  return known[code] = line;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    v.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return v;
}

std::string hex8(uint32_t v) {
  char s[9];
  snprintf(s, sizeof s, "%08X", v);
  return s;
}

// Every {NAME} in text replaced by its value.
std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& v : values)
    for (size_t at; (at = text.find("{" + v.first + "}")) != std::string::npos;)
      text.replace(at, v.first.size() + 2, v.second);
  return text;
}

// An error: nothing on stdout, one line on stderr that names the tool and
// says what is wrong.
void expect_error(const Result& r, int status, const std::string& says) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
  EXPECT_EQ(r.err.compare(0, 11, "tavro-cli: "), 0) << r.err;
  EXPECT_TRUE(contains(r.err, says)) << r.err << "(expected: " << says << ")";
}

// One row of `list`.
struct Row {
  unsigned reg;
  std::string id, dev, path;
};

// The rows of list's table, between its header and its count line.
std::vector<Row> table_of(const std::string& out) {
  std::vector<Row> rows;
  for (const std::string& l : lines(out)) {
    unsigned reg;
    char id[16], dev[16];
    int used = 0;
    if (sscanf(l.c_str(), "%u %15s %15s %n", &reg, id, dev, &used) == 3 && used > 0 && strlen(id) == 8 &&
        strspn(id, "0123456789ABCDEF") == 8)
      rows.push_back({reg, id, dev, l.substr(static_cast<size_t>(used))});
  }
  return rows;
}

class Cli : public e2e::ModulesTest {
 protected:
  void SetUp() override {
    e2e::ModulesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(sim.add(0, 3)) << sim.error();
    ASSERT_TRUE(sim.attach(0)) << sim.error();
    ASSERT_TRUE(sim.attach(2)) << sim.error();
    for (unsigned m = 0; m < 3; ++m) values["id" + std::to_string(m)] = hex8(e2e::id_of(sim.path(m)));
    for (DWORD code : {109u, 231u, 1167u, 1168u, 1460u}) values["text" + std::to_string(code)] = library_text(code);
  }

  // Holds a pipe of a module open, as another program would.
  HANDLE hold(unsigned module, const char* pipe) {
    const std::string name = sim.path(module) + "\\" + pipe;
    const bool write = strcmp(pipe, "PIPE01") == 0;
    return CreateFileA(name.c_str(), write ? GENERIC_WRITE : GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
  }

  // The modules' ids, for {id0}, {id1} and {id2} in arguments, and the
  // library's texts of reasons ({text231}).
  std::map<std::string, std::string> values;
};

struct BadCase {
  const char* args;
  int status;
  const char* says;
};

// Mistakes of the command line, each message saying what a valid argument
// looks like, and modules that are not there.
const BadCase kBadCases[] = {
    {"frobnicate", kBadArgument, "unknown command 'frobnicate' (see tavro-cli help)"},
    {"--timeout 100", kBadArgument, "a command is expected, as in 'tavro-cli list'"},
    {"help frobnicate", kBadArgument, "help: unknown command 'frobnicate'"},
    {"list all", kBadArgument, "list: unexpected argument 'all'"},
    {"list --timeout 100", kBadArgument, "list: unknown option '--timeout' (list takes no options"},
    {"list --version", kBadArgument, "unknown option '--version' (it stands alone"},
    {"send", kBadArgument, "send: a device is expected: a device number as in 'send 0', or an id as in id:1A2B3C4D"},
    {"send 0", kBadArgument, "send: no bytes to send: send DEV HEX..., as in send 0 81 05 02"},
    {"send x 01", kBadArgument,
     "'x' is not a device number or id: a number as in 'send 0', or an id as in id:1A2B3C4D"},
    {"send -1 01", kBadArgument, "'-1' is not a device number or id"},
    {"send 4294967296 01", kBadArgument, "'4294967296' is not a device number or id"},
    {"send id:1234 01", kBadArgument, "'id:1234' is not an id: id: and eight hex digits, as in id:1A2B3C4D"},
    {"send id:0000000G 01", kBadArgument, "'id:0000000G' is not an id"},
    {"send id:123456789 01", kBadArgument, "'id:123456789' is not an id"},
    {"send id:00000000 01", kBadArgument, "'id:00000000' is not an id: no module has id 0"},
    {"send 0 1", kBadArgument, "'1' is not a hex byte: each byte is two hex digits, as in 81 05 02"},
    {"send 0 0G", kBadArgument, "'0G' is not a hex byte: each byte is two hex digits"},
    {"send 0 123", kBadArgument, "'123' is not hex bytes: each byte is two hex digits, as in 81 05 02"},
    {"send 0 0x", kBadArgument, "'0x' is not a hex byte"},
    {"send 0 01 --timeout", kBadArgument, "send: --timeout needs a number of milliseconds, as in --timeout 500"},
    {"read", kBadArgument, "read: a device is expected"},
    {"read 0 1", kBadArgument, "read: unexpected argument '1' (see tavro-cli help read)"},
    {"read 0 --timeout", kBadArgument, "read: --timeout needs a number of milliseconds, as in --timeout 500"},
    {"read 0 --timeout soon", kBadArgument, "--timeout 'soon' is not a number of milliseconds from 0 to 2147483647"},
    {"read 0 --timeout=-5", kBadArgument, "--timeout '-5' is not a number of milliseconds"},
    {"read 0 --timeout=", kBadArgument, "--timeout '' is not a number of milliseconds"},
    {"read 0 --wait 5", kBadArgument,
     "read: unknown option '--wait' (read takes --timeout MS; see tavro-cli help read)"},
    {"read 0 --seconds 5", kBadArgument, "read: unknown option '--seconds'"},
    {"touch 0 --seconds 1.5", kBadArgument,
     "--seconds '1.5' is not a number of seconds from 0 to 86400, as in --seconds 5"},
    {"watch 0", kBadArgument, "watch: unexpected argument '0' (see tavro-cli help watch)"},
    {"watch --timeout 5", kBadArgument,
     "watch: unknown option '--timeout' (watch takes --seconds N; see tavro-cli help watch)"},
    {"watch --seconds soon", kBadArgument, "watch: --seconds 'soon' is not a number of seconds"},
    {"monitor", kBadArgument, "monitor: a device is expected"},
    {"monitor 0 --seconds=x", kBadArgument, "monitor: --seconds 'x' is not a number of seconds"},
    {"monitor 0 --wait=1", kBadArgument, "monitor: --wait takes no value, as in monitor 0 --wait"},
    {"monitor 0 --soon", kBadArgument,
     "monitor: unknown option '--soon' (monitor takes --seconds N, --timeout MS and --wait; see tavro-cli help "
     "monitor)"},
    {"touch 0 --wait", kBadArgument, "touch: unknown option '--wait' (touch takes --seconds N and --timeout MS;"},
    {"color 1 2", kBadArgument, "color: three numbers expected: color R G B, each 0 to 255, as in color 255 128 0"},
    {"color 256 0 0", kBadArgument, "'256' is not a number from 0 to 255"},
    {"colour 0 0 blue", kBadArgument, "colour: 'blue' is not a number from 0 to 255, as in colour 255 128 0"},
    {"send 2 01", kNoModule, "no module has device number 2: 2 attached (see tavro-cli list)"},
    {"read 7", kNoModule, "no module has device number 7: 2 attached"},
    {"touch 2 --seconds 1", kNoModule, "no module has device number 2: 2 attached"},
    {"monitor 2 --seconds 1", kNoModule, "no module has device number 2: 2 attached"},
    {"send id:DEADBEEF 01", kNoModule, "tavro-cli: id:DEADBEEF: cannot open: {text1168}; see tavro-cli list\n"},
    {"read id:{id1}", kNoModule, "tavro-cli: id:{id1}: cannot open: {text1167}; see tavro-cli list\n"},
    // --wait waits through an unplug, not for a module that is not there.
    {"monitor id:{id1} --wait --seconds 1", kNoModule, "id:{id1}: cannot open: {text1167}"},
};

TEST_F(Cli, RefusesBadArgumentsAndAbsentModulesInOneLine) {
  for (const BadCase& c : kBadCases) {
    const std::string args = fill(c.args, values);
    SCOPED_TRACE("tavro-cli " + args);
    expect_error(cli(args), c.status, fill(c.says, values));
  }
  // Nothing reached a module.
  EXPECT_EQ(sim.written(0), std::vector<uint8_t>{});
  EXPECT_EQ(sim.written(2), std::vector<uint8_t>{});
}

std::string bytes_arg(size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, i ? " %02X" : "%02X", static_cast<unsigned>(i & 0xFF));
    s += b;
  }
  return s;
}

struct UsageCase {
  const char* args;
  int status;
  const char* out;      // what stdout starts with ({NAME}: a value of the fixture)
  bool whole;           // out is all of stdout
  const char* module2;  // hex module 2 received ("" nothing), or null: not looked at
};

// The usage items: help, version, options anywhere in both forms, ids for
// device numbers, singular and plural, the colour synonym, long byte strings
// shortened.
const UsageCase kUsageCases[] = {
    {"", kBadArgument, "usage: tavro-cli COMMAND [ARGUMENTS] [OPTIONS]\n", false, nullptr},
    {"--help", 0, "usage: tavro-cli COMMAND [ARGUMENTS] [OPTIONS]\n", false, nullptr},
    {"-h", 0, "usage: tavro-cli COMMAND", false, nullptr},
    {"help", 0, "usage: tavro-cli COMMAND", false, nullptr},
    {"help help", 0, "usage: tavro-cli COMMAND", false, nullptr},
    {"--version", 0, "tavro-cli " TAVRO_CLI_VERSION "\ntavro_dll.dll " TAVRO_CLI_VERSION ".0 (", false, nullptr},
    {"help send", 0, "usage: tavro-cli send DEV HEX... [--timeout MS]\n", false, nullptr},
    {"send --help", 0, "usage: tavro-cli send DEV HEX... [--timeout MS]\n", false, ""},
    {"send 0 zz --help", 0, "usage: tavro-cli send DEV HEX...", false, ""},
    {"--help read", 0, "usage: tavro-cli read DEV [--timeout MS]\n", false, nullptr},
    {"monitor -h", 0, "usage: tavro-cli monitor DEV [--seconds N] [--timeout MS] [--wait]\n", false, nullptr},
    {"help touch", 0, "usage: tavro-cli touch DEV [--seconds N] [--timeout MS]\n", false, nullptr},
    {"help list", 0, "usage: tavro-cli list\n", false, nullptr},
    {"help colour", 0, "usage: tavro-cli color R G B       (also: colour R G B)\n", false, nullptr},
    {"colour 255 128 0", 0, "RGB 255 128 0 = 0xFC00 (bytes FC 00)\n", true, nullptr},
    {"read --timeout 100 0", 0, "nothing from device 0 within 100 ms\n", true, nullptr},
    {"read 0 --timeout=100", 0, "nothing from device 0 within 100 ms\n", true, nullptr},
    {"--timeout=100 read 0", 0, "nothing from device 0 within 100 ms\n", true, nullptr},
    {"read id:{id2} --timeout 100", 0, "nothing from id:{id2} (device 1) within 100 ms\n", true, nullptr},
    {"send 1 81", 0, "sent 1 byte to device 1: 81\n", true, "81"},
    {"send --timeout 500 1 81 0x05 0203", 0, "sent 4 bytes to device 1: 81 05 02 03\n", true, "81050203"},
    {"send 1 0102 --timeout=500", 0, "sent 2 bytes to device 1: 01 02\n", true, "0102"},
    {"send id:{id2} 06 07", 0, "sent 2 bytes to id:{id2} (device 1): 06 07\n", true, "0607"},
    {"send 1 -- 08", 0, "sent 1 byte to device 1: 08\n", true, "08"},
    {"send 1 {33 bytes}", 0,
     "sent 33 bytes to device 1: 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ... (9 more) ... "
     "19 1A 1B 1C 1D 1E 1F 20\n",
     true, nullptr},
    {"send 1 {32 bytes}", 0, "sent 32 bytes to device 1: {32 bytes}\n", true, nullptr},
    {"touch 1 --timeout=50 --seconds 1", 0, "touches on device 1 for 1 s:\n0 positions, 0 pen lifts\n", true, nullptr},
    {"monitor --seconds=1 1 --timeout 50", 0,
     "monitoring device 1 for 1 s:\n0 reads, 0 bytes; 0 positions, 0 pen lifts\n", true, nullptr},
};

TEST_F(Cli, ShowsItsUsageAndTakesOptionsAnywhere) {
  values["32 bytes"] = bytes_arg(32);
  values["33 bytes"] = bytes_arg(33);
  for (const UsageCase& c : kUsageCases) {
    const std::string args = fill(c.args, values), out = fill(c.out, values);
    SCOPED_TRACE("tavro-cli " + args);
    const Result r = cli(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, "");
    if (c.whole) {
      EXPECT_EQ(r.out, out);
    } else {
      EXPECT_EQ(r.out.compare(0, out.size(), out), 0) << r.out;
    }
    if (c.module2) {
      std::string got;
      for (uint8_t b : sim.written(2)) got += hex8(b).substr(6);
      EXPECT_EQ(got, c.module2);
    }
  }
}

TEST_F(Cli, UsageNamesEveryCommand) {
  const Result r = cli("--help");
  for (const char* part :
       {"list", "info", "send DEV HEX... [--timeout MS]", "read DEV [--timeout MS]",
        "touch DEV [--seconds N] [--timeout MS]", "monitor DEV [--seconds N] [--timeout MS] [--wait]",
        "watch [--seconds N]", "color R G B", "colour", "help [COMMAND], COMMAND --help", "--version", "id:1A2B3C4D",
        "--timeout=500", "Exit status"})
    EXPECT_TRUE(contains(r.out, part)) << part;
}

// A long send: the count, and its ends.
TEST_F(Cli, ShortensALongByteString) {
  const Result r = cli("send 1 " + bytes_arg(5000));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "sent 5000 bytes to device 1: 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ... (4976 more) ... "
            "80 81 82 83 84 85 86 87\n");
  EXPECT_EQ(sim.written(2).size(), 5000u);
}

// The reason the library gives for a failure, in its words. A device number
// opens the one channel a command needs; an id's connection holds both, so
// another program's channel of either direction keeps it out.
TEST_F(Cli, SaysWhyAModuleCannotBeOpened) {
  HANDLE w = hold(0, "PIPE01"), r = hold(2, "PIPE02");
  ASSERT_NE(w, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_NE(r, INVALID_HANDLE_VALUE) << GetLastError();
  const BadCase cases[] = {
      {"send 0 01", kCannotOpen, "tavro-cli: device 0: cannot open its write channel: {text231}\n"},
      {"read 1", kCannotOpen, "tavro-cli: device 1: cannot open its read channel: {text231}\n"},
      {"touch 1 --seconds 1", kCannotOpen, "device 1: cannot open its read channel: {text231}"},
      {"monitor 1 --seconds 1", kCannotOpen, "device 1: cannot open its read channel: {text231}"},
      {"send id:{id0} 01", kCannotOpen, "tavro-cli: id:{id0}: cannot open: {text231}\n"},
      {"send id:{id2} 01", kCannotOpen, "tavro-cli: id:{id2}: cannot open: {text231}\n"},
      {"read id:{id0}", kCannotOpen, "id:{id0}: cannot open: {text231}"},
  };
  for (const BadCase& c : cases) {
    const std::string args = fill(c.args, values);
    SCOPED_TRACE("tavro-cli " + args);
    expect_error(cli(args), c.status, fill(c.says, values));
  }
  // By number, the channel nobody holds.
  const Result sent = cli("send 1 05");
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sim.written(2), std::vector<uint8_t>{0x05});
  CloseHandle(w);
  CloseHandle(r);
}

TEST_F(Cli, SaysWhenAWriteTimesOut) {
  for (const char* dev : {"1", "id:{id2}"}) {
    const std::string name = fill(dev[0] == 'i' ? "id:{id2} (device 1)" : "device 1", values);
    SCOPED_TRACE(name);
    ASSERT_TRUE(sim.ok("stall 2 wr")) << sim.error();
    expect_error(cli(fill("send " + std::string(dev) + " 01 02 --timeout 300", values)), kTransferFailed,
                 "tavro-cli: " + name + ": write failed, 0 of 2 bytes sent in 300 ms: " + values["text1460"] + "\n");
    // A stalled module sees the close only once it reads again.
    ASSERT_TRUE(sim.ok("unstall 2 wr") && sim.wait_pipe(2, "wr", "listening")) << sim.error();
  }
  EXPECT_EQ(sim.written(2), std::vector<uint8_t>{});
}

// Every registered module in registry order, with the id of its path and
// the device number of an attached one.
TEST_F(Cli, ListsTheRegistryWithIdsDeviceNumbersAndPaths) {
  const std::vector<std::string> registered = e2e::registered_paths();
  const std::vector<std::string> present = e2e::present_paths();
  ASSERT_EQ(registered.size(), 3u);
  const Result r = cli("list");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::string want = "reg  id        dev  path\n";
  for (size_t i = 0; i < registered.size(); ++i) {
    const int d = e2e::index_of(present, registered[i]);
    char line[400];
    snprintf(line, sizeof line, "%3u  %08X  %3s  %s\n", static_cast<unsigned>(i), e2e::id_of(registered[i]),
             d < 0 ? "-" : std::to_string(d).c_str(), registered[i].c_str());
    want += line;
  }
  want += "3 registered, 2 attached\n";
  EXPECT_EQ(r.out, want);
}

TEST_F(Cli, SendsBytesTheModuleReceives) {
  const Result r = cli("send 1 81 0x05 0203");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "sent 4 bytes to device 1: 81 05 02 03\n");
  EXPECT_EQ(sim.written(2), (std::vector<uint8_t>{0x81, 0x05, 0x02, 0x03}));
  EXPECT_EQ(sim.written(0), std::vector<uint8_t>{});
}

TEST_F(Cli, ReadsWhatTheModuleSent) {
  Result r = cli("read 0 --timeout 100");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "nothing from device 0 within 100 ms\n");
  ASSERT_TRUE(sim.ok("send 0 81 05 02 82 10 03")) << sim.error();
  r = cli("read 0");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "6 bytes from device 0: 81 05 02 82 10 03\ntouch state: touched at x=261 y=400\n");
  ASSERT_TRUE(sim.ok("send 2 83")) << sim.error();
  r = cli("read id:" + values["id2"]);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1 byte from id:" + values["id2"] + " (device 1): 83\ntouch state: pen lifted\n");
}

// The events of touch's output between its first and last line: "x,y" for a
// position, "up" for a pen lift.
std::vector<std::string> touch_events(const std::vector<std::string>& out) {
  std::vector<std::string> events;
  for (size_t i = 1; i + 1 < out.size(); ++i) {
    double at;
    int x, y;
    char what[16];
    if (sscanf(out[i].c_str(), "%lf s x=%d y=%d", &at, &x, &y) == 3)
      events.push_back(std::to_string(x) + "," + std::to_string(y));
    else if (sscanf(out[i].c_str(), "%lf s %15s", &at, what) == 2 && contains(out[i], "pen lifted"))
      events.push_back("up");
    else
      events.push_back("? " + out[i]);
  }
  return events;
}

// Positions and pen lifts in the order they come, one line each: once an x
// and a y have come since the last pen lift, every coordinate gives a
// position, also one whose report came in two reads.
TEST_F(Cli, PrintsTouchesAsTheyCome) {
  e2e::Program p;
  ASSERT_TRUE(p.start(cli_exe(), "touch 1 --seconds 2"));
  const bool opened = sim.wait_pipe(2, "rd", "open", 15000);
  const bool sent = opened && sim.ok("touch 2 gap=50 261,400 16383,0 up") && sim.ok("send 2 delay=100 81 05") &&
                    sim.ok("send 2 delay=100 00 82 06 00") && sim.ok("send 2 delay=50 83");
  const int status = p.finish();
  ASSERT_TRUE(opened) << sim.error();
  ASSERT_TRUE(sent) << sim.error();
  EXPECT_EQ(status, 0) << p.err();
  EXPECT_EQ(p.err(), "");

  const std::vector<std::string> out = lines(p.out());
  ASSERT_GE(out.size(), 2u) << p.out();
  EXPECT_EQ(out.front(), "touches on device 1 for 2 s:");
  EXPECT_EQ(out.back(), "4 positions, 2 pen lifts");
  EXPECT_EQ(touch_events(out), (std::vector<std::string>{"261,400", "16383,400", "16383,0", "up", "5,6", "up"}))
      << p.out();
}

// Reports cut across reads at any point give their events once each, on a
// module named either way.
TEST_F(Cli, DecodesReportsSplitAcrossReadsOnce) {
  struct {
    const char* dev;
    std::vector<const char*> reads;
    std::vector<std::string> events;
  } cases[] = {
      {"1", {"81", "05 02 82 10 03 83"}, {"261,400", "up"}},
      {"1", {"81 05", "02 82", "10", "03", "83"}, {"261,400", "up"}},
      {"id:{id2}", {"81 05 02 82 10", "03 81 7F", "7F 83"}, {"261,400", "16383,400", "up"}},
      {"id:{id2}", {"82 10 03 81 05", "02 83 81 01 00 82"}, {"261,400", "up"}},
  };
  for (const auto& c : cases) {
    std::string trace = c.dev;
    for (const char* r : c.reads) trace += std::string(" | ") + r;
    SCOPED_TRACE(trace);
    e2e::Program p;
    ASSERT_TRUE(p.start(cli_exe(), fill("touch " + std::string(c.dev) + " --seconds 2 --timeout 50", values)));
    bool sent = sim.wait_pipe(2, "rd", "open", 15000);
    for (const char* r : c.reads) sent = sent && sim.ok("send 2 delay=150 " + std::string(r));
    const int status = p.finish();
    ASSERT_TRUE(sent) << sim.error();
    EXPECT_EQ(status, 0) << p.err();
    const std::vector<std::string> out = lines(p.out());
    ASSERT_GE(out.size(), 2u) << p.out();
    EXPECT_EQ(touch_events(out), c.events) << p.out();
    ASSERT_TRUE(sim.wait_pipe(2, "rd", "listening")) << sim.error();
  }
}

// Every read that brings bytes, in hex without its time, and the touch
// reports in them, also one split across reads.
std::vector<std::string> monitor_events(const std::vector<std::string>& out) {
  std::vector<std::string> events;
  for (size_t i = 1; i + 1 < out.size(); ++i) {
    double at;
    int used = 0;
    if (sscanf(out[i].c_str(), " %lf s %n", &at, &used) == 1 && used > 0)
      events.push_back(out[i].substr(used));
    else
      events.push_back(out[i]);
  }
  return events;
}

TEST_F(Cli, MonitorsWhatArrivesForSomeSeconds) {
  e2e::Program p;
  ASSERT_TRUE(p.start(cli_exe(), "monitor id:" + values["id2"] + " --seconds 2 --timeout 50"));
  const bool opened = sim.wait_pipe(2, "rd", "open", 15000);
  const bool sent =
      opened && sim.ok("send 2 81 05 02 82") && sim.ok("send 2 delay=150 10 03 83") && sim.ok("send 2 delay=300 06");
  const int status = p.finish();
  ASSERT_TRUE(opened) << sim.error();
  ASSERT_TRUE(sent) << sim.error();
  EXPECT_EQ(status, 0) << p.err();
  EXPECT_EQ(p.err(), "");
  const std::vector<std::string> out = lines(p.out());
  ASSERT_GE(out.size(), 2u) << p.out();
  EXPECT_EQ(out.front(), "monitoring id:" + values["id2"] + " (device 1) for 2 s:");
  EXPECT_EQ(out.back(), "3 reads, 8 bytes; 1 position, 1 pen lift");
  EXPECT_EQ(monitor_events(out),
            (std::vector<std::string>{"4 bytes   81 05 02 82", "3 bytes   10 03 83", "           touch: x=261 y=400",
                                      "           touch: pen lifted", "1 byte    06"}))
      << p.out();
}

// Without --seconds, until Ctrl-C: it closes the channel and counts.
TEST_F(Cli, MonitorsUntilInterrupted) {
  e2e::Program p;
  ASSERT_TRUE(p.start(cli_exe(), "monitor 0", CREATE_NEW_CONSOLE));
  const bool opened = sim.wait_pipe(0, "rd", "open", 15000);
  const bool sent = opened && sim.ok("send 0 83") && sim.ok("wait 0 sent 5000");
  const bool interrupted = sent && p.interrupt();
  const bool closed = interrupted && sim.wait_pipe(0, "rd", "listening", 5000);
  const int status = p.finish(10000);
  ASSERT_TRUE(opened && sent) << sim.error();
  ASSERT_TRUE(interrupted) << GetLastError();
  EXPECT_TRUE(closed) << sim.error();
  EXPECT_EQ(status, 0) << p.err();
  const std::vector<std::string> out = lines(p.out());
  ASSERT_GE(out.size(), 2u) << p.out();
  EXPECT_EQ(out.front(), "monitoring device 0 until Ctrl-C:");
  EXPECT_EQ(out.back(), "1 read, 1 byte; 0 positions, 1 pen lift");
}

// Without --wait an unplug ends a monitor, in the library's words.
TEST_F(Cli, SaysAModuleWasUnpluggedDuringAMonitor) {
  for (const char* dev : {"1", "id:{id2}"}) {
    // (By id, "(device 1)" when the module was still there as the tool asked.)
    const std::string name = fill(dev[0] == 'i' ? "id:{id2}" : "device 1", values);
    SCOPED_TRACE(name);
    e2e::Program p;
    ASSERT_TRUE(p.start(cli_exe(), fill("monitor " + std::string(dev) + " --seconds 20", values)));
    const bool opened = sim.wait_pipe(2, "rd", "open", 15000);
    const bool detached = opened && sim.detach(2);
    const int status = p.finish(15000);
    ASSERT_TRUE(opened && detached) << sim.error();
    EXPECT_EQ(status, kTransferFailed);
    const std::string err = p.err(), at = "tavro-cli: " + name;
    const size_t says = err.find(": read failed: ");
    ASSERT_NE(says, std::string::npos) << err;
    EXPECT_TRUE(err.compare(0, says, at) == 0 || err.compare(0, says, at + " (device 1)") == 0) << err;
    const std::string why = err.substr(says + 15);
    EXPECT_TRUE(why == values["text1167"] + "\n" || why == values["text109"] + "\n") << err;
    EXPECT_EQ(lines(p.out()).back(), "0 reads, 0 bytes; 0 positions, 0 pen lifts") << p.out();
    ASSERT_TRUE(sim.attach(2)) << sim.error();
  }
}

// With --wait a monitor waits through an unplug and goes on when the module
// is back: by device number at that number, by id at any. A report cut short
// by the unplug is not finished by bytes after it.
TEST_F(Cli, MonitorWaitsThroughAnUnplug) {
  for (const char* dev : {"1", "id:{id2}"}) {
    SCOPED_TRACE(dev);
    e2e::Program p;
    ASSERT_TRUE(p.start(cli_exe(), fill("monitor " + std::string(dev) + " --wait --seconds 5 --timeout 50", values)));
    bool done =
        sim.wait_pipe(2, "rd", "open", 15000) && sim.ok("send 2 81 05") && sim.ok("wait 2 sent") && sim.detach(2);
    Sleep(300);
    done = done && sim.attach(2) && sim.wait_pipe(2, "rd", "open", 5000) && sim.ok("send 2 02 82 10 03 83") &&
           sim.ok("send 2 delay=150 81 01 00 82 02 00");
    const int status = p.finish();
    ASSERT_TRUE(done) << sim.error();
    EXPECT_EQ(status, 0) << p.err();
    EXPECT_EQ(p.err(), "");
    const std::vector<std::string> out = lines(p.out());
    ASSERT_GE(out.size(), 2u) << p.out();
    EXPECT_EQ(monitor_events(out),
              (std::vector<std::string>{"2 bytes   81 05", "unplugged: waiting for the module to come back",
                                        "back, as device 1", "5 bytes   02 82 10 03 83", "           touch: pen lifted",
                                        "6 bytes   81 01 00 82 02 00", "           touch: x=1 y=2"}))
        << p.out();
    EXPECT_EQ(out.back(), "3 reads, 13 bytes; 1 position, 1 pen lift");
  }
}

// watch: one line for each module that comes or goes, with its id, its
// device number (the one it had, for a removal) and its path. Module 1
// plugged in becomes device 1 (module 2 moves to 2); module 0 pulled out
// was device 0.
TEST_F(Cli, WatchSaysWhatComesAndGoes) {
  e2e::Program p;
  ASSERT_TRUE(p.start(cli_exe(), "watch --seconds 4"));
  const bool began = p.wait_for_output("(2 attached):\n");
  const bool arrived = began && sim.attach(1) && p.wait_for_output(" arrived ", 5000);
  const bool removed = arrived && sim.detach(0) && p.wait_for_output(" removed ", 5000);
  const int status = p.finish();
  EXPECT_TRUE(began) << p.out();
  EXPECT_TRUE(arrived && removed) << sim.error();
  EXPECT_EQ(status, 0) << p.err();
  EXPECT_EQ(p.err(), "");
  const std::vector<std::string> out = lines(p.out());
  ASSERT_GE(out.size(), 2u) << p.out();
  EXPECT_EQ(out.front(), "watching for modules coming and going for 4 s (2 attached):");
  values["path0"] = sim.path(0);
  values["path1"] = sim.path(1);
  EXPECT_EQ(monitor_events(out), (std::vector<std::string>{fill("arrived  id:{id1}  device 1  {path1}", values),
                                                           fill("removed  id:{id0}  device 0  {path0}", values)}))
      << p.out();
  EXPECT_EQ(out.back(), "1 arrival, 1 removal");
}

// Without --seconds, until Ctrl-C, which ends its wait at once.
TEST_F(Cli, WatchesUntilInterrupted) {
  e2e::Program p;
  ASSERT_TRUE(p.start(cli_exe(), "watch", CREATE_NEW_CONSOLE));
  const bool began = p.wait_for_output("(2 attached):\n");
  const bool interrupted = began && p.interrupt();
  const int status = p.finish(10000);
  ASSERT_TRUE(began) << p.out();
  ASSERT_TRUE(interrupted) << GetLastError();
  EXPECT_EQ(status, 0) << p.err();
  EXPECT_EQ(p.out(), "watching for modules coming and going until Ctrl-C (2 attached):\n0 arrivals, 0 removals\n");
}

// A monitor by id reads its own module whatever the numbering does: module 1
// plugged in takes device 1 from it, and after an unplug and replug it is
// back at device 2; module 1's bytes never reach it, nor is its channel ever
// opened.
TEST_F(Cli, MonitorByIdKeepsItsModuleWhenRenumbered) {
  e2e::Program p;
  ASSERT_TRUE(p.start(cli_exe(), "monitor id:" + values["id2"] + " --wait --seconds 5 --timeout 50"));
  bool done = sim.wait_pipe(2, "rd", "open", 15000) && sim.attach(1) && sim.ok("send 1 11") && sim.ok("send 2 22") &&
              sim.ok("wait 2 sent") && sim.detach(2);
  Sleep(300);
  done = done && sim.attach(2) && sim.wait_pipe(2, "rd", "open", 5000) && sim.ok("send 2 33");
  const int status = p.finish();
  std::string module1;
  done = done && sim.ok("status 1", &module1);
  ASSERT_TRUE(done) << sim.error();
  EXPECT_EQ(status, 0) << p.err();
  EXPECT_EQ(p.err(), "");
  const std::vector<std::string> out = lines(p.out());
  ASSERT_GE(out.size(), 2u) << p.out();
  // (Device 1 or 2: the heading may come after module 1 was plugged in.)
  EXPECT_EQ(out.front().compare(0, 31, "monitoring id:" + values["id2"] + " (device "), 0) << out.front();
  EXPECT_EQ(monitor_events(out),
            (std::vector<std::string>{"1 byte    22", "unplugged: waiting for the module to come back",
                                      "back, as device 2", "1 byte    33"}))
      << p.out();
  EXPECT_TRUE(contains(module1, " opens=0/0 ")) << module1;
}

TEST_F(Cli, PacksColoursAndCountsModules) {
  struct {
    const char* args;
    const char* out;
  } cases[] = {
      {"color 255 128 0", "RGB 255 128 0 = 0xFC00 (bytes FC 00)\n"},
      {"color 7 3 7", "RGB 7 3 7 = 0x0000 (bytes 00 00)\n"},
      {"color 0 0 255", "RGB 0 0 255 = 0x001F (bytes 00 1F)\n"},
      {"info", "capacity: 512 modules\nregistered: 3\nattached: 2\n"},
  };
  for (const auto& c : cases) {
    const Result r = cli(c.args);
    EXPECT_EQ(r.status, 0) << c.args << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args;
  }
}

// --- list against the library ------------------------------------------------

class CliList : public e2e::ModulesTest {};

// Modules unplugged in the middle of the order: every row of the list is
// what the library's own translations say, and the paths are the platform's.
TEST_F(CliList, AgreesWithTheLibrarysTranslations) {
  ASSERT_TRUE(sim.add(0, 7)) << sim.error();
  for (unsigned m : {0u, 2u, 3u, 6u}) ASSERT_TRUE(sim.attach(m)) << sim.error();
  const std::vector<std::string> registered = e2e::registered_paths();
  ASSERT_EQ(registered.size(), 7u);
  const Result r = cli("list");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(contains(r.out, "\n7 registered, 4 attached\n")) << r.out;
  const std::vector<Row> rows = table_of(r.out);

  e2e::Library lib(e2e::kTavroDll);
  ASSERT_TRUE(lib.loaded()) << lib.error();
  ASSERT_EQ(lib.GetRegDevCount(), 7u);
  ASSERT_EQ(lib.GetDeviceCount(), 4u);
  ASSERT_EQ(rows.size(), 7u) << r.out;
  std::vector<unsigned> devs;
  for (unsigned reg = 0; reg < 7; ++reg) {
    const Row& row = rows[reg];
    SCOPED_TRACE(row.path);
    EXPECT_EQ(row.reg, reg);
    EXPECT_EQ(row.id, hex8(lib.RegDevNoToId(reg)));
    const uint32_t dev = lib.RegDevNoToDevNo(reg);
    EXPECT_EQ(row.dev, dev == DEVNO_NONE ? "-" : std::to_string(dev));
    if (dev != DEVNO_NONE) {
      EXPECT_EQ(lib.DevNoToRegDevNo(dev), reg);
      EXPECT_EQ(hex8(lib.DevNoToId(dev)), row.id);
      devs.push_back(dev);
    }
    EXPECT_EQ(lib.IdToRegDevNo(lib.RegDevNoToId(reg)), reg);
    EXPECT_EQ(row.path, registered[reg]);
    const int module = sim.module_of(row.path);
    EXPECT_GE(module, 0) << "not a path of the simulated modules";
    if (module >= 0) {
      EXPECT_EQ(row.id, hex8(e2e::id_of(sim.path(static_cast<unsigned>(module)))));
    }
  }
  EXPECT_EQ(devs, (std::vector<unsigned>{0, 1, 2, 3}));
}

// An empty machine: what to check.
TEST_F(CliList, SaysWhatToCheckWhenNoModuleIsRegistered) {
  const Result r = cli("list");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "no module is registered on this machine\n"
            "Check that the modules' USB driver is installed and a module was plugged in once: the driver\n"
            "registers each module as an interface of class {E0B8C816-61B0-4DB1-8D7D-BCD4F0D6D9E7}, which the "
            "library lists.\n");
}

TEST_F(CliList, SaysWhenNoneIsAttached) {
  ASSERT_TRUE(sim.add(0, 1)) << sim.error();
  const Result r = cli("list");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out,
                       "1 registered, 0 attached\nNone is attached: plug a module in, or check its USB "
                       "driver.\n"))
      << r.out;
}

// A path longer than the library takes: that interface is not shown and
// every other is. The library's scan at load stops at it; the refresh adds
// the attached modules after it as new rows, with their paths.
TEST_F(CliList, PassesOverAPathTooLongForTheLibrary) {
  struct {
    unsigned before, after;  // modules of ordinary paths before and after the long one
  } cases[] = {{2, 2}, {0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + " before the long path");
    if (c.before) {
      ASSERT_TRUE(sim.add(0, c.before)) << sim.error();
    }
    ASSERT_TRUE(sim.add(c.before, 1, "pathlen=300")) << sim.error();
    ASSERT_TRUE(sim.add(c.before + 1, c.after)) << sim.error();
    ASSERT_TRUE(sim.attach("all")) << sim.error();
    const Result r = cli("list");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const unsigned held = c.before + c.after;
    EXPECT_TRUE(contains(r.out, "\n" + std::to_string(held) + " registered, " + std::to_string(held) + " attached\n"))
        << r.out;
    const std::vector<Row> rows = table_of(r.out);
    ASSERT_EQ(rows.size(), held) << r.out;
    for (unsigned i = 0; i < held; ++i) {
      const unsigned module = i < c.before ? i : i + 1;
      EXPECT_EQ(rows[i].path, sim.path(module));
      EXPECT_EQ(rows[i].id, hex8(e2e::id_of(sim.path(module))));
      EXPECT_EQ(rows[i].dev, std::to_string(i));
    }
    ASSERT_TRUE(sim.detach("all") && sim.ok("unregister all")) << sim.error();
  }
}

// More interfaces than the library's capacity (in a prefix of its own:
// removing hundreds of registrations takes Wine long): list and info say
// the library is full, and every row it holds has its path.
TEST_F(CliList, ManyModulesWarnsAboutTheCapacity) {
  sim.keep_registrations();
  ASSERT_TRUE(sim.add(0, 514)) << sim.error();
  ASSERT_TRUE(sim.attach("0-2")) << sim.error();
  const std::string full =
      "tavro-cli: warning: the library holds 512 interfaces, its capacity: any more registered on this machine are "
      "not shown, and get no device number when attached\n";
  const Result r = cli("list");
  EXPECT_EQ(r.status, 0);
  const std::vector<Row> rows = table_of(r.out);
  const std::vector<std::string> registered = e2e::registered_paths();
  ASSERT_EQ(rows.size(), 512u);
  ASSERT_EQ(registered.size(), 514u);
  for (unsigned i = 0; i < 512; ++i) EXPECT_EQ(rows[i].path, registered[i]) << i;
  EXPECT_TRUE(contains(r.out, "\n512 registered, 3 attached\n")) << r.out;
  EXPECT_EQ(r.err, full);
  const Result info = cli("info");
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.out, "capacity: 512 modules\nregistered: 512\nattached: 3\n");
  EXPECT_EQ(info.err, full);
}

}  // namespace
