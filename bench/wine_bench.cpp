// Benchmarks of the real DLLs under Wine, against simulated modules
// (modsim.exe, started and ended by this program).
//
//   wine_bench refresh [RUNS]
//       the cost of a refresh (TAVROGetDeviceCount of both editions, and the
//       translations that refresh) beside one bare SetupAPI enumeration of
//       the same present interfaces, with 1, 8, 64, 127 and 512 modules
//       registered and attached (the legacy edition counts up to 127)
//   wine_bench cli [RUNS]
//       `tavro-cli list` beside one bare enumeration, both timed as whole
//       processes (this program's `enumerate` mode is the bare one), with 1,
//       64 and 512 modules registered and attached
//   wine_bench enumerate
//       one bare SetupAPI enumeration of the present interfaces; prints the
//       count
//   wine_bench transfer [ROUNDS [ROUND_TRIPS_PER_ROUND]]
//       a 16-byte write and read round trip through the library beside the
//       same overlapped calls made here, on the same pipes of an echoing
//       module (echo_module.h)
//   wine_bench events [SAMPLES]
//       from modsim's attach or detach to a watcher's TAVROWaitForChange
//       returning with the new list, 64 modules attached, with and without
//       modsim's announcements (median and p99); and 10 s of a wait without
//       limit while nothing changes, its enumerations counted (the DLL's
//       import of SetupDiGetClassDevsA is routed through a counter) beside a
//       list every 500 ms, as the package's watcher used to poll
//   wine_bench lock [RUNS]
//       what the tables' lock costs a call when no other thread holds it: an
//       SRW lock taken and released here, and an export that takes the lock
//       and makes no platform call (closing a channel that is not open)
//       beside one that takes no lock (TAVROColorFromRGB), in both editions
//
// The DLLs are loaded as an application loads them (LoadLibraryA and
// GetProcAddress, from the folder of this program). Every figure is the
// median of repeated runs, and the variants being compared take turns within
// one run, so that a slow patch of a shared machine falls on all of them.
// Output: one tab-separated line per figure (see print_row). The refresh
// needs a Wine prefix in which no other module is registered.
#include <windows.h>
#include <setupapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "echo_module.h"
#include "modsim_client.h"
#include "tavro_dll.h"

namespace {

const GUID kModuleClass = {0xE0B8C816, 0x61B0, 0x4DB1, {0x8D, 0x7D, 0xBC, 0xD4, 0xF0, 0xD6, 0xD9, 0xE7}};

// --- timing -------------------------------------------------------------------

double g_tick_us = 0;  // microseconds per performance-counter tick

int64_t now() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}

double us_since(int64_t t0) { return static_cast<double>(now() - t0) * g_tick_us; }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

[[noreturn]] void fail(const std::string& what) {
  fprintf(stderr, "wine_bench: %s\n", what.c_str());
  exit(1);
}

// One line of the table: bench, case, what was timed, its median and unit,
// the number of samples, and for a compared figure its ratio, the goal for
// that ratio (at most `goal`; 0: none) and whether it is met.
void print_row(const char* bench, const std::string& what, const std::string& variant, double us, size_t samples,
               double ratio = 0, double goal = 0) {
  printf("%s\t%s\t%s\t%.1f\tus\t%zu", bench, what.c_str(), variant.c_str(), us, samples);
  if (ratio > 0) {
    printf("\t%.3f", ratio);
    if (goal > 0) printf("\t<= %.2f\t%s", goal, ratio <= goal ? "yes" : "NO");
  }
  printf("\n");
  fflush(stdout);
}

// --- the DLLs, as an application loads them -----------------------------------

typedef uint32_t(TAVRO_CALL* CountFn)(void);
typedef uint32_t(TAVRO_CALL* U32Fn)(uint32_t);
typedef int(TAVRO_CALL* OpenFn)(uint32_t);
typedef int(TAVRO_CALL* WriteFn)(uint32_t, const void*, uint32_t, uint32_t*, uint32_t);
typedef int(TAVRO_CALL* ReadFn)(uint32_t, void*, uint32_t, uint32_t*, uint32_t);

