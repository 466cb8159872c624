// tavro-cli: a command-line window on the modules, through tavro_dll.dll.
//
// Each command is one short session of the library's typical use: count the
// attached modules, open a channel, transfer, close. The device paths that
// `list` shows come from the platform's own listing of the modules' interface
// class, matched to the library's registry by id.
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

namespace {

// Exit statuses.
const int kDone = 0;
const int kTransferFailed = 1;
const int kBadArgument = 2;
const int kNoModule = 3;
const int kCannotOpen = 4;

const uint32_t kWriteTimeoutMs = 2000;

const char kUsage[] =
    "usage: tavro-cli COMMAND [ARGUMENTS]\n"
    "\n"
    "Drives USB display modules through tavro_dll.dll.\n"
    "\n"
    "  list                     every registered module: registry number, id,\n"
    "                           device number when attached, device path\n"
    "  send DEV HEX...          write bytes to device DEV, e.g. send 0 81 05 02\n"
    "  read DEV [--timeout MS]  one read from device DEV, waiting at most MS ms\n"
    "                           (default 1000); prints the bytes and their touch state\n"
    "  touch DEV [--seconds N]  print touch positions and pen lifts as they come,\n"
    "                           for N seconds (default 10)\n"
    "  color R G B              the module's 16-bit colour of R G B (each 0..255)\n"
    "  info                     capacity and counts\n"
    "  --version                this tool's version and that of the tavro_dll.dll it loaded\n"
    "  --help                   this text\n"
    "\n"
    "DEV is a device number: the attached modules, counted from 0 in the\n"
    "platform's order (see list). HEX bytes: 81 05 02, 810502 or 0x81 0x05 0x02.\n"
    "\n"
    "Exit status: 0 done, 1 a transfer failed, 2 bad command or argument,\n"
    "3 no module has that device number, 4 the module cannot be opened.\n";

// One line on stderr, then the exit status.
__attribute__((format(printf, 2, 3))) int fail(int status, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  fprintf(stderr, "tavro-cli: %s\n", line);
  return status;
}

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

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    s += b;
  }
  return s;
}

// The device path of every interface of the modules' class registered in
// the profile, by the id the library gives it.
std::string path_of_id(uint32_t id) {
  static const GUID kModuleClass = {0xE0B8C816, 0x61B0, 0x4DB1, {0x8D, 0x7D, 0xBC, 0xD4, 0xF0, 0xD6, 0xD9, 0xE7}};
  static std::vector<std::pair<uint32_t, std::string>> paths;
  static bool listed = false;
  if (!listed) {
    listed = true;
    HDEVINFO set = SetupDiGetClassDevsA(&kModuleClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PROFILE);
    if (set != INVALID_HANDLE_VALUE) {
      SP_DEVICE_INTERFACE_DATA data;
      data.cbSize = sizeof data;
      for (DWORD m = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &kModuleClass, m, &data); ++m) {
        DWORD need = 0;
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &need, nullptr);
        std::vector<char> buf(need + sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A));
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buf.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, static_cast<DWORD>(buf.size()), nullptr, nullptr))
          continue;
        const std::string p = detail->DevicePath;
        // The id as the library computes it.
        const uint32_t pid = static_cast<uint32_t>(
            crc32(0x11111111uL, reinterpret_cast<const Bytef*>(p.data()), static_cast<uInt>(p.size())));
        paths.emplace_back(pid, p);
      }
      SetupDiDestroyDeviceInfoList(set);
    }
  }
  for (const auto& e : paths)
    if (e.first == id) return e.second;
  return "?";
}

int cmd_info() {
  printf("capacity: %u modules\n", TAVROGetMaxDevices());
  printf("registered: %u\n", TAVROGetRegDevCount());
  printf("attached: %u\n", TAVROGetDeviceCount());
  return kDone;
}

int cmd_list() {
  // A fresh scan, so that a module installed since the library was loaded
  // is listed and numbered too.
  const uint32_t registered = TAVROGetRegDevCount();
  const uint32_t attached = TAVROGetDeviceCount();
  std::vector<uint32_t> devOf(registered, DEVNO_NONE);
  for (uint32_t d = 0; d < attached; ++d) {
    const uint32_t r = TAVRODevNoToRegDevNo(d);
    if (r < registered) devOf[r] = d;
  }
  printf("reg  id        dev  path\n");
  for (uint32_t r = 0; r < registered; ++r) {
    const uint32_t id = TAVRORegDevNoToId(r);
    char dev[16] = "-";
    if (devOf[r] != DEVNO_NONE) snprintf(dev, sizeof dev, "%u", devOf[r]);
    printf("%3u  %08X  %3s  %s\n", r, id, dev, path_of_id(id).c_str());
  }
  printf("%u registered, %u attached\n", registered, attached);
  return kDone;
}

