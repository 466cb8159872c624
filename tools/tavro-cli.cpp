// tavro-cli: a command-line window on the modules, through tavro_dll.dll.
//
// Each command is one short session of the library's typical use: find the
// module, open it, transfer, close. A module named by id is reached through a
// module handle, which reaches that module or nothing whatever comes and
// goes; a device number through the device-number channels, which open only
// the channel a command needs. `list` costs the library's scan at load and
// one refresh (TAVROGetDeviceList) whatever the number of modules: the rest
// comes from the library's tables without a platform call. What a failure
// means, and its words, are the library's (TAVROErrorKind, TAVROGetErrorText).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "dll_version.h"
#include "tavro_dll.h"
#include "tool_args.h"

#ifndef TAVRO_CLI_VERSION
#define TAVRO_CLI_VERSION "unknown"
#endif

namespace {

using tavro_tools::count_of;
using tavro_tools::hex;
using tavro_tools::parse_hex;
using tavro_tools::parse_u32;

// Exit statuses.
const int kDone = 0;
const int kTransferFailed = 1;
const int kBadArgument = 2;
const int kNoModule = 3;
const int kCannotOpen = 4;

const uint32_t kMaxTimeoutMs = 0x7FFFFFFF;
const uint32_t kMaxSeconds = 86400;

// --- output -------------------------------------------------------------------

// One line on stderr, then the exit status.
__attribute__((format(printf, 2, 3))) int fail(int status, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  fprintf(stderr, "tavro-cli: %s\n", line);
  return status;
}

__attribute__((format(printf, 1, 2))) void warn(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  fprintf(stderr, "tavro-cli: warning: %s\n", line);
}

// The library's line for a reason: "the module was unplugged (109)".
std::string text_of(DWORD code) {
  char line[512];
  const uint32_t n = TAVROGetErrorText(code, line, sizeof line);
  if (n <= sizeof line) return line;
  std::vector<char> longer(n);
  TAVROGetErrorText(code, longer.data(), n);
  return longer.data();
}

bool gone(DWORD code) { return TAVROErrorKind(code) == TAVRO_ERROR_GONE; }

// --- arguments ----------------------------------------------------------------

enum Option { kOptTimeout = 1, kOptSeconds = 2, kOptWait = 4 };

// The command line split into words and options; options may stand anywhere,
// as --NAME VALUE or --NAME=VALUE. "--" ends the options.
struct CommandLine {
  struct Opt {
    std::string name;  // "--timeout"; "-h" is read as "--help"
    bool has_value = false;
    std::string value;
  };
  std::vector<const char*> words;
  std::vector<Opt> opts;
  bool help = false;
  bool version = false;
};

bool takes_value(const std::string& name) { return name == "--timeout" || name == "--seconds"; }

CommandLine split(int argc, char** argv) {
  CommandLine cl;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (options && !strcmp(a, "--")) {
      options = false;
      continue;
    }
    if (!options || strncmp(a, "--", 2) != 0) {
      if (options && !strcmp(a, "-h"))
        cl.help = true;
      else
        cl.words.push_back(a);
      continue;
    }
    CommandLine::Opt o;
    const char* eq = strchr(a, '=');
    o.name = eq ? std::string(a, eq) : std::string(a);
    if (eq) {
      o.has_value = true;
      o.value = eq + 1;
    } else if (takes_value(o.name) && i + 1 < argc) {
      o.has_value = true;
      o.value = argv[++i];
    }
    if (o.name == "--help" && !eq)
      cl.help = true;
    else if (o.name == "--version" && !eq)
      cl.version = true;
    else
      cl.opts.push_back(o);
  }
  return cl;
}

// What one command got: its words and the values of its options.
struct Args {
  const char* cmd;
  std::vector<const char*> words;  // after the command's name
  bool has_timeout = false;
  uint32_t timeout = 0;
  bool has_seconds = false;
  uint32_t seconds = 0;
  bool wait = false;  // --wait
};

// --- commands and their help --------------------------------------------------

struct Command {
  const char* name;
  const char* synopsis;  // in the usage
  int options;           // Option bits
  const char* help;      // `help NAME`
  int (*run)(Args&);
};

int cmd_list(Args&);
int cmd_info(Args&);
int cmd_send(Args&);
int cmd_read(Args&);
int cmd_touch(Args&);
int cmd_monitor(Args&);
int cmd_watch(Args&);
int cmd_color(Args&);