FARPROC proc(HMODULE dll, const char* name) {
  FARPROC p = GetProcAddress(dll, name);
  if (!p) fail(std::string("no export ") + name);
  return p;
}

template <typename Fn>
Fn get(HMODULE dll, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(proc(dll, name)));
}

HMODULE load(const char* name) {
  HMODULE dll = LoadLibraryA(name);
  if (!dll) fail(std::string("cannot load ") + name);
  return dll;
}

// --- the bare enumeration -----------------------------------------------------

// One set of the present interfaces and every member's path, as a program
// that lists the modules itself would read them. Returns the member count.
uint32_t bare_enumeration(DWORD flags) {
  HDEVINFO set = SetupDiGetClassDevsA(&kModuleClass, nullptr, nullptr, flags);
  if (set == INVALID_HANDLE_VALUE) fail("SetupDiGetClassDevsA");
  union {
    SP_DEVICE_INTERFACE_DETAIL_DATA_A detail;
    char bytes[512];
  } buf;
  uint32_t m = 0;
  for (;; ++m) {
    SP_DEVICE_INTERFACE_DATA data;
    memset(&data, 0, sizeof data);
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kModuleClass, m, &data)) break;
    DWORD required = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
    if (required > sizeof buf) fail("detail too long");
    buf.detail.cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(set, &data, &buf.detail, required, nullptr, nullptr)) fail("detail");
  }
  SetupDiDestroyDeviceInfoList(set);
  return m;
}

modsim::Simulator g_sim;

void start_simulator(const char* control) {
  if (!modsim::launch("modsim.exe", control, "--quiet", &g_sim)) fail("cannot start modsim.exe: " + g_sim.error);
}

void command(const std::string& line) {
  if (!g_sim.client.ok(line)) fail(line + ": " + g_sim.client.last_answer());
}

// --- refresh ------------------------------------------------------------------

// Runs each variant `runs` times, taking turns, and returns their medians.
struct Variant {
  const char* name;
  uint32_t (*run)();
  uint32_t expect;
  std::vector<double> us;
};

CountFn g_count, g_legacy_count;
U32Fn g_devno_to_id, g_id_to_devno;
uint32_t g_last_id;

uint32_t bare_dll() { return bare_enumeration(DIGCF_DEVICEINTERFACE | DIGCF_PROFILE | DIGCF_PRESENT); }
uint32_t bare_legacy() { return bare_enumeration(DIGCF_DEVICEINTERFACE | DIGCF_PRESENT); }
uint32_t count_dll() { return g_count(); }
uint32_t count_legacy() { return g_legacy_count(); }
uint32_t devno_to_id() { return g_devno_to_id(0) != ID_NONE; }
uint32_t id_to_devno() { return g_id_to_devno(g_last_id); }

void take_turns(std::vector<Variant>& variants, int runs) {
  for (int r = 0; r < runs; ++r) {
    for (size_t k = 0; k < variants.size(); ++k) {
      // A different variant leads each run.
      Variant& v = variants[(k + r) % variants.size()];
      const int64_t t0 = now();
      const uint32_t got = v.run();
      const double us = us_since(t0);
      if (got != v.expect) fail(std::string(v.name) + ": got " + std::to_string(got) + ", want " +
                                std::to_string(v.expect));
      v.us.push_back(us);
    }
  }
}

const double kRefreshGoal = 1.3;

