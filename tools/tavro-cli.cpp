// tavro-cli: a command-line window on the modules, through tavro_dll.dll.
//
// Each command is one short session of the library's typical use: find the
// module, open a channel, transfer, close. `list` costs a fixed number of
// platform enumerations whatever the number of modules: the library's
// registry scan, one TAVROGetDeviceList (one refresh for every device
// number), and one listing of the modules' interface class of the tool's own,
// for the device paths and for the interfaces the library cannot hold.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <setupapi.h>
#include <zlib.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "dll_version.h"
#include "tavro_dll.h"

#ifndef TAVRO_CLI_VERSION
#define TAVRO_CLI_VERSION "unknown"
#endif

namespace {

// Exit statuses.
const int kDone = 0;
const int kTransferFailed = 1;
const int kBadArgument = 2;
const int kNoModule = 3;
const int kCannotOpen = 4;

const char kClassGuid[] = "{E0B8C816-61B0-4DB1-8D7D-BCD4F0D6D9E7}";
const GUID kModuleClass = {0xE0B8C816, 0x61B0, 0x4DB1, {0x8D, 0x7D, 0xBC, 0xD4, 0xF0, 0xD6, 0xD9, 0xE7}};

// What the library takes of an interface: a detail of at most 264 bytes (a
// path of at most 259 characters), and at most MAX_DEVICES of them.
const DWORD kMaxDetailSize = 264;
const uint32_t kMaxPathChars = 259;

// Byte strings longer than this are shown by their ends and their count.
const size_t kShownBytes = 32;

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

// "1 byte", "2 bytes".
std::string count_of(unsigned long long n, const char* one, const char* many = nullptr) {
  std::string s = std::to_string(n) + " ";
  if (n == 1) return s + one;
  return s + (many ? many : std::string(one) + "s");
}

std::string hex_all(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    s += b;
  }
  return s;
}

// Every byte of a short string; of a long one the first 16 and the last 8,
// with the count of those between.
std::string hex(const uint8_t* p, size_t n) {
  if (n <= kShownBytes) return hex_all(p, n);
  const size_t head = 16, tail = 8;
  return hex_all(p, head) + " ... (" + std::to_string(n - head - tail) + " more) ... " +
         hex_all(p + n - tail, tail);
}

// Why a call of the library failed, from the last error it left: "" when it
// left none, else ": REASON (error N)" or ": error N".
std::string reason(DWORD code, uint32_t timeoutMs = 0) {
  if (code == 0) return "";
  const char* what = nullptr;
  std::string timed;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BROKEN_PIPE:
    case ERROR_DEVICE_NOT_CONNECTED:
      what = "unplugged";
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_PIPE_BUSY:
      what = "in use by another program";
      break;
    case ERROR_TIMEOUT:
      timed = "timed out after " + std::to_string(timeoutMs) + " ms";
      what = timed.c_str();
      break;
    case ERROR_FILENAME_EXCED_RANGE:
      what = "its path is too long to open";
      break;
    default:
      break;
  }
  const std::string n = "error " + std::to_string(code);
  return what ? ": " + std::string(what) + " (" + n + ")" : ": " + n;
}

// --- arguments ----------------------------------------------------------------