const char kDevHelp[] =
    "DEV is a device number (an attached module, counted from 0 in the\n"
    "platform's order; numbers change as modules come and go) or id: and a\n"
    "module's id from tavro-cli list, eight hex digits as in id:1A2B3C4D (it\n"
    "names the module whatever else is attached). A device number opens only\n"
    "the channel the command needs; an id opens a connection to the module\n"
    "that holds both of its channels, so it fails while another program has\n"
    "either open.\n";

const Command kCommands[] = {
    {"list", "list", 0,
     "usage: tavro-cli list\n"
     "\n"
     "Every registered module: registry number, id, device number when\n"
     "attached (- when unplugged), device path. The registry comes from the\n"
     "library's scan when it is loaded and the device numbers from one\n"
     "refresh, which also adds modules attached for the first time, so the list\n"
     "is one snapshot. An interface whose path is longer than 259 characters\n"
     "is not shown: the library cannot hold it. Warns when the library holds\n"
     "512 interfaces, its capacity: any more are not shown.\n",
     cmd_list},
    {"info", "info", 0,
     "usage: tavro-cli info\n"
     "\n"
     "The library's capacity and the counts of registered and attached modules,\n"
     "taken as list takes them; warns as list does.\n",
     cmd_info},
    {"send", "send DEV HEX... [--timeout MS]", kOptTimeout,
     "usage: tavro-cli send DEV HEX... [--timeout MS]\n"
     "\n"
     "Writes the bytes to the module, waiting at most MS milliseconds\n"
     "(default 2000). Bytes are hex, two digits each: 81 05 02, 810502 or\n"
     "0x81 0x05 0x02.\n",
     cmd_send},
    {"read", "read DEV [--timeout MS]", kOptTimeout,
     "usage: tavro-cli read DEV [--timeout MS]\n"
     "\n"
     "One read, waiting at most MS milliseconds (default 1000): the bytes that\n"
     "came and, when they hold a touch report, the touch state.\n",
     cmd_read},
    {"touch", "touch DEV [--seconds N] [--timeout MS]", kOptTimeout | kOptSeconds,
     "usage: tavro-cli touch DEV [--seconds N] [--timeout MS]\n"
     "\n"
     "Touch positions and pen lifts as they come, for N seconds (default 10;\n"
     "0: no limit) or until Ctrl-C, each read waiting at most MS milliseconds\n"
     "(default 100).\n"
     "Once an x and a y have come since the last pen lift, every coordinate\n"
     "that comes gives a position; a report whose bytes come in two reads\n"
     "gives it once.\n",
     cmd_touch},
    {"monitor", "monitor DEV [--seconds N] [--timeout MS] [--wait]", kOptTimeout | kOptSeconds | kOptWait,
     "usage: tavro-cli monitor DEV [--seconds N] [--timeout MS] [--wait]\n"
     "\n"
     "Keeps the read channel open and prints every read that brings bytes, in\n"
     "hex, and the touch reports among them, until Ctrl-C or for N seconds\n"
     "(0: no limit); each read waits at most MS milliseconds (default 100).\n"
     "An unplug ends it, unless --wait is given: then it says so, keeps\n"
     "waiting and goes on when the module is back, by id at whatever device\n"
     "number it gets, by device number once it is back at that number (another\n"
     "module there is never read).\n",
     cmd_monitor},
    {"watch", "watch [--seconds N]", kOptSeconds,
     "usage: tavro-cli watch [--seconds N]\n"
     "\n"
     "One line for each module plugged in or pulled out, as it happens: the\n"
     "time, arrived or removed, its id, its device number (the one it had, for\n"
     "a removal) and its device path; until Ctrl-C or for N seconds (0: no\n"
     "limit). It sleeps in the library's wait for a change, which the system's\n"
     "notifications wake, so it costs nothing while nothing happens; on a system\n"
     "that announces nothing it still answers within a second.\n",
     cmd_watch},
    {"color", "color R G B", 0,
     "usage: tavro-cli color R G B       (also: colour R G B)\n"
     "\n"
     "The module's 16-bit colour of R G B (each 0 to 255) and its two bytes.\n",
     cmd_color},
};

const Command* find_command(const char* name) {
  if (!strcmp(name, "colour")) name = "color";
  for (const Command& c : kCommands)
    if (!strcmp(c.name, name)) return &c;
  return nullptr;
}