int bench_refresh(int runs) {
  start_simulator("tavro-bench-refresh");
  HMODULE dll = load("tavro_dll.dll");
  HMODULE legacy = load("tavro.dll");
  g_count = get<CountFn>(dll, "TAVROGetDeviceCount");
  g_devno_to_id = get<U32Fn>(dll, "TAVRODevNoToId");
  g_id_to_devno = get<U32Fn>(dll, "TAVROIdToDevNo");
  g_legacy_count = get<CountFn>(legacy, "TAVROGetDeviceCount");
  CountFn rescan = get<CountFn>(dll, "TAVROGetRegDevCount");

  const uint32_t counts[] = {1, 8, 64, 127, 512};
  uint32_t have = 0;
  for (uint32_t n : counts) {
    // Each step registers and attaches the next modules; tavro_dll learns
    // of them by a rescan of its registry (the legacy edition has none).
    const std::string range = std::to_string(have) + "-" + std::to_string(n - 1);
    command("register " + std::to_string(n - have) + " at=" + std::to_string(have));
    command("attach " + range);
    have = n;
    if (rescan() != n) fail("registry scan: the prefix holds modules of another run; use a fresh one");
    if (g_count() != n) fail("count");
    g_last_id = g_devno_to_id(n - 1);
    if (g_last_id == ID_NONE) fail("no id for the last module");

    std::vector<Variant> v;
    v.push_back({"bare", bare_dll, n, {}});
    v.push_back({"count", count_dll, n, {}});
    v.push_back({"devno_to_id", devno_to_id, 1, {}});
    v.push_back({"id_to_devno", id_to_devno, n - 1, {}});
    const bool with_legacy = n <= 127;
    if (with_legacy) {
      v.push_back({"bare_legacy", bare_legacy, n, {}});
      v.push_back({"legacy_count", count_legacy, n, {}});
    }
    // Fewer runs where each takes long.
    take_turns(v, runs > 0 ? runs : n <= 64 ? 21 : n <= 127 ? 15 : 9);

    const std::string what = std::to_string(n) + " present";
    const double bare = median(v[0].us);
    print_row("refresh", what, "bare SetupAPI enumeration, tavro_dll's flags", bare, v[0].us.size());
    const char* names[] = {nullptr, "tavro_dll TAVROGetDeviceCount", "tavro_dll TAVRODevNoToId",
                           "tavro_dll TAVROIdToDevNo"};
    for (int k = 1; k <= 3; ++k)
      print_row("refresh", what, names[k], median(v[k].us), v[k].us.size(), median(v[k].us) / bare, kRefreshGoal);
    if (with_legacy) {
      const double bare_l = median(v[4].us);
      print_row("refresh", what, "bare SetupAPI enumeration, tavro's flags", bare_l, v[4].us.size());
      print_row("refresh", what, "tavro TAVROGetDeviceCount", median(v[5].us), v[5].us.size(),
                median(v[5].us) / bare_l, kRefreshGoal);
    }
  }
  FreeLibrary(legacy);
  FreeLibrary(dll);
  modsim::stop(&g_sim);
  return 0;
}

// --- tavro-cli list, as a process ----------------------------------------------

// Runs a program of this folder to its end, its output thrown away; the time
// from its start to its end.
double run_process(const std::string& args) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE nul = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) fail("cannot open NUL");
  STARTUPINFOA si;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = si.hStdOutput = si.hStdError = nul;
  PROCESS_INFORMATION pi;
  std::string error;
  const int64_t t0 = now();
  if (!modsim::start_process(args, true, &si, &pi, &error)) fail(args + ": " + error);
  const bool ended = WaitForSingleObject(pi.hProcess, 600000) == WAIT_OBJECT_0;
  const double us = us_since(t0);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  CloseHandle(nul);
  if (!ended || code != 0) fail(args + ": ended with status " + std::to_string(code));
  return us;
}

const double kListGoal = 2.2;