bool parse_u32(const char* s, uint32_t* value, uint32_t max = 0xFFFFFFFFu) {
  if (!*s) return false;
  uint64_t v = 0;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
    v = v * 10 + static_cast<unsigned>(*s - '0');
    if (v > max) return false;
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "81", "0x81", "810502": bytes, two digits each.
bool parse_hex(const char* arg, std::vector<uint8_t>* out) {
  const char* s = arg;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
  const size_t n = strlen(s);
  if (n == 0 || n % 2) return false;
  for (size_t i = 0; i < n; i += 2) {
    const int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

// "id:" and eight hex digits.
bool parse_id(const char* s, uint32_t* id) {
  if (strncmp(s, "id:", 3) != 0 || strlen(s + 3) != 8) return false;
  uint32_t v = 0;
  for (s += 3; *s; ++s) {
    const int d = hex_digit(*s);
    if (d < 0) return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  *id = v;
  return true;
}

enum Option { kOptTimeout = 1, kOptSeconds = 2 };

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
      if (options && !strcmp(a, "-h")) cl.help = true;
      else cl.words.push_back(a);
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
    if (o.name == "--help" && !eq) cl.help = true;
    else if (o.name == "--version" && !eq) cl.version = true;
    else cl.opts.push_back(o);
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
int cmd_color(Args&);

const char kDevHelp[] =
    "DEV is a device number (an attached module, counted from 0 in the\n"
    "platform's order; numbers change as modules come and go) or id: and a\n"
    "module's id from tavro-cli list, eight hex digits as in id:1A2B3C4D (it\n"
    "names the module whatever else is attached).\n";

const Command kCommands[] = {
    {"list", "list", 0,
     "usage: tavro-cli list\n"
     "\n"
     "Every registered module: registry number, id, device number when\n"
     "attached (- when unplugged), device path. The registry comes from one\n"
     "scan of the library and the device numbers from one refresh, so the list\n"
     "is one snapshot. Warns about interfaces the library cannot hold (a path\n"
     "longer than 259 characters, or more than 512 interfaces) and says how\n"
     "many it could not show.\n",
     cmd_list},
    {"info", "info", 0,
     "usage: tavro-cli info\n"
     "\n"
     "The library's capacity and the counts of registered and attached modules.\n",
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
     "A report whose bytes come in two reads is joined.\n",
     cmd_touch},
    {"monitor", "monitor DEV [--seconds N] [--timeout MS]", kOptTimeout | kOptSeconds,
     "usage: tavro-cli monitor DEV [--seconds N] [--timeout MS]\n"
     "\n"
     "Keeps the read channel open and prints every read that brings bytes, in\n"
     "hex, and the touch reports among them, until Ctrl-C or for N seconds\n"
     "(0: no limit); each read waits at most MS milliseconds (default 100).\n",
     cmd_monitor},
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
      "every read in hex, and the touch reports in it, until Ctrl-C",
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
      "3 no such module, 4 the module cannot be opened (unplugged, or in use by\n"
      "another program). Every error is one line on stderr.\n",
      to);
}

void print_help(const Command& c) {
  fputs(c.help, stdout);
  if (c.run != cmd_list && c.run != cmd_info && c.run != cmd_color) {
    fputs("\n", stdout);
    fputs(kDevHelp, stdout);
  }
}

// Checks the options against those the command takes and stores their values.
int take_options(const Command& c, const CommandLine& cl, Args* a) {
  for (const CommandLine::Opt& o : cl.opts) {
    const int bit = o.name == "--timeout" ? kOptTimeout : o.name == "--seconds" ? kOptSeconds : 0;
    if (!(bit & c.options)) {
      const char* takes = c.options == (kOptTimeout | kOptSeconds) ? "--seconds N and --timeout MS"
                          : c.options == kOptTimeout                ? "--timeout MS"
                                                                    : "no options";
      return fail(kBadArgument, "%s: unknown option '%s' (%s takes %s; see tavro-cli help %s)", a->cmd,
                  o.name.c_str(), c.name, takes, c.name);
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

// The module a DEV argument names. A module named by id is opened by id;
// its channel then lives under the device number the module has, which the
// library gives by TAVROIdToDevNo.
struct Target {
  bool by_id = false;
  uint32_t id = ID_NONE;
  uint32_t dev = DEVNO_NONE;
  std::string name() const {
    char s[48];
    if (by_id) snprintf(s, sizeof s, "id:%08X (device %u)", id, dev);
    else snprintf(s, sizeof s, "device %u", dev);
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
    if (!parse_id(arg, &t->id))
      return fail(kBadArgument,
                  "%s: '%s' is not an id: id: and eight hex digits, as in id:1A2B3C4D (see tavro-cli list)", cmd,
                  arg);
    if (t->id == ID_NONE) return fail(kBadArgument, "%s: '%s' is not an id: no module has id 0", cmd, arg);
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

// The module behind DEV now: a device number below the count, or a
// registered id with an attached module.
int target_resolve(Target* t) {
  if (t->by_id) {
    const uint32_t r = TAVROIdToRegDevNo(t->id);
    if (r == DEVNO_NONE) return fail(kNoModule, "no registered module has id %08X (see tavro-cli list)", t->id);
    t->dev = TAVROIdToDevNo(t->id);
    if (t->dev == DEVNO_NONE)
      return fail(kNoModule, "module id:%08X (registry number %u) is not attached (see tavro-cli list)", t->id, r);
    return kDone;
  }
  const uint32_t attached = TAVROGetDeviceCount();
  if (t->dev >= attached)
    return fail(kNoModule, "no module has device number %u: %s attached (see tavro-cli list)", t->dev,
                attached ? std::to_string(attached).c_str() : "none");
  return kDone;
}

int open_failed(const Target& t, bool write, DWORD code) {
  return fail(kCannotOpen, "%s: cannot open its %s channel%s", t.name().c_str(), write ? "write" : "read",
              reason(code).c_str());
}

// Opens a channel to the module. By id, the device number is read again after
// the open: if it changed meanwhile, the channel may sit under the old number,
// so it is closed under both and opened again.
int open_channel(Target* t, bool write) {
  if (!t->by_id) {
    if (write ? TAVROOpenWr(t->dev) : TAVROOpenRd(t->dev)) return kDone;
    return open_failed(*t, write, GetLastError());
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!(write ? TAVROOpenByIdWr(t->id) : TAVROOpenByIdRd(t->id))) return open_failed(*t, write, GetLastError());
    const uint32_t now = TAVROIdToDevNo(t->id);
    if (now == t->dev) return kDone;
    write ? TAVROCloseWr(t->dev) : TAVROCloseRd(t->dev);
    if (now == DEVNO_NONE) return open_failed(*t, write, ERROR_DEVICE_NOT_CONNECTED);
    write ? TAVROCloseWr(now) : TAVROCloseRd(now);
    t->dev = now;
  }
  return fail(kCannotOpen, "id:%08X: its device number kept changing while it was opened; try again", t->id);
}

// --- list ---------------------------------------------------------------------

// One interface of the modules' class as the platform lists it.
struct Listed {
  std::string path;     // "" when its detail could not be read
  DWORD detail = 0;     // the detail size the platform asked for
  bool active = false;  // attached
};

// Every interface of the class registered in the profile, in the platform's
// order: one device information set.
std::vector<Listed> list_interfaces() {
  std::vector<Listed> all;
  HDEVINFO set = SetupDiGetClassDevsA(&kModuleClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PROFILE);
  if (set == INVALID_HANDLE_VALUE) return all;
  SP_DEVICE_INTERFACE_DATA data;
  data.cbSize = sizeof data;
  std::vector<char> buf;
  for (DWORD m = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &kModuleClass, m, &data); ++m) {
    Listed e;
    e.active = (data.Flags & SPINT_ACTIVE) != 0;
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &e.detail, nullptr);
    buf.assign(e.detail + sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A), 0);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buf.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (e.detail &&
        SetupDiGetDeviceInterfaceDetailA(set, &data, detail, static_cast<DWORD>(buf.size()), nullptr, nullptr))
      e.path = detail->DevicePath;
    all.push_back(e);
  }
  SetupDiDestroyDeviceInfoList(set);
  return all;
}

// The id of a path: zlib's crc32 seeded with 0x11111111, the value the
// library gives the path's registry row; the tool finds its paths by it.
uint32_t id_of(const std::string& p) {
  return static_cast<uint32_t>(
      crc32(0x11111111uL, reinterpret_cast<const Bytef*>(p.data()), static_cast<uInt>(p.size())));
}

size_t active_count(const std::vector<Listed>& listed) {
  size_t n = 0;
  for (const Listed& e : listed) n += e.active;
  return n;
}

// Says which interfaces of the listing the library cannot hold and how many
// that hides: it takes them in order and stops at the first whose detail is
// too long or cannot be read, and at its capacity.
void warn_unheld(const std::vector<Listed>& listed, uint32_t registered, uint32_t attached) {
  const size_t total = listed.size();
  size_t stop = 0;
  while (stop < total && stop < MAX_DEVICES && !listed[stop].path.empty() && listed[stop].detail <= kMaxDetailSize)
    ++stop;
  if (stop < total) {
    const size_t hidden = total - stop;
    const Listed& e = listed[stop];
    if (stop >= MAX_DEVICES)
      warn("%s registered, the library holds %u (its capacity): %s not shown", count_of(total, "interface").c_str(),
           MAX_DEVICES, count_of(hidden, "interface").c_str());
    else if (!e.path.empty())
      warn("interface %u of %u has a path of %u characters (the library takes at most %u), so the library "
           "holds none from it on: %s not shown",
           static_cast<unsigned>(stop + 1), static_cast<unsigned>(total), static_cast<unsigned>(e.path.size()),
           kMaxPathChars, count_of(hidden, "interface").c_str());
    else
      warn("the details of interface %u of %u cannot be read, so the library holds none from it on: %s not shown",
           static_cast<unsigned>(stop + 1), static_cast<unsigned>(total), count_of(hidden, "interface").c_str());
  } else if (registered < total) {
    // Registered since the library's scan.
    warn("%s registered after the scan: run list again", count_of(total - registered, "interface").c_str());
  }
  const size_t active = active_count(listed);
  if (active > attached)
    warn("%s attached, %u with a device number: the library numbers none after an attached module it cannot hold",
         count_of(active, "module").c_str(), attached);
}

int cmd_list(Args&) {
  // A fresh scan (a module installed since the library was loaded is listed
  // too), then every device number from one refresh.
  const uint32_t registered = TAVROGetRegDevCount();
  static uint32_t ids[MAX_DEVICES], regs[MAX_DEVICES];
  const uint32_t attached = TAVROGetDeviceList(ids, regs, MAX_DEVICES);
  const std::vector<Listed> listed = list_interfaces();

  std::vector<uint32_t> dev_of(registered, DEVNO_NONE);
  for (uint32_t d = 0; d < attached && d < MAX_DEVICES; ++d)
    if (regs[d] < registered && dev_of[regs[d]] == DEVNO_NONE) dev_of[regs[d]] = d;
  std::vector<std::pair<uint32_t, const std::string*>> paths;
  for (const Listed& e : listed)
    if (!e.path.empty()) paths.emplace_back(id_of(e.path), &e.path);

  if (registered == 0 && listed.empty()) {
    printf("no module is registered on this machine\n");
    printf("Check that the modules' USB driver is installed and a module was plugged in once: the driver\n"
           "registers each module as an interface of class %s, which the library lists.\n",
           kClassGuid);
  } else {
    // (With none registered but some listed, the warnings below say why.)
    printf("reg  id        dev  path\n");
    for (uint32_t r = 0; r < registered; ++r) {
      const uint32_t id = TAVRORegDevNoToId(r);
      char dev[16] = "-";
      if (dev_of[r] != DEVNO_NONE) snprintf(dev, sizeof dev, "%u", dev_of[r]);
      const char* path = "?";
      for (const auto& p : paths)
        if (p.first == id) {
          path = p.second->c_str();
          break;
        }
      printf("%3u  %08X  %3s  %s\n", r, id, dev, path);
    }
    printf("%u registered, %u attached\n", registered, attached);
    if (attached == 0 && active_count(listed) == 0)
      printf("None is attached: plug a module in, or check its USB driver.\n");
  }
  fflush(stdout);
  warn_unheld(listed, registered, attached);
  return kDone;
}

int cmd_info(Args&) {
  printf("capacity: %u modules\n", TAVROGetMaxDevices());
  printf("registered: %u\n", TAVROGetRegDevCount());
  printf("attached: %u\n", TAVROGetDeviceCount());
  return kDone;
}

// --- transfers ----------------------------------------------------------------

const uint32_t kWriteTimeoutMs = 2000;
const uint32_t kReadTimeoutMs = 1000;
const uint32_t kLoopReadMs = 100;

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
    if (!parse_hex(w, &bytes))
      return fail(kBadArgument, "%s: '%s' is not %s: each byte is two hex digits, as in 81 05 02", a.cmd, w,
                  strlen(w) <= 2 ? "a hex byte" : "hex bytes");
  }
  const uint32_t timeout = a.has_timeout ? a.timeout : kWriteTimeoutMs;
  if (int rc = target_resolve(&t)) return rc;
  if (int rc = open_channel(&t, true)) return rc;
  uint32_t written = 0;
  const int ok = TAVROWrite(t.dev, bytes.data(), static_cast<uint32_t>(bytes.size()), &written, timeout);
  const DWORD code = ok ? 0 : GetLastError();
  TAVROCloseWr(t.dev);
  if (!ok)
    return fail(kTransferFailed, "%s: write failed, %u of %s sent%s", t.name().c_str(), written,
                count_of(bytes.size(), "byte").c_str(), reason(code, timeout).c_str());
  printf("sent %s to %s: %s\n", count_of(written, "byte").c_str(), t.name().c_str(),
         hex(bytes.data(), bytes.size()).c_str());
  return kDone;
}

int cmd_read(Args& a) {
  Target t;
  if (int rc = target_syntax(a.cmd, a.words.empty() ? nullptr : a.words[0], &t)) return rc;
  if (int rc = no_more_words(a, 1)) return rc;
  const uint32_t timeout = a.has_timeout ? a.timeout : kReadTimeoutMs;
  if (int rc = target_resolve(&t)) return rc;
  if (int rc = open_channel(&t, false)) return rc;
  uint8_t buf[4096];
  uint32_t n = 0;
  const int ok = TAVRORead(t.dev, buf, sizeof buf, &n, timeout);
  const DWORD code = ok ? 0 : GetLastError();
  TAVROCloseRd(t.dev);
  if (!ok) return fail(kTransferFailed, "%s: read failed%s", t.name().c_str(), reason(code, timeout).c_str());
  if (n == 0) {
    printf("nothing from %s within %u ms\n", t.name().c_str(), timeout);
    return kDone;
  }
  printf("%s from %s: %s\n", count_of(n, "byte").c_str(), t.name().c_str(), hex(buf, n).c_str());
  int32_t touched, x, y;
  if (TAVRODecodeTouch(buf, n, &touched, &x, &y)) {
    if (touched) printf("touch state: touched at x=%d y=%d\n", x, y);
    else printf("touch state: pen lifted\n");
  }
  return kDone;
}

// Cuts the byte stream into touch reports: a position (an x and a y group)
// or a pen lift, each decoded by the library. Bytes of a report split across
// reads wait for the rest.
class Reports {
 public:
  // Adds one byte; true when the bytes since the last report hold one.
  bool add(uint8_t b) {
    if (frame_.size() >= 64) reset();  // noise that never makes a report
    frame_.push_back(b);
    if (b == 0x83) return true;
    if (b == 0x81) group_ = 1;
    else if (b == 0x82) group_ = 3;
    else if (b & 0x80) group_ = 0;
    else if (group_ == 1 || group_ == 3) ++group_;
    else if (group_ == 2 || group_ == 4) {
      (group_ == 2 ? x_ : y_) = true;
      group_ = 0;
    }
    return x_ && y_;
  }
  const std::vector<uint8_t>& frame() const { return frame_; }
  void reset() {
    frame_.clear();
    group_ = 0;
    x_ = y_ = false;
  }

 private:
  std::vector<uint8_t> frame_;
  int group_ = 0;  // 0 none, 1 x low, 2 x high, 3 y low, 4 y high expected
  bool x_ = false, y_ = false;
};

// Set by Ctrl-C (or Ctrl-Break, or the console closing): the read loops end
// after the read in progress.
volatile LONG g_interrupted = 0;

BOOL WINAPI on_console_event(DWORD) {
  InterlockedExchange(&g_interrupted, 1);
  return TRUE;
}

// Reads from the open read channel until the time is up (seconds 0: until
// interrupted), each read waiting at most read_ms; calls on_bytes for every
// read that brought bytes and on_report for every touch report among them.
struct ReadLoop {
  Target* t;
  uint32_t seconds;  // 0: until interrupted
  uint32_t read_ms;
  unsigned positions = 0, lifts = 0;
  unsigned long long reads = 0, bytes = 0;

  template <typename OnBytes, typename OnReport>
  int run(OnBytes on_bytes, OnReport on_report) {
    SetConsoleCtrlHandler(on_console_event, TRUE);
    const ULONGLONG start = GetTickCount64(), end = start + seconds * 1000ull;
    Reports reports;
    int rc = kDone;
    for (ULONGLONG now = start; !g_interrupted && (seconds == 0 || now < end); now = GetTickCount64()) {
      uint8_t buf[4096];
      uint32_t n = 0;
      uint32_t wait = read_ms;
      if (seconds && end - now < wait) wait = static_cast<uint32_t>(end - now);
      if (!TAVRORead(t->dev, buf, sizeof buf, &n, wait)) {
        rc = fail(kTransferFailed, "%s: read failed%s", t->name().c_str(), reason(GetLastError(), wait).c_str());
        break;
      }
      if (n == 0) continue;
      const double at = (GetTickCount64() - start) / 1000.0;
      ++reads;
      bytes += n;
      on_bytes(at, buf, n);
      for (uint32_t i = 0; i < n; ++i) {
        if (!reports.add(buf[i])) continue;
        const std::vector<uint8_t>& f = reports.frame();
        int32_t touched, x, y;
        if (TAVRODecodeTouch(f.data(), static_cast<uint32_t>(f.size()), &touched, &x, &y)) {
          touched ? ++positions : ++lifts;
          on_report(at, touched != 0, x, y);
        }
        reports.reset();
      }
      fflush(stdout);
    }
    TAVROCloseRd(t->dev);
    return rc;
  }
  std::string touches() const {
    return count_of(positions, "position") + ", " + count_of(lifts, "pen lift");
  }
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
  if (int rc = target_resolve(&t)) return rc;
  if (int rc = open_channel(&t, false)) return rc;
  printf("touches on %s %s:\n", t.name().c_str(), span(a).c_str());
  fflush(stdout);
  ReadLoop loop{&t, a.seconds, a.has_timeout ? a.timeout : kLoopReadMs};
  const int rc = loop.run([](double, const uint8_t*, uint32_t) {},
                          [](double at, bool touched, int32_t x, int32_t y) {
                            if (touched) printf("%6.2f s  x=%-5d y=%d\n", at, x, y);
                            else printf("%6.2f s  pen lifted\n", at);
                          });
  printf("%s\n", loop.touches().c_str());
  return rc;
}

int cmd_monitor(Args& a) {
  Target t;
  if (int rc = target_syntax(a.cmd, a.words.empty() ? nullptr : a.words[0], &t)) return rc;
  if (int rc = no_more_words(a, 1)) return rc;
  if (int rc = target_resolve(&t)) return rc;
  if (int rc = open_channel(&t, false)) return rc;
  printf("monitoring %s %s:\n", t.name().c_str(), span(a).c_str());
  fflush(stdout);
  ReadLoop loop{&t, a.has_seconds ? a.seconds : 0, a.has_timeout ? a.timeout : kLoopReadMs};
  const int rc = loop.run(
      [](double at, const uint8_t* p, uint32_t n) {
        printf("%7.2f s  %-9s %s\n", at, count_of(n, "byte").c_str(), hex(p, n).c_str());
      },
      [](double, bool touched, int32_t x, int32_t y) {
        if (touched) printf("           touch: x=%d y=%d\n", x, y);
        else printf("           touch: pen lifted\n");
      });
  printf("%s, %s; %s\n", count_of(loop.reads, "read").c_str(), count_of(loop.bytes, "byte").c_str(),
         loop.touches().c_str());
  return rc;
}

int cmd_color(Args& a) {
  uint32_t c[3];
  if (a.words.size() != 3)
    return fail(kBadArgument, "%s: three numbers expected: %s R G B, each 0 to 255, as in %s 255 128 0", a.cmd, a.cmd,
                a.cmd);
  for (int i = 0; i < 3; ++i)
    if (!parse_u32(a.words[i], &c[i], 255))
      return fail(kBadArgument, "%s: '%s' is not a number from 0 to 255, as in %s 255 128 0", a.cmd, a.words[i], a.cmd);
  const uint32_t colour = TAVROColorFromRGB(static_cast<uint8_t>(c[0]), static_cast<uint8_t>(c[1]),
                                            static_cast<uint8_t>(c[2]));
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