void print_usage(FILE* to) {
  fputs(
      "usage: tavro-cli COMMAND [ARGUMENTS] [OPTIONS]\n"
      "\n"
      "Drives USB display modules through tavro_dll.dll.\n"
      "\n",
      to);
  static const char* const kLines[] = {
      "every registered module: registry number, id, device number, path",
      "capacity and counts",
      "write bytes to a module, as in send 0 81 05 02",
      "one read: the bytes and their touch state",
      "touch positions and pen lifts as they come",
      "every read in hex, and the touch reports in it, until Ctrl-C;\n      with --wait it waits through unplugs",
      "one line for each module plugged in or pulled out, until Ctrl-C",
      "the module's 16-bit colour of R G B, each 0..255 (also: colour)",
  };
  for (size_t i = 0; i < sizeof kCommands / sizeof kCommands[0]; ++i)
    fprintf(to, "  %s\n      %s\n", kCommands[i].synopsis, kLines[i]);
  fputs(
      "  help [COMMAND], COMMAND --help\n"
      "      this text, or a command's\n"
      "  --version\n"
      "      this tool's version and that of the tavro_dll.dll it loaded\n"
      "\n",
      to);
  fputs(kDevHelp, to);
  fputs(
      "\n"
      "Options go anywhere: --timeout 500 or --timeout=500.\n"
      "\n"
      "Exit status: 0 done, 1 a transfer failed, 2 bad command or argument,\n"
      "3 no such module (no module has that id, or none with that number or id is\n"
      "attached), 4 the module cannot be opened (in use by another program, or\n"
      "another reason the message gives). Every error is one line on stderr.\n",
      to);
}

void print_help(const Command& c) {
  fputs(c.help, stdout);
  if (c.run != cmd_list && c.run != cmd_info && c.run != cmd_color && c.run != cmd_watch) {
    fputs("\n", stdout);
    fputs(kDevHelp, stdout);
  }
}