int bench_cli(int runs) {
  start_simulator("tavro-bench-cli");
  const uint32_t counts[] = {1, 64, 512};
  uint32_t have = 0;
  for (uint32_t n : counts) {
    command("register " + std::to_string(n - have) + " at=" + std::to_string(have));
    command("attach " + std::to_string(have) + "-" + std::to_string(n - 1));
    have = n;
    if (bare_enumeration(DIGCF_DEVICEINTERFACE | DIGCF_PROFILE) != n)
      fail("registry: the prefix holds modules of another run; use a fresh one");
    std::vector<double> bare, list;
    const int reps = runs > 0 ? runs : n <= 64 ? 11 : 5;
    for (int r = 0; r < reps; ++r) {
      // Taking turns, a different one first each time.
      for (int k = 0; k < 2; ++k) {
        if ((k + r) % 2) bare.push_back(run_process("wine_bench.exe enumerate"));
        else list.push_back(run_process("tavro-cli.exe list"));
      }
    }
    const std::string what = std::to_string(n) + " attached";
    const double b = median(bare), l = median(list);
    print_row("cli", what, "one bare enumeration, as a process (wine_bench enumerate)", b, bare.size());
    print_row("cli", what, "tavro-cli list, as a process", l, list.size(), l / b, n == 512 ? kListGoal : 0);
  }
  modsim::stop(&g_sim);
  return 0;
}

// --- transfer -----------------------------------------------------------------

const uint32_t kMessage = 16;
const DWORD kTimeoutMs = 5000;

// The library's transfer step written out: a new event per transfer, and
// after a pending operation the cancel and the reset before the close.
bool direct_per_transfer(HANDLE h, bool read, void* buf, DWORD len, DWORD* got) {
  OVERLAPPED ov;
  memset(&ov, 0, sizeof ov);
  ov.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  DWORD n = 0;
  BOOL ok = read ? ReadFile(h, buf, len, &n, &ov) : WriteFile(h, buf, len, &n, &ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    ok = WaitForSingleObject(ov.hEvent, kTimeoutMs) == WAIT_OBJECT_0 && GetOverlappedResult(h, &ov, &n, FALSE);
    CancelIo(h);
    if (!ok) GetOverlappedResult(h, &ov, &n, TRUE);
  }
  ResetEvent(ov.hEvent);
  CloseHandle(ov.hEvent);
  *got = n;
  return ok != FALSE;
}

// A new event per transfer, nothing else: no cancel, no reset.
bool direct_event_only(HANDLE h, bool read, void* buf, DWORD len, DWORD* got) {
  OVERLAPPED ov;
  memset(&ov, 0, sizeof ov);
  ov.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  DWORD n = 0;
  BOOL ok = read ? ReadFile(h, buf, len, &n, &ov) : WriteFile(h, buf, len, &n, &ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    ok = WaitForSingleObject(ov.hEvent, kTimeoutMs) == WAIT_OBJECT_0 && GetOverlappedResult(h, &ov, &n, FALSE);
    if (!ok) {
      CancelIo(h);
      GetOverlappedResult(h, &ov, &n, TRUE);
    }
  }
  CloseHandle(ov.hEvent);
  *got = n;
  return ok != FALSE;
}

// A hand-written loop: one event per pipe, made once and reused (ReadFile
// and WriteFile reset it when they start).
HANDLE g_event[2];
bool direct_reused(HANDLE h, bool read, void* buf, DWORD len, DWORD* got) {
  OVERLAPPED ov;
  memset(&ov, 0, sizeof ov);
  ov.hEvent = g_event[read];
  DWORD n = 0;
  BOOL ok = read ? ReadFile(h, buf, len, &n, &ov) : WriteFile(h, buf, len, &n, &ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    ok = WaitForSingleObject(ov.hEvent, kTimeoutMs) == WAIT_OBJECT_0 && GetOverlappedResult(h, &ov, &n, FALSE);
    if (!ok) {
      CancelIo(h);
      GetOverlappedResult(h, &ov, &n, TRUE);
    }
  }
  *got = n;
  return ok != FALSE;
}

typedef bool (*DirectFn)(HANDLE, bool, void*, DWORD, DWORD*);

WriteFn g_write;
ReadFn g_read;
OpenFn g_open_wr, g_open_rd, g_close_wr, g_close_rd;
std::string g_path;
uint8_t g_out[kMessage], g_in[kMessage];
uint32_t g_serial;

void next_message() {
  ++g_serial;
  for (uint32_t i = 0; i < kMessage; ++i) g_out[i] = static_cast<uint8_t>((g_serial * 31 + i) & 0x7F);
}