// DEV as a number of an attached module; on failure the exit status.
int device_arg(const char* cmd, const char* arg, uint32_t* dev) {
  if (!arg) return fail(kBadArgument, "%s: device number expected (try --help)", cmd);
  if (!parse_u32(arg, dev)) return fail(kBadArgument, "%s: '%s' is not a device number (try --help)", cmd, arg);
  const uint32_t attached = TAVROGetDeviceCount();
  if (*dev >= attached)
    return fail(kNoModule, "no module has device number %u: %u attached (see tavro-cli list)", *dev, attached);
  return kDone;
}

// "--NAME VALUE" options after the device number.
int options(const char* cmd, int argc, char** argv, const char* name, uint32_t* value, uint32_t max) {
  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], name) != 0) return fail(kBadArgument, "%s: unknown argument '%s' (try --help)", cmd, argv[i]);
    if (i + 1 >= argc) return fail(kBadArgument, "%s: %s needs a number", cmd, name);
    if (!parse_u32(argv[i + 1], value, max))
      return fail(kBadArgument, "%s: %s '%s' is not a number from 0 to %u", cmd, name, argv[i + 1], max);
    ++i;
  }
  return kDone;
}

int cmd_send(int argc, char** argv) {
  uint32_t dev;
  std::vector<uint8_t> bytes;
  if (argc >= 1 && !parse_u32(argv[0], &dev))
    return fail(kBadArgument, "send: '%s' is not a device number (try --help)", argv[0]);
  if (argc < 2) return fail(kBadArgument, "send: usage: send DEV HEX...");
  for (int i = 1; i < argc; ++i)
    if (!parse_hex(argv[i], &bytes)) return fail(kBadArgument, "send: '%s' is not hex bytes", argv[i]);
  if (int rc = device_arg("send", argv[0], &dev)) return rc;
  if (!TAVROOpenWr(dev))
    return fail(kCannotOpen, "device %u: cannot open its write channel (unplugged, or in use by another program)",
                dev);
  uint32_t written = 0;
  const int ok = TAVROWrite(dev, bytes.data(), static_cast<uint32_t>(bytes.size()), &written, kWriteTimeoutMs);
  TAVROCloseWr(dev);
  if (!ok)
    return fail(kTransferFailed, "device %u: write failed, %u of %u bytes sent (timed out or unplugged)", dev,
                written, static_cast<unsigned>(bytes.size()));
  printf("sent %u bytes to device %u: %s\n", written, dev, hex(bytes.data(), bytes.size()).c_str());
  return kDone;
}

int open_read(uint32_t dev) {
  if (!TAVROOpenRd(dev))
    return fail(kCannotOpen, "device %u: cannot open its read channel (unplugged, or in use by another program)",
                dev);
  return kDone;
}

int cmd_read(int argc, char** argv) {
  uint32_t dev, timeout = 1000;
  if (argc >= 1 && !parse_u32(argv[0], &dev))
    return fail(kBadArgument, "read: '%s' is not a device number (try --help)", argv[0]);
  if (int rc = options("read", argc - 1, argv + 1, "--timeout", &timeout, 0x7FFFFFFF)) return rc;
  if (int rc = device_arg("read", argc >= 1 ? argv[0] : nullptr, &dev)) return rc;
  if (int rc = open_read(dev)) return rc;
  uint8_t buf[4096];
  uint32_t n = 0;
  const int ok = TAVRORead(dev, buf, sizeof buf, &n, timeout);
  TAVROCloseRd(dev);
  if (!ok) return fail(kTransferFailed, "device %u: read failed (unplugged?)", dev);
  if (n == 0) {
    printf("nothing from device %u within %u ms\n", dev, timeout);
    return kDone;
  }
  printf("%u byte%s from device %u: %s\n", n, n == 1 ? "" : "s", dev, hex(buf, n).c_str());
  int32_t touched, x, y;
  if (TAVRODecodeTouch(buf, n, &touched, &x, &y)) {
    if (touched) printf("touch state: touched at x=%d y=%d\n", x, y);
    else printf("touch state: pen lifted\n");
  }
  return kDone;
}