// Checks the options against those the command takes and stores their values.
int take_options(const Command& c, const CommandLine& cl, Args* a) {
  for (const CommandLine::Opt& o : cl.opts) {
    const int bit = o.name == "--timeout"   ? kOptTimeout
                    : o.name == "--seconds" ? kOptSeconds
                    : o.name == "--wait"    ? kOptWait
                                            : 0;
    if (!(bit & c.options)) {
      std::vector<const char*> names;
      if (c.options & kOptSeconds) names.push_back("--seconds N");
      if (c.options & kOptTimeout) names.push_back("--timeout MS");
      if (c.options & kOptWait) names.push_back("--wait");
      std::string takes = names.empty() ? "no options" : "";
      for (size_t i = 0; i < names.size(); ++i)
        takes += std::string(i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
      return fail(kBadArgument, "%s: unknown option '%s' (%s takes %s; see tavro-cli help %s)", a->cmd, o.name.c_str(),
                  c.name, takes.c_str(), c.name);
    }
    if (bit == kOptWait) {
      if (o.has_value) return fail(kBadArgument, "%s: --wait takes no value, as in %s 0 --wait", a->cmd, a->cmd);
      a->wait = true;
      continue;
    }
    const bool timeout = bit == kOptTimeout;
    const char* unit = timeout ? "milliseconds" : "seconds";
    const char* example = timeout ? "--timeout 500" : "--seconds 5";
    const uint32_t max = timeout ? kMaxTimeoutMs : kMaxSeconds;
    if (!o.has_value)
      return fail(kBadArgument, "%s: %s needs a number of %s, as in %s", a->cmd, o.name.c_str(), unit, example);
    uint32_t v;
    if (!parse_u32(o.value.c_str(), &v, max))
      return fail(kBadArgument, "%s: %s '%s' is not a number of %s from 0 to %u, as in %s", a->cmd, o.name.c_str(),
                  o.value.c_str(), unit, max, example);
    if (timeout) {
      a->has_timeout = true;
      a->timeout = v;
    } else {
      a->has_seconds = true;
      a->seconds = v;
    }
  }
  return kDone;
}

// --- modules ------------------------------------------------------------------

// The module a DEV argument names, and the connection a command has to it:
// by id a module handle, by device number that number's channel.
struct Target {
  bool by_id = false;
  uint32_t id = ID_NONE;
  uint32_t dev = DEVNO_NONE;      // by id: the module's number when last asked, for the messages
  TAVRO_MODULE module = nullptr;  // by id, while open
  std::string name() const {
    char s[48];
    if (!by_id)
      snprintf(s, sizeof s, "device %u", dev);
    else if (dev == DEVNO_NONE)
      snprintf(s, sizeof s, "id:%08X", id);
    else
      snprintf(s, sizeof s, "id:%08X (device %u)", id, dev);
    return s;
  }
};

// The form of DEV, before the library is asked anything.
int target_syntax(const char* cmd, const char* arg, Target* t) {
  if (!arg)
    return fail(kBadArgument,
                "%s: a device is expected: a device number as in '%s 0', or an id as in id:1A2B3C4D"
                " (see tavro-cli list)",
                cmd, cmd);
  if (!strncmp(arg, "id:", 3)) {
    const tavro_tools::IdForm form = tavro_tools::parse_id(arg, &t->id);
    if (form != tavro_tools::kIdOk)
      return fail(kBadArgument, "%s: %s%s", cmd, tavro_tools::not_id(arg, form).c_str(),
                  form == tavro_tools::kIdBadForm ? " (see tavro-cli list)" : "");
    t->by_id = true;
    return kDone;
  }
  if (!parse_u32(arg, &t->dev))
    return fail(kBadArgument,
                "%s: '%s' is not a device number or id: a number as in '%s 0', or an id as in id:1A2B3C4D"
                " (see tavro-cli list)",
                cmd, arg, cmd);
  return kDone;
}

// A module that is not there is "no such module"; any other reason is one
// it cannot be opened for.
int open_failed(const Target& t, const char* channel, DWORD code) {
  const bool away = gone(code);
  return fail(away ? kNoModule : kCannotOpen, "%s: cannot open%s%s: %s%s", t.name().c_str(), channel ? " " : "",
              channel ? channel : "", text_of(code).c_str(), away ? "; see tavro-cli list" : "");
}

// Opens the module: by id its handle, which holds both channels and reaches
// that module or nothing; by device number the one channel the command
// needs, once the number is known to stand for an attached module.
int open_target(Target* t, bool write) {
  if (t->by_id) {
    if (!TAVROOpenModule(t->id, &t->module)) return open_failed(*t, nullptr, GetLastError());
    t->dev = TAVROModuleDevNo(t->module);
    return kDone;
  }
  const uint32_t attached = TAVROGetDeviceCount();
  if (t->dev >= attached)
    return fail(kNoModule, "no module has device number %u: %s attached (see tavro-cli list)", t->dev,
                attached ? std::to_string(attached).c_str() : "none");
  if (write ? TAVROOpenWr(t->dev) : TAVROOpenRd(t->dev)) return kDone;
  return open_failed(*t, write ? "its write channel" : "its read channel", GetLastError());
}

void close_target(Target* t, bool write) {
  if (t->by_id) {
    TAVROCloseModule(t->module);
    t->module = nullptr;
  } else {
    write ? TAVROCloseWr(t->dev) : TAVROCloseRd(t->dev);
  }
}

int write_to(const Target& t, const void* p, uint32_t n, uint32_t* written, uint32_t timeoutMs) {
  return t.by_id ? TAVROWriteModule(t.module, p, n, written, timeoutMs) : TAVROWrite(t.dev, p, n, written, timeoutMs);
}

int read_from(const Target& t, void* p, uint32_t n, uint32_t* got, uint32_t timeoutMs) {
  return t.by_id ? TAVROReadModule(t.module, p, n, got, timeoutMs) : TAVRORead(t.dev, p, n, got, timeoutMs);
}

// --- list ---------------------------------------------------------------------

// What the library holds after one refresh: its registry (the rows of its
// scan at load, and those the refresh added for modules attached for the
// first time) and every device number.
struct Snapshot {
  uint32_t attached = 0;
  std::vector<uint32_t> ids;   // by registry number
  uint32_t regs[MAX_DEVICES];  // by device number
};

void take_snapshot(Snapshot* s) {
  s->attached = TAVROGetDeviceList(nullptr, s->regs, MAX_DEVICES);
  // The registry's rows run from 0 to its count: the first number without
  // an id ends them. No platform call.
  for (uint32_t r = 0; r < MAX_DEVICES; ++r) {
    const uint32_t id = TAVRORegDevNoToId(r);
    if (id == ID_NONE) break;
    s->ids.push_back(id);
  }
}

// What the counts say the library could not hold: with its registry full,
// interfaces beyond its capacity are neither listed nor numbered.
void warn_unheld(const Snapshot& s) {
  if (s.ids.size() >= MAX_DEVICES)
    warn(
        "the library holds %u interfaces, its capacity: any more registered on this machine are not shown, "
        "and get no device number when attached",
        MAX_DEVICES);
}

// The device path of a registry row, from the library's table.
std::string path_of(uint32_t id) {
  char path[300];
  const uint32_t n = TAVROGetPath(id, path, sizeof path);
  if (n == 0) return "?";
  if (n <= sizeof path) return path;
  std::vector<char> longer(n);
  return TAVROGetPath(id, longer.data(), n) == n ? longer.data() : "?";
}

int cmd_list(Args&) {
  static Snapshot s;
  take_snapshot(&s);
  const uint32_t registered = static_cast<uint32_t>(s.ids.size());
  std::vector<uint32_t> dev_of(registered, DEVNO_NONE);
  for (uint32_t d = 0; d < s.attached && d < MAX_DEVICES; ++d)
    if (s.regs[d] < registered && dev_of[s.regs[d]] == DEVNO_NONE) dev_of[s.regs[d]] = d;

  if (registered == 0) {
    printf("no module is registered on this machine\n");
    printf(
        "Check that the modules' USB driver is installed and a module was plugged in once: the driver\n"
        "registers each module as an interface of class %s, which the library lists.\n",
        TAVRO_INTERFACE_CLASS_STRING);
  } else {
    printf("reg  id        dev  path\n");
    for (uint32_t r = 0; r < registered; ++r) {
      char dev[16] = "-";
      if (dev_of[r] != DEVNO_NONE) snprintf(dev, sizeof dev, "%u", dev_of[r]);
      printf("%3u  %08X  %3s  %s\n", r, s.ids[r], dev, path_of(s.ids[r]).c_str());
    }
    printf("%u registered, %u attached\n", registered, s.attached);
    if (s.attached == 0) printf("None is attached: plug a module in, or check its USB driver.\n");
  }
  fflush(stdout);
  warn_unheld(s);
  return kDone;
}

int cmd_info(Args&) {
  static Snapshot s;
  take_snapshot(&s);
  printf("capacity: %u modules\n", TAVROGetMaxDevices());
  printf("registered: %u\n", static_cast<unsigned>(s.ids.size()));
  printf("attached: %u\n", s.attached);
  fflush(stdout);
  warn_unheld(s);
  return kDone;
}

// --- transfers ----------------------------------------------------------------

const uint32_t kWriteTimeoutMs = 2000;
const uint32_t kReadTimeoutMs = 1000;
const uint32_t kLoopReadMs = 100;
// How often a monitor that waits for its module looks whether it is back.
const uint32_t kReturnPollMs = 100;

int no_more_words(const Args& a, size_t allowed) {
  if (a.words.size() > allowed)
    return fail(kBadArgument, "%s: unexpected argument '%s' (see tavro-cli help %s)", a.cmd, a.words[allowed], a.cmd);
  return kDone;
}

int cmd_send(Args& a) {
  Target t;
  if (int rc = target_syntax(a.cmd, a.words.empty() ? nullptr : a.words[0], &t)) return rc;
  if (a.words.size() < 2)
    return fail(kBadArgument, "%s: no bytes to send: send DEV HEX..., as in send 0 81 05 02", a.cmd);
  std::vector<uint8_t> bytes;
  for (size_t i = 1; i < a.words.size(); ++i) {
    const char* w = a.words[i];
    if (!parse_hex(w, &bytes)) return fail(kBadArgument, "%s: %s", a.cmd, tavro_tools::not_hex(w).c_str());
  }
  const uint32_t timeout = a.has_timeout ? a.timeout : kWriteTimeoutMs;
  if (int rc = open_target(&t, true)) return rc;
  uint32_t written = 0;
  const int ok = write_to(t, bytes.data(), static_cast<uint32_t>(bytes.size()), &written, timeout);
  const DWORD code = ok ? 0 : GetLastError();
  close_target(&t, true);
  if (!ok) {
    const bool timed_out = TAVROErrorKind(code) == TAVRO_ERROR_TIMED_OUT;
    const std::string in = timed_out ? " in " + std::to_string(timeout) + " ms" : "";
    return fail(kTransferFailed, "%s: write failed, %u of %s sent%s: %s", t.name().c_str(), written,
                count_of(bytes.size(), "byte").c_str(), in.c_str(), text_of(code).c_str());
  }
  printf("sent %s to %s: %s\n", count_of(written, "byte").c_str(), t.name().c_str(),
         hex(bytes.data(), bytes.size()).c_str());
  return kDone;
}

int cmd_read(Args& a) {
  Target t;
  if (int rc = target_syntax(a.cmd, a.words.empty() ? nullptr : a.words[0], &t)) return rc;
  if (int rc = no_more_words(a, 1)) return rc;
  const uint32_t timeout = a.has_timeout ? a.timeout : kReadTimeoutMs;
  if (int rc = open_target(&t, false)) return rc;
  uint8_t buf[4096];
  uint32_t n = 0;
  const int ok = read_from(t, buf, sizeof buf, &n, timeout);
  const DWORD code = ok ? 0 : GetLastError();
  close_target(&t, false);
  if (!ok) return fail(kTransferFailed, "%s: read failed: %s", t.name().c_str(), text_of(code).c_str());
  if (n == 0) {
    printf("nothing from %s within %u ms\n", t.name().c_str(), timeout);
    return kDone;
  }
  printf("%s from %s: %s\n", count_of(n, "byte").c_str(), t.name().c_str(), hex(buf, n).c_str());
  // The state the bytes of this one read leave.
  int32_t touched, x, y;
  if (TAVRODecodeTouch(buf, n, &touched, &x, &y)) {
    if (touched)
      printf("touch state: touched at x=%d y=%d\n", x, y);
    else
      printf("touch state: pen lifted\n");
  }
  return kDone;
}

// Set by Ctrl-C (or Ctrl-Break, or the console closing): the read loops end
// after the read in progress.
volatile LONG g_interrupted = 0;
// Signalled too, for a command that sleeps in the library's wait.
HANDLE g_interrupt_event = nullptr;

BOOL WINAPI on_console_event(DWORD) {
  InterlockedExchange(&g_interrupted, 1);
  if (g_interrupt_event) SetEvent(g_interrupt_event);
  return TRUE;
}

// Reads from the open module until the time is up (seconds 0: until
// interrupted), each read waiting at most read_ms; calls on_bytes for every
// read that brought bytes, on_report for every touch event the library
// decodes from the stream of them, and, when it waits through unplugs,
// on_presence as the module goes and comes back.
struct ReadLoop {
  Target* t;
  uint32_t seconds;  // 0: until interrupted
  uint32_t read_ms;
  bool wait_for_return;
  unsigned positions = 0, lifts = 0;
  unsigned long long reads = 0, bytes = 0;

  template <typename OnBytes, typename OnReport, typename OnPresence>
  int run(OnBytes on_bytes, OnReport on_report, OnPresence on_presence) {
    SetConsoleCtrlHandler(on_console_event, TRUE);
    const ULONGLONG start = GetTickCount64(), end = start + seconds * 1000ull;
    // The decoder's state carries a report split across reads over to the next.
    TAVRO_TOUCH_STREAM stream = TAVRO_TOUCH_STREAM_INIT;
    bool away = false;
    int rc = kDone;
    for (ULONGLONG now = start; !g_interrupted && (seconds == 0 || now < end); now = GetTickCount64()) {
      uint8_t buf[4096];
      uint32_t n = 0;
      uint32_t wait = read_ms;
      if (seconds && end - now < wait) wait = static_cast<uint32_t>(end - now);
      if (!read_from(*t, buf, sizeof buf, &n, wait)) {
        const DWORD code = GetLastError();
        if (!wait_for_return || !gone(code)) {
          rc = fail(kTransferFailed, "%s: read failed: %s", t->name().c_str(), text_of(code).c_str());
          break;
        }
        if (!away) {
          away = true;
          // A report cut short by the unplug is not finished by bytes after it.
          stream = TAVRO_TOUCH_STREAM_INIT;
          on_presence((GetTickCount64() - start) / 1000.0, false);
          fflush(stdout);
        }
        uint32_t pause = kReturnPollMs;
        now = GetTickCount64();
        if (seconds && now < end && end - now < pause) pause = static_cast<uint32_t>(end - now);
        Sleep(pause);
        continue;
      }
      if (away) {
        away = false;
        if (t->by_id) t->dev = TAVROModuleDevNo(t->module);
        on_presence((GetTickCount64() - start) / 1000.0, true);
        fflush(stdout);
      }
      if (n == 0) continue;
      const double at = (GetTickCount64() - start) / 1000.0;
      ++reads;
      bytes += n;
      on_bytes(at, buf, n);
      for (uint32_t used = 0; used < n;) {
        TAVRO_TOUCH events[64];
        uint32_t consumed = 0;
        const uint32_t k = TAVRODecodeTouches(&stream, buf + used, n - used, events, 64, &consumed);
        for (uint32_t i = 0; i < k; ++i) {
          events[i].touched ? ++positions : ++lifts;
          on_report(at, events[i].touched != 0, events[i].x, events[i].y);
        }
        if (consumed == 0) break;
        used += consumed;
      }
      fflush(stdout);
    }
    close_target(t, false);
    return rc;
  }
  std::string touches() const { return count_of(positions, "position") + ", " + count_of(lifts, "pen lift"); }
};

std::string span(const Args& a) {
  return a.has_seconds && a.seconds ? "for " + std::to_string(a.seconds) + " s" : "until Ctrl-C";
}

int cmd_touch(Args& a) {
  Target t;
  if (int rc = target_syntax(a.cmd, a.words.empty() ? nullptr : a.words[0], &t)) return rc;
  if (int rc = no_more_words(a, 1)) return rc;
  if (!a.has_seconds) {
    a.has_seconds = true;
    a.seconds = 10;
  }
  if (int rc = open_target(&t, false)) return rc;
  printf("touches on %s %s:\n", t.name().c_str(), span(a).c_str());
  fflush(stdout);
  ReadLoop loop{&t, a.seconds, a.has_timeout ? a.timeout : kLoopReadMs, false};
  const int rc = loop.run([](double, const uint8_t*, uint32_t) {},
                          [](double at, bool touched, int32_t x, int32_t y) {
                            if (touched)
                              printf("%6.2f s  x=%-5d y=%d\n", at, x, y);
                            else
                              printf("%6.2f s  pen lifted\n", at);
                          },
                          [](double, bool) {});
  printf("%s\n", loop.touches().c_str());
  return rc;
}

int cmd_monitor(Args& a) {
  Target t;
  if (int rc = target_syntax(a.cmd, a.words.empty() ? nullptr : a.words[0], &t)) return rc;
  if (int rc = no_more_words(a, 1)) return rc;
  if (int rc = open_target(&t, false)) return rc;
  printf("monitoring %s %s:\n", t.name().c_str(), span(a).c_str());
  fflush(stdout);
  ReadLoop loop{&t, a.has_seconds ? a.seconds : 0, a.has_timeout ? a.timeout : kLoopReadMs, a.wait};
  const int rc =
      loop.run([](double at, const uint8_t* p,
                  uint32_t n) { printf("%7.2f s  %-9s %s\n", at, count_of(n, "byte").c_str(), hex(p, n).c_str()); },
               [](double, bool touched, int32_t x, int32_t y) {
                 if (touched)
                   printf("           touch: x=%d y=%d\n", x, y);
                 else
                   printf("           touch: pen lifted\n");
               },
               [&t](double at, bool back) {
                 if (!back)
                   printf("%7.2f s  unplugged: waiting for the module to come back\n", at);
                 else if (t.dev != DEVNO_NONE)
                   printf("%7.2f s  back, as device %u\n", at, t.dev);
                 else
                   printf("%7.2f s  back\n", at);
               });
  printf("%s, %s; %s\n", count_of(loop.reads, "read").c_str(), count_of(loop.bytes, "byte").c_str(),
         loop.touches().c_str());
  return rc;
}

// The ids of the attached modules, in device-number order.
std::vector<uint32_t> attached_ids() {
  std::vector<uint32_t> ids(MAX_DEVICES);
  ids.resize(TAVROGetDeviceList(ids.data(), nullptr, MAX_DEVICES));
  return ids;
}

int cmd_watch(Args& a) {
  if (int rc = no_more_words(a, 0)) return rc;
  g_interrupt_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!g_interrupt_event) return fail(kTransferFailed, "watch: %s", text_of(GetLastError()).c_str());
  SetConsoleCtrlHandler(on_console_event, TRUE);
  const uint32_t seconds = a.has_seconds ? a.seconds : 0;
  std::vector<uint32_t> ids = attached_ids();
  printf("watching for modules coming and going %s (%u attached):\n", span(a).c_str(),
         static_cast<unsigned>(ids.size()));
  fflush(stdout);
  const ULONGLONG start = GetTickCount64(), end = start + seconds * 1000ull;
  unsigned arrivals = 0, removals = 0;
  int rc = kDone;
  for (;;) {
    uint32_t wait = INFINITE;
    if (seconds) {
      const ULONGLONG now = GetTickCount64();
      if (now >= end) break;
      wait = static_cast<uint32_t>(end - now);
    }
    if (!TAVROWaitForChange(ids.data(), static_cast<uint32_t>(ids.size()), g_interrupt_event, wait)) {
      const DWORD code = GetLastError();
      const uint32_t kind = TAVROErrorKind(code);
      if (kind != TAVRO_ERROR_TIMED_OUT && kind != TAVRO_ERROR_CANCELLED)
        rc = fail(kTransferFailed, "watch: %s", text_of(code).c_str());
      break;
    }
    const std::vector<uint32_t> now_ids = attached_ids();
    const double at = (GetTickCount64() - start) / 1000.0;
    // Removals first, each with the number it had; then arrivals with theirs.
    for (size_t d = 0; d < ids.size(); ++d) {
      bool stays = false;
      for (uint32_t id : now_ids) stays = stays || id == ids[d];
      if (stays) continue;
      ++removals;
      printf("%7.2f s  removed  id:%08X  device %u  %s\n", at, ids[d], static_cast<unsigned>(d),
             path_of(ids[d]).c_str());
    }
    for (size_t d = 0; d < now_ids.size(); ++d) {
      bool was = false;
      for (uint32_t id : ids) was = was || id == now_ids[d];
      if (was) continue;
      ++arrivals;
      printf("%7.2f s  arrived  id:%08X  device %u  %s\n", at, now_ids[d], static_cast<unsigned>(d),
             path_of(now_ids[d]).c_str());
    }
    fflush(stdout);
    ids = now_ids;
  }
  printf("%s, %s\n", count_of(arrivals, "arrival").c_str(), count_of(removals, "removal").c_str());
  return rc;
}