void check_echo() {
  if (memcmp(g_in, g_out, kMessage) != 0) fail("the echo differs from what was written");
}

double round_trip_dll() {
  next_message();
  const int64_t t0 = now();
  uint32_t n = 0;
  if (!g_write(0, g_out, kMessage, &n, kTimeoutMs) || n != kMessage) fail("TAVROWrite");
  for (uint32_t have = 0; have < kMessage; have += n)
    if (!g_read(0, g_in + have, kMessage - have, &n, kTimeoutMs) || n == 0) fail("TAVRORead");
  const double us = us_since(t0);
  check_echo();
  return us;
}

HANDLE g_wr = INVALID_HANDLE_VALUE, g_rd = INVALID_HANDLE_VALUE;

double round_trip_direct(DirectFn fn) {
  next_message();
  const int64_t t0 = now();
  DWORD n = 0;
  if (!fn(g_wr, false, g_out, kMessage, &n) || n != kMessage) fail("WriteFile");
  for (DWORD have = 0; have < kMessage; have += n)
    if (!fn(g_rd, true, g_in + have, kMessage - have, &n) || n == 0) fail("ReadFile");
  const double us = us_since(t0);
  check_echo();
  return us;
}

// The pipes are exclusive: whoever runs next opens them once the module
// serves them again after the last close.
bench::EchoModule g_echo;

void wait_listening() {
  if (!g_echo.wait_listening()) fail("the module does not serve its pipes");
}

void open_direct() {
  wait_listening();
  g_wr = CreateFileA((g_path + "\\PIPE01").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
  g_rd = CreateFileA((g_path + "\\PIPE02").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (g_wr == INVALID_HANDLE_VALUE || g_rd == INVALID_HANDLE_VALUE) fail("CreateFileA of the pipes");
}

void close_direct() {
  CloseHandle(g_wr);
  CloseHandle(g_rd);
}

int bench_transfer(int rounds, int per_round) {
  start_simulator("tavro-bench-transfer");
  // modsim registers the module; the echo module attaches and serves it.
  command("register 1 at=0");
  g_path = g_sim.client.path(0);
  if (g_path.empty()) fail("path 0");
  const std::string error = g_echo.attach(g_path);
  if (!error.empty()) fail("echo module: " + error);
  HMODULE dll = load("tavro_dll.dll");
  g_write = get<WriteFn>(dll, "TAVROWrite");
  g_read = get<ReadFn>(dll, "TAVRORead");
  g_open_wr = get<OpenFn>(dll, "TAVROOpenWr");
  g_open_rd = get<OpenFn>(dll, "TAVROOpenRd");
  g_close_wr = get<OpenFn>(dll, "TAVROCloseWr");
  g_close_rd = get<OpenFn>(dll, "TAVROCloseRd");
  for (HANDLE& e : g_event) e = CreateEventA(nullptr, FALSE, FALSE, nullptr);

  struct Method {
    const char* name;
    DirectFn direct;  // null: through the library
    double goal;      // for the library's ratio to this; 0: none
    std::vector<double> us;
  };
  std::vector<Method> methods = {
      {"tavro_dll TAVROWrite + TAVRORead", nullptr, 0, {}},
      {"direct: its calls, a new event per transfer", direct_per_transfer, 1.02, {}},
      {"direct: a new event per transfer, no cancel or reset", direct_event_only, 0, {}},
      {"direct: one event per pipe, reused", direct_reused, 1.25, {}},
  };
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < methods.size(); ++k) {
      Method& m = methods[(k + r) % methods.size()];
      if (m.direct) {
        open_direct();
      } else {
        wait_listening();
        if (!g_open_wr(0) || !g_open_rd(0)) fail("TAVROOpenWr/TAVROOpenRd");
      }
      // A few round trips first, so that nothing of the open is timed.
      for (int i = 0; i < 20; ++i) m.direct ? round_trip_direct(m.direct) : round_trip_dll();
      for (int i = 0; i < per_round; ++i) m.us.push_back(m.direct ? round_trip_direct(m.direct) : round_trip_dll());
      if (m.direct) {
        close_direct();
      } else {
        g_close_wr(0);
        g_close_rd(0);
      }
    }
  }
  const double lib = median(methods[0].us);
  const std::string what = std::to_string(kMessage) + "-byte round trip";
  print_row("transfer", what, methods[0].name, lib, methods[0].us.size());
  for (size_t k = 1; k < methods.size(); ++k) {
    const double base = median(methods[k].us);
    print_row("transfer", what, std::string("library / ") + methods[k].name, base, methods[k].us.size(),
              lib / base, methods[k].goal);
  }
  for (HANDLE e : g_event) CloseHandle(e);
  FreeLibrary(dll);
  g_echo.detach();
  modsim::stop(&g_sim);
  return 0;
}