// Cuts the byte stream into touch reports: a position (an x and a y group)
// or a pen lift. Bytes of a report split across reads wait for the rest.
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

int cmd_touch(int argc, char** argv) {
  uint32_t dev, seconds = 10;
  if (argc >= 1 && !parse_u32(argv[0], &dev))
    return fail(kBadArgument, "touch: '%s' is not a device number (try --help)", argv[0]);
  if (int rc = options("touch", argc - 1, argv + 1, "--seconds", &seconds, 86400)) return rc;
  if (int rc = device_arg("touch", argc >= 1 ? argv[0] : nullptr, &dev)) return rc;
  if (int rc = open_read(dev)) return rc;
  printf("touches on device %u for %u s:\n", dev, seconds);
  fflush(stdout);
  const ULONGLONG start = GetTickCount64(), end = start + seconds * 1000ull;
  unsigned positions = 0, lifts = 0;
  Reports reports;
  int rc = kDone;
  for (ULONGLONG now = start; now < end; now = GetTickCount64()) {
    uint8_t buf[256];
    uint32_t n = 0;
    const uint32_t wait = end - now < 100 ? static_cast<uint32_t>(end - now) : 100;
    if (!TAVRORead(dev, buf, sizeof buf, &n, wait)) {
      rc = fail(kTransferFailed, "device %u: read failed (unplugged?)", dev);
      break;
    }
    for (uint32_t i = 0; i < n; ++i) {
      if (!reports.add(buf[i])) continue;
      const std::vector<uint8_t>& f = reports.frame();
      int32_t touched, x, y;
      if (TAVRODecodeTouch(f.data(), static_cast<uint32_t>(f.size()), &touched, &x, &y)) {
        const double at = (GetTickCount64() - start) / 1000.0;
        if (touched) {
          printf("%6.2f s  x=%-5d y=%d\n", at, x, y);
          ++positions;
        } else {
          printf("%6.2f s  pen lifted\n", at);
          ++lifts;
        }
        fflush(stdout);
      }
      reports.reset();
    }
  }
  TAVROCloseRd(dev);
  printf("%u position%s, %u pen lift%s\n", positions, positions == 1 ? "" : "s", lifts, lifts == 1 ? "" : "s");
  return rc;
}

int cmd_color(int argc, char** argv) {
  uint32_t c[3];
  if (argc != 3) return fail(kBadArgument, "color: usage: color R G B (each 0..255)");
  for (int i = 0; i < 3; ++i)
    if (!parse_u32(argv[i], &c[i], 255)) return fail(kBadArgument, "color: '%s' is not a number from 0 to 255", argv[i]);
  const uint32_t colour = TAVROColorFromRGB(static_cast<uint8_t>(c[0]), static_cast<uint8_t>(c[1]),
                                            static_cast<uint8_t>(c[2]));
  printf("RGB %u %u %u = 0x%04X (bytes %02X %02X)\n", c[0], c[1], c[2], colour, GetByteFromDword(colour, 1),
         GetByteFromDword(colour, 0));
  return kDone;
}

// The tool's version and the file version of the tavro_dll.dll that the
// loader gave it.
int cmd_version() {
  printf("tavro-cli %s\n", TAVRO_CLI_VERSION);
  print_loaded_dll_version();
  return kDone;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail(kBadArgument, "a command is expected (try --help)");
  const char* cmd = argv[1];
  const int rest = argc - 2;
  char** args = argv + 2;
  if (!strcmp(cmd, "--help") || !strcmp(cmd, "-h") || !strcmp(cmd, "help")) {
    fputs(kUsage, stdout);
    return kDone;
  }
  if (!strcmp(cmd, "--version")) return cmd_version();
  const bool bare = !strcmp(cmd, "list") || !strcmp(cmd, "info");
  if (bare && rest) return fail(kBadArgument, "%s: unexpected argument '%s'", cmd, args[0]);
  if (!strcmp(cmd, "list")) return cmd_list();
  if (!strcmp(cmd, "info")) return cmd_info();
  if (!strcmp(cmd, "send")) return cmd_send(rest, args);
  if (!strcmp(cmd, "read")) return cmd_read(rest, args);
  if (!strcmp(cmd, "touch")) return cmd_touch(rest, args);
  if (!strcmp(cmd, "color")) return cmd_color(rest, args);
  return fail(kBadArgument, "unknown command '%s' (try --help)", cmd);
}