int cmd_color(Args& a) {
  uint32_t c[3];
  if (a.words.size() != 3)
    return fail(kBadArgument, "%s: three numbers expected: %s R G B, each 0 to 255, as in %s 255 128 0", a.cmd, a.cmd,
                a.cmd);
  for (int i = 0; i < 3; ++i)
    if (!parse_u32(a.words[i], &c[i], 255))
      return fail(kBadArgument, "%s: %s, as in %s 255 128 0", a.cmd, tavro_tools::not_component(a.words[i]).c_str(),
                  a.cmd);
  const uint32_t colour =
      TAVROColorFromRGB(static_cast<uint8_t>(c[0]), static_cast<uint8_t>(c[1]), static_cast<uint8_t>(c[2]));
  printf("RGB %u %u %u = 0x%04X (bytes %02X %02X)\n", c[0], c[1], c[2], colour, GetByteFromDword(colour, 1),
         GetByteFromDword(colour, 0));
  return kDone;
}

}  // namespace

int main(int argc, char** argv) {
  // The runtime writes an unbuffered stream at every call, and a device such
  // as NUL or a console counts as one: 512 rows of list took seconds under
  // Wine. The commands that print as things come flush when they have.
  static char out_buffer[1 << 16];
  setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  const CommandLine cl = split(argc, argv);
  if (argc < 2) {
    print_usage(stdout);
    return kBadArgument;
  }
  if (cl.words.empty()) {
    if (cl.version) {
      // The tool's version and the file version of the tavro_dll.dll that
      // the loader gave it.
      printf("tavro-cli %s\n", TAVRO_CLI_VERSION);
      print_loaded_dll_version();
      return kDone;
    }
    if (cl.help) {
      print_usage(stdout);
      return kDone;
    }
    return fail(kBadArgument, "a command is expected, as in 'tavro-cli list' (see tavro-cli help)");
  }
  const char* name = cl.words[0];
  if (!strcmp(name, "help")) {
    if (cl.words.size() == 1 || !strcmp(cl.words[1], "help")) {
      print_usage(stdout);
      return kDone;
    }
    const Command* c = find_command(cl.words[1]);
    if (!c) return fail(kBadArgument, "help: unknown command '%s' (see tavro-cli help)", cl.words[1]);
    print_help(*c);
    return kDone;
  }
  const Command* c = find_command(name);
  if (!c) return fail(kBadArgument, "unknown command '%s' (see tavro-cli help)", name);
  if (cl.help) {
    print_help(*c);
    return kDone;
  }
  if (cl.version)
    return fail(kBadArgument, "%s: unknown option '--version' (it stands alone: tavro-cli --version)", name);
  Args a;
  a.cmd = name;
  a.words.assign(cl.words.begin() + 1, cl.words.end());
  if (int rc = take_options(*c, cl, &a)) return rc;
  if ((c->run == cmd_list || c->run == cmd_info) && !a.words.empty())
    return fail(kBadArgument, "%s: unexpected argument '%s' (%s takes none)", name, a.words[0], name);
  return c->run(a);
}