// --- lock -------------------------------------------------------------------

typedef uint32_t(TAVRO_CALL* ColorFn)(uint8_t, uint8_t, uint8_t);

const int kLockCalls = 1000000;  // per run

// Nanoseconds per call of f over kLockCalls calls.
template <typename F>
double ns_per_call(F f) {
  const int64_t t0 = now();
  for (int i = 0; i < kLockCalls; ++i) f(i);
  return us_since(t0) * 1000.0 / kLockCalls;
}

void print_ns(const std::string& variant, const std::vector<double>& ns) {
  printf("lock\tuncontended, 1 thread\t%s\t%.1f\tns\t%zu\n", variant.c_str(), median(ns), ns.size());
  fflush(stdout);
}

int bench_lock(int runs) {
  HMODULE dll = load("tavro_dll.dll");
  HMODULE legacy = load("tavro.dll");
  OpenFn close_dll = get<OpenFn>(dll, "TAVROCloseRd"), close_legacy = get<OpenFn>(legacy, "TAVROCloseRd");
  ColorFn color = get<ColorFn>(dll, "TAVROColorFromRGB");
  SRWLOCK srw = SRWLOCK_INIT;
  volatile uint32_t sink = 0;
  // Device numbers whose channels no module ever opened: the close takes the
  // lock, finds nothing to close and returns 1.
  std::vector<double> srw_ns, color_ns, dll_ns, legacy_ns;
  for (int r = 0; r < runs; ++r) {
    srw_ns.push_back(ns_per_call([&](int) {
      AcquireSRWLockExclusive(&srw);
      sink = sink + 1;
      ReleaseSRWLockExclusive(&srw);
    }));
    color_ns.push_back(ns_per_call([&](int i) { sink = sink + color(static_cast<uint8_t>(i), 1, 2); }));
    dll_ns.push_back(ns_per_call([&](int i) { sink = sink + close_dll(static_cast<uint32_t>(i) % 64 + 400); }));
    legacy_ns.push_back(ns_per_call([&](int i) { sink = sink + close_legacy(static_cast<uint32_t>(i) % 64 + 60); }));
  }
  print_ns("AcquireSRWLockExclusive + ReleaseSRWLockExclusive", srw_ns);
  print_ns("tavro_dll TAVROColorFromRGB (no lock)", color_ns);
  print_ns("tavro_dll TAVROCloseRd of a closed channel (the lock)", dll_ns);
  print_ns("tavro TAVROCloseRd of a closed channel (the lock)", legacy_ns);
  FreeLibrary(legacy);
  FreeLibrary(dll);
  return 0;
}

// --- events -------------------------------------------------------------------

typedef int(TAVRO_CALL* WaitFn)(const uint32_t*, uint32_t, void*, uint32_t);
typedef uint32_t(TAVRO_CALL* ListFn)(uint32_t*, uint32_t*, uint32_t);
typedef HDEVINFO(WINAPI* ClassDevsFn)(const GUID*, PCSTR, HWND, DWORD);

ClassDevsFn g_class_devs;
volatile LONG g_enumerations = 0;

