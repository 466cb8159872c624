// tavro-cli as its users run it: a Windows program on tavro_dll.dll, here
// against three simulated modules (0 and 2 attached, 1 unplugged, so device
// 1 is module 2). Its outputs, and for every kind of error one line on stderr
// and its own exit status.
#include <cstdio>
#include <cstring>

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

// An error: nothing on stdout, one line on stderr that names the tool and
// says what is wrong.
void expect_error(const Result& r, int status, const std::string& says) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
  EXPECT_EQ(r.err.compare(0, 11, "tavro-cli: "), 0) << r.err;
  EXPECT_TRUE(contains(r.err, says)) << r.err << "(expected: " << says << ")";
}

class Cli : public e2e::ModulesTest {
 protected:
  void SetUp() override {
    e2e::ModulesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(sim.add(0, 3)) << sim.error();
    ASSERT_TRUE(sim.attach(0)) << sim.error();
    ASSERT_TRUE(sim.attach(2)) << sim.error();
  }

  // Holds a pipe of a module open, as another program would.
  HANDLE hold(unsigned module, const char* pipe) {
    const std::string name = sim.path(module) + "\\" + pipe;
    const bool write = strcmp(pipe, "PIPE01") == 0;
    return CreateFileA(name.c_str(), write ? GENERIC_WRITE : GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
  }
};

struct BadCase {
  const char* args;
  int status;
  const char* says;
};

// Mistakes of the command line, and device numbers with no module behind.
const BadCase kBadCases[] = {
    {"", kBadArgument, "a command is expected"},
    {"frobnicate", kBadArgument, "unknown command 'frobnicate'"},
    {"list all", kBadArgument, "unexpected argument 'all'"},
    {"send", kBadArgument, "usage: send DEV HEX"},
    {"send 0", kBadArgument, "usage: send DEV HEX"},
    {"send x 01", kBadArgument, "'x' is not a device number"},
    {"send -1 01", kBadArgument, "'-1' is not a device number"},
    {"send 4294967296 01", kBadArgument, "'4294967296' is not a device number"},
    {"send 0 0G", kBadArgument, "'0G' is not hex bytes"},
    {"send 0 123", kBadArgument, "'123' is not hex bytes"},
    {"send 0 0x", kBadArgument, "'0x' is not hex bytes"},
    {"read", kBadArgument, "device number expected"},
    {"read 0 --timeout", kBadArgument, "--timeout needs a number"},
    {"read 0 --timeout soon", kBadArgument, "--timeout 'soon' is not a number"},
    {"read 0 --wait 5", kBadArgument, "unknown argument '--wait'"},
    {"touch 0 --seconds 1.5", kBadArgument, "--seconds '1.5' is not a number"},
    {"color 1 2", kBadArgument, "usage: color R G B"},
    {"color 256 0 0", kBadArgument, "'256' is not a number from 0 to 255"},
    {"color 0 0 blue", kBadArgument, "'blue' is not a number from 0 to 255"},
    {"send 2 01", kNoModule, "no module has device number 2: 2 attached"},
    {"read 7", kNoModule, "no module has device number 7: 2 attached"},
    {"touch 2 --seconds 1", kNoModule, "no module has device number 2: 2 attached"},
};

TEST_F(Cli, RefusesBadArgumentsAndAbsentModulesInOneLine) {
  for (const BadCase& c : kBadCases) {
    SCOPED_TRACE(std::string("tavro-cli ") + c.args);
    expect_error(cli(c.args), c.status, c.says);
  }
  // Nothing reached a module.
  EXPECT_EQ(sim.written(0), std::vector<uint8_t>{});
  EXPECT_EQ(sim.written(2), std::vector<uint8_t>{});
}

TEST_F(Cli, SaysWhenAModuleCannotBeOpened) {
  HANDLE w = hold(0, "PIPE01"), r = hold(2, "PIPE02");
  ASSERT_NE(w, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_NE(r, INVALID_HANDLE_VALUE) << GetLastError();
  expect_error(cli("send 0 01"), kCannotOpen, "device 0: cannot open its write channel");
  expect_error(cli("read 1"), kCannotOpen, "device 1: cannot open its read channel");
  expect_error(cli("touch 1 --seconds 1"), kCannotOpen, "device 1: cannot open its read channel");
  CloseHandle(w);
  CloseHandle(r);
}

TEST_F(Cli, SaysWhenAWriteFails) {
  ASSERT_TRUE(sim.ok("stall 2 wr")) << sim.error();
  expect_error(cli("send 1 01 02"), kTransferFailed, "device 1: write failed, 0 of 2 bytes sent");
}

TEST_F(Cli, HelpNamesEveryCommand) {
  const Result r = cli("--help");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (const char* part : {"usage: tavro-cli", "list", "send DEV HEX...", "read DEV [--timeout MS]",
                           "touch DEV [--seconds N]", "color R G B", "Exit status"})
    EXPECT_TRUE(contains(r.out, part)) << part;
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
}

// Positions and pen lifts in the order they come, one line each, also a
// report whose bytes arrive in two reads.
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
  EXPECT_EQ(out.back(), "3 positions, 2 pen lifts");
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
  EXPECT_EQ(events, (std::vector<std::string>{"261,400", "16383,0", "up", "5,6", "up"})) << p.out();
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

}  // namespace