HDEVINFO WINAPI counting_class_devs(const GUID* cls, PCSTR enumerator, HWND parent, DWORD flags) {
  InterlockedIncrement(&g_enumerations);
  return g_class_devs(cls, enumerator, parent, flags);
}

// Counts the DLL's enumerations: its import of SetupDiGetClassDevsA goes
// through counting_class_devs from here on.
void count_enumerations(HMODULE dll) {
  BYTE* base = reinterpret_cast<BYTE*>(dll);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); imp->Name; ++imp) {
    if (_stricmp(reinterpret_cast<char*>(base + imp->Name), "setupapi.dll") != 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + (imp->OriginalFirstThunk ? imp->OriginalFirstThunk
                                                                                       : imp->FirstThunk));
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (strcmp(reinterpret_cast<const char*>(by_name->Name), "SetupDiGetClassDevsA") != 0) continue;
      DWORD was;
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &was);
      g_class_devs = reinterpret_cast<ClassDevsFn>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(&counting_class_devs);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, was, &was);
      return;
    }
  }
  fail("tavro_dll.dll imports no SetupDiGetClassDevsA");
}

WaitFn g_wait;
ListFn g_list;

std::vector<uint32_t> attached_ids() {
  std::vector<uint32_t> ids(MAX_DEVICES);
  ids.resize(g_list(ids.data(), nullptr, MAX_DEVICES));
  return ids;
}

// One watcher's step on a thread of its own: the wait on the list it was
// given, then the new list, as hotplug.c --wait does it.
struct Step {
  std::vector<uint32_t> ids;
  HANDLE cancel;
  int result = -1;
  int64_t woke = 0, listed = 0;
};

DWORD WINAPI watch_step(LPVOID arg) {
  Step* s = static_cast<Step*>(arg);
  s->result = g_wait(s->ids.data(), static_cast<uint32_t>(s->ids.size()), s->cancel, INFINITE);
  s->woke = now();
  if (s->result == 1) attached_ids();
  s->listed = now();
  return 0;
}

// The package's old watcher: a list, then 500 ms, until cancelled.
DWORD WINAPI poll_loop(LPVOID cancel) {
  do attached_ids();
  while (WaitForSingleObject(static_cast<HANDLE>(cancel), 500) == WAIT_TIMEOUT);
  return 0;
}

double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(v.size() * 0.99))];
}

void print_ms(const std::string& what, const std::string& variant, double ms, size_t samples, double goal = 0) {
  printf("events\t%s\t%s\t%.1f\tms\t%zu", what.c_str(), variant.c_str(), ms, samples);
  if (goal > 0) printf("\t\t<= %.0f ms\t%s", goal, ms <= goal ? "yes" : "NO");
  printf("\n");
  fflush(stdout);
}

const double kAnnouncedGoalMs = 50, kSilentGoalMs = 1100;

// From modsim's attach or detach of module 64 (beside 64 attached) to the
// watcher's step having the new list, with and without modsim's
// announcements; each change lands at another point of the wait's second.
// Then a wait without limit for 10 s while nothing changes, beside the
// polling of the package's old watcher (a list every 500 ms).
int bench_events(int samples) {
  start_simulator("tavro-bench-events");
  command("register 65 at=0");
  command("attach 0-63");
  HMODULE dll = load("tavro_dll.dll");
  g_wait = get<WaitFn>(dll, "TAVROWaitForChange");
  g_list = get<ListFn>(dll, "TAVROGetDeviceList");
  count_enumerations(dll);
  if (attached_ids().size() != 64) fail("64 modules attached expected; use a fresh prefix");
  std::vector<double> bare;
  for (int k = 0; k < 11; ++k) {
    const int64_t t0 = now();
    bare_dll();
    bare.push_back(us_since(t0) / 1000.0);
  }
  print_ms("64 attached", "one bare enumeration (what each look and each list costs), median", median(bare),
           bare.size());

  HANDLE cancel = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  uint32_t seed = 12345;
  bool in = false;  // module 64 attached
  for (const char* mode : {"on", "off"}) {
    command(std::string("announce ") + mode);
    std::vector<double> woke, listed;
    for (int k = -1; k < samples; ++k) {  // k = -1: a first step, not counted
      Step step;
      step.ids = attached_ids();
      step.cancel = cancel;
      HANDLE t = CreateThread(nullptr, 0, watch_step, &step, 0, nullptr);
      seed = seed * 1103515245u + 12345u;
      Sleep(100 + (seed >> 16) % 900);
      const int64_t t0 = now();
      command(in ? "detach 64" : "attach 64");
      in = !in;
      if (WaitForSingleObject(t, 10000) != WAIT_OBJECT_0) fail("a watcher's step did not end");
      CloseHandle(t);
      if (step.result != 1) fail("a watcher's step did not see the change");
      if (k >= 0) {
        woke.push_back(static_cast<double>(step.woke - t0) * g_tick_us / 1000.0);
        listed.push_back(static_cast<double>(step.listed - t0) * g_tick_us / 1000.0);
      }
    }
    const bool on = mode[1] == 'n';
    const std::string what = std::string("64 attached, announcements ") + mode;
    print_ms(what, "attach/detach to TAVROWaitForChange's return, median", median(woke), woke.size(),
             on ? kAnnouncedGoalMs : kSilentGoalMs);
    print_ms(what, "the same, p99", p99(woke), woke.size());
    print_ms(what, "attach/detach to the watcher's new list (one TAVROGetDeviceList more), median", median(listed),
             listed.size());
  }
  if (in) command("detach 64");
  command("announce on");

  // Idle: 10 s of nothing.
  const DWORD kIdleMs = 10000;
  {
    Step step;
    step.ids = attached_ids();
    step.cancel = cancel;
    ResetEvent(cancel);
    const LONG before = g_enumerations;
    HANDLE t = CreateThread(nullptr, 0, watch_step, &step, 0, nullptr);
    Sleep(kIdleMs);
    SetEvent(cancel);
    WaitForSingleObject(t, 10000);
    const LONG n = g_enumerations - before;
    printf("events\t64 attached, nothing changes for 10 s\tTAVROWaitForChange(INFINITE): enumerations\t%ld\tcount\t1"
           "\t\t<= 11\t%s\n", static_cast<long>(n), n <= 11 ? "yes" : "NO");
    CloseHandle(t);
  }
  {
    ResetEvent(cancel);
    const LONG before = g_enumerations;
    HANDLE t = CreateThread(nullptr, 0, poll_loop, cancel, 0, nullptr);
    Sleep(kIdleMs);
    SetEvent(cancel);
    WaitForSingleObject(t, 10000);
    printf("events\t64 attached, nothing changes for 10 s\ta list every 500 ms (the old watcher): enumerations"
           "\t%ld\tcount\t1\n", static_cast<long>(g_enumerations - before));
    CloseHandle(t);
  }
  CloseHandle(cancel);
  modsim::stop(&g_sim);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  g_tick_us = 1e6 / static_cast<double>(f.QuadPart);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "refresh") return bench_refresh(argc > 2 ? atoi(argv[2]) : 0);
  if (mode == "transfer") return bench_transfer(argc > 2 ? atoi(argv[2]) : 48, argc > 3 ? atoi(argv[3]) : 250);
  if (mode == "lock") return bench_lock(argc > 2 ? atoi(argv[2]) : 21);
  if (mode == "cli") return bench_cli(argc > 2 ? atoi(argv[2]) : 0);
  if (mode == "events") return bench_events(argc > 2 ? atoi(argv[2]) : 21);
  if (mode == "enumerate") {
    printf("%u\n", bare_enumeration(DIGCF_DEVICEINTERFACE | DIGCF_PROFILE | DIGCF_PRESENT));
    return 0;
  }
  fprintf(stderr,
          "usage: wine_bench refresh [RUNS] | transfer [ROUNDS [ROUND_TRIPS_PER_ROUND]] | lock [RUNS] | cli [RUNS] | "
          "events [SAMPLES] | enumerate\n");
  return 2;
}
