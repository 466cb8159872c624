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
//   wine_bench transfer [ROUNDS [device-numbers]]
//       writes and reads of 64 B to 1 MiB, and 64-byte round trips, through
//       module handles (TAVROWriteModule, TAVROReadModule) beside a careful
//       direct program on the same kind of pipes (one event per channel),
//       taking turns transfer by transfer; with device-numbers, and with a
//       DLL that has no module handles, TAVROWrite and TAVRORead by device
//       number as well (bench_module.h serves the modules); and started
//       transfers on a completion queue (TAVROStartWrite, TAVROStartRead,
//       TAVROGetCompletion), where the DLL has them
//   wine_bench reader [SECONDS [TIMEOUT_MS]]
//       read calls with a short time-out on modules that send nothing, 128
//       modules attached, alone and beside a refresh every 100 ms:
//       TAVROReadModule (where the DLL has it) and TAVRORead on an open
//       channel; the median, 99th percentile and longest call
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
// GetProcAddress, from the folder of this program), so that a copy of this
// program measures the DLLs of another build put beside it. Every compared
// figure is a median of repeated runs in which the variants take turns, so
// that a slow patch of a shared machine falls on all of them. Output: one
// tab-separated line per figure (print_row, print_figure). The refresh,
// transfer, reader and cli modes need a Wine prefix in which no other module
// is registered.
#include <windows.h>
#include <setupapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_module.h"
#include "modsim_client.h"
#include "tavro_dll.h"

namespace {

const GUID kModuleClass = TAVRO_INTERFACE_CLASS_INIT;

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

// A figure with a goal of its own: at most `goal` in its unit (0: none).
void print_figure(const char* bench, const std::string& what, const std::string& variant, double value,
                  const char* unit, size_t samples, double goal = 0) {
  printf("%s\t%s\t%s\t%.2f\t%s\t%zu\t", bench, what.c_str(), variant.c_str(), value, unit, samples);
  if (goal > 0) printf("\t<= %.2f %s\t%s", goal, unit, value <= goal ? "yes" : "NO");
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
      if (got != v.expect)
        fail(std::string(v.name) + ": got " + std::to_string(got) + ", want " + std::to_string(v.expect));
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
      print_row("refresh", what, "tavro TAVROGetDeviceCount", median(v[5].us), v[5].us.size(), median(v[5].us) / bare_l,
                kRefreshGoal);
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
  HANDLE nul = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                           0, nullptr);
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
        if ((k + r) % 2)
          bare.push_back(run_process("wine_bench.exe enumerate"));
        else
          list.push_back(run_process("tavro-cli.exe list"));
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

const DWORD kTimeoutMs = 5000;
const uint32_t kSizes[] = {64, 1024, 16 << 10, 64 << 10, 256 << 10, 1 << 20};
const double kTransferGoal = 1.02;

std::string size_text(uint32_t bytes) {
  if (bytes >= (1u << 20)) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " B";
}

// The careful direct program: one event per channel, made once (manual
// reset; ReadFile and WriteFile reset it as they start), the operation, and
// only when it is pending the wait and its result; a cancel only after a
// wait that did not end it.
uint32_t g_direct_pending;  // operations of the direct program that had to wait

bool direct_io(HANDLE h, HANDLE event, bool read, void* buf, DWORD len, DWORD* got) {
  OVERLAPPED ov;
  memset(&ov, 0, sizeof ov);
  ov.hEvent = event;
  DWORD n = 0;
  BOOL ok = read ? ReadFile(h, buf, len, &n, &ov) : WriteFile(h, buf, len, &n, &ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    ++g_direct_pending;
    if (WaitForSingleObject(event, kTimeoutMs) == WAIT_OBJECT_0) {
      ok = GetOverlappedResult(h, &ov, &n, FALSE);
    } else {
      CancelIo(h);
      GetOverlappedResult(h, &ov, &n, TRUE);
      ok = FALSE;
    }
  }
  *got = n;
  return ok != FALSE;
}

typedef int(TAVRO_CALL* OpenModuleFn)(uint32_t, TAVRO_MODULE*);
typedef int(TAVRO_CALL* ModuleIoFn)(TAVRO_MODULE, void*, uint32_t, uint32_t*, uint32_t);
typedef int(TAVRO_CALL* CloseModuleFn)(TAVRO_MODULE);

// The benchmark's modules, served by one thread.
bench::BenchModules g_modules;

// A module of the benchmark: its device path and number, and what
// wait_ready last saw of its sink and source.
struct Module {
  std::string path;
  uint32_t devno = 0;
  size_t index = 0;  // in g_modules
  uint64_t seen[2] = {0, 0};
};

// One way of making the transfers, with the channels it holds on the module
// it uses for the round.
struct Way {
  const char* name;
  bool (*open)(Way&);
  void (*close)(Way&);
  // One call: false when it failed; *n what went through.
  bool (*io)(Way&, bool read, uint8_t* buf, uint32_t len, uint32_t* n);
  Module* mod = nullptr;
  HANDLE file[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};  // direct: write, read
  HANDLE event[2] = {nullptr, nullptr};
  TAVRO_MODULE handle = nullptr;
  std::vector<double> us[2];  // each transfer's time: writes, reads
};

uint32_t g_random = 12345;
uint32_t next_random() {
  g_random = g_random * 1103515245u + 12345u;
  return g_random >> 16;
}

OpenModuleFn g_open_module;
ModuleIoFn g_write_module, g_read_module;
CloseModuleFn g_close_module;
WriteFn g_write;
ReadFn g_read;
OpenFn g_open_wr, g_open_rd, g_close_wr, g_close_rd;
U32Fn g_to_id;

bool open_direct(Way& w) {
  for (int d = 0; d < 2; ++d) {
    w.file[d] = CreateFileA((w.mod->path + (d ? "\\PIPE02" : "\\PIPE01")).c_str(), d ? GENERIC_READ : GENERIC_WRITE, 0,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
    w.event[d] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (w.file[d] == INVALID_HANDLE_VALUE || !w.event[d]) return false;
  }
  return true;
}
void close_direct(Way& w) {
  for (int d = 0; d < 2; ++d) {
    CloseHandle(w.file[d]);
    CloseHandle(w.event[d]);
    w.file[d] = INVALID_HANDLE_VALUE;
    w.event[d] = nullptr;
  }
}
bool io_direct(Way& w, bool read, uint8_t* buf, uint32_t len, uint32_t* n) {
  DWORD got = 0;
  const bool ok = direct_io(w.file[read], w.event[read], read, buf, len, &got);
  *n = got;
  return ok;
}

bool open_handle(Way& w) { return g_open_module(g_to_id(w.mod->devno), &w.handle) != 0; }
void close_handle(Way& w) {
  g_close_module(w.handle);
  w.handle = nullptr;
}
bool io_handle(Way& w, bool read, uint8_t* buf, uint32_t len, uint32_t* n) {
  return (read ? g_read_module : g_write_module)(w.handle, buf, len, n, kTimeoutMs) != 0;
}

typedef int(TAVRO_CALL* CreateQueueFn)(TAVRO_QUEUE*);
typedef int(TAVRO_CALL* StartFn)(TAVRO_MODULE, void*, uint32_t, uint32_t, TAVRO_QUEUE, uintptr_t);
typedef int(TAVRO_CALL* CompletionFn)(TAVRO_QUEUE, TAVRO_COMPLETION*, uint32_t);
StartFn g_start_read, g_start_write;
CompletionFn g_get_completion;
TAVRO_QUEUE g_queue;

// A started transfer and the wait for its completion, on the same thread:
// what an async read or write costs beside the synchronous call.
bool io_queue(Way& w, bool read, uint8_t* buf, uint32_t len, uint32_t* n) {
  if (!(read ? g_start_read : g_start_write)(w.handle, buf, len, kTimeoutMs, g_queue, 1)) return false;
  TAVRO_COMPLETION c;
  if (!g_get_completion(g_queue, &c, INFINITE)) return false;
  *n = c.transferred;
  return c.error == 0;
}

bool open_devno(Way& w) { return g_open_wr(w.mod->devno) && g_open_rd(w.mod->devno); }
void close_devno(Way& w) {
  g_close_wr(w.mod->devno);
  g_close_rd(w.mod->devno);
}
bool io_devno(Way& w, bool read, uint8_t* buf, uint32_t len, uint32_t* n) {
  const uint32_t d = w.mod->devno;
  return read ? g_read(d, buf, len, n, kTimeoutMs) != 0 : g_write(d, buf, len, n, kTimeoutMs) != 0;
}

// One write of len bytes (a pipe takes it whole), or one read of len bytes
// made of as many calls as it takes, once the module's side is ready; the
// time of the transfer alone.
double timed_transfer(Way& w, bool read, uint8_t* buf, uint32_t len) {
  if (!g_modules.wait_ready(w.mod->index, !read, &w.mod->seen[read]))
    fail(std::string(w.name) + ": the module is not ready");
  uint32_t n = 0;
  const int64_t t0 = now();
  if (!read) {
    if (!w.io(w, false, buf, len, &n) || n != len) fail(std::string(w.name) + ": write of " + size_text(len));
  } else {
    for (uint32_t have = 0; have < len; have += n)
      if (!w.io(w, true, buf + have, len - have, &n) || n == 0) fail(std::string(w.name) + ": read");
  }
  const double us = us_since(t0);
  if (!g_modules.wait_handled(w.mod->index, !read, &w.mod->seen[read]))
    fail(std::string(w.name) + ": the module did not go on");
  return us;
}

// A write of len bytes and the read of the module's echo of them, once the
// module is ready; the time of both.
double timed_round_trip(Way& w, uint8_t* buf, uint32_t len) {
  static uint32_t serial;
  ++serial;
  memcpy(buf, &serial, sizeof serial);  // so that no earlier echo passes for this one
  if (!g_modules.wait_ready(w.mod->index, true, &w.mod->seen[0]))
    fail(std::string(w.name) + ": the module is not ready");
  static uint8_t in[64];
  if (len > sizeof in) fail("round trip too long");
  uint32_t n = 0;
  const int64_t t0 = now();
  if (!w.io(w, false, buf, len, &n) || n != len) fail(std::string(w.name) + ": write");
  for (uint32_t have = 0; have < len; have += n)
    if (!w.io(w, true, in + have, len - have, &n) || n == 0) fail(std::string(w.name) + ": read");
  const double us = us_since(t0);
  if (memcmp(in, buf, len) != 0) fail(std::string(w.name) + ": the echo differs from what was written");
  if (!g_modules.wait_handled(w.mod->index, true, &w.mod->seen[0]))
    fail(std::string(w.name) + ": the module did not go on");
  return us;
}

// Opens every way's channels for round r, each on another module than in
// the round before, so that no module's own pace stays with one way; the
// modules' PIPE02 writes pieces of `chunk` bytes (0: echoes).
void open_ways(const std::vector<Way*>& ways, Module* mods, int r, uint32_t chunk) {
  for (size_t x = 0; x < ways.size(); ++x) {
    Way& w = *ways[x];
    w.mod = &mods[(x + static_cast<size_t>(r)) % ways.size()];
    g_modules.set_chunk(w.mod->index, chunk);
    if (!g_modules.wait_listening(w.mod->index)) fail("the module does not serve its pipes");
    if (!w.open(w)) fail(std::string(w.name) + ": open (" + std::to_string(GetLastError()) + ")");
    if (!g_modules.wait_connected(w.mod->index)) fail("the module does not take the connection");
  }
}

// k turns in which every way makes one timed transfer (time(way)), in an
// order drawn anew each turn, so that whatever slows the machine falls on
// all and no way always comes after the same other one; into us[slot].
template <typename F>
void take_turns_each(const std::vector<Way*>& ways, int k, int slot, F time) {
  for (int i = 0; i < k; ++i) {
    size_t order[3] = {0, 1, 2};
    for (size_t j = ways.size() - 1; j > 0; --j) std::swap(order[j], order[next_random() % (j + 1)]);
    for (size_t j = 0; j < ways.size(); ++j) ways[order[j]]->us[slot].push_back(time(*ways[order[j]]));
  }
}

// The direct program's median, then each library way's with its ratio to it.
void print_ways(const std::string& what, const std::vector<Way*>& ways, int slot) {
  const double base = median(ways[0]->us[slot]);
  print_row("transfer", what, ways[0]->name, base, ways[0]->us[slot].size());
  for (size_t j = 1; j < ways.size(); ++j) {
    const double m = median(ways[j]->us[slot]);
    print_row("transfer", what, ways[j]->name, m, ways[j]->us[slot].size(), m / base,
              ways[j]->io == io_handle ? kTransferGoal : 0);
  }
}

// Transfers of one size and direction per round and way: fewer of the
// large ones, which take milliseconds each.
int per_round(uint32_t size) { return size <= (64u << 10) ? 100 : size <= (256u << 10) ? 64 : 32; }
const uint32_t kRoundTrip = 64;
const int kRoundTripsPerRound = 100;

const char* arch() { return sizeof(void*) == 8 ? "x64" : "x86"; }

int bench_transfer(int rounds, bool by_devno) {
  start_simulator("tavro-bench-transfer");
  // modsim registers the modules; the bench modules attach and serve them.
  const unsigned kModules = 4;  // one for each way
  command("register " + std::to_string(kModules) + " at=0");
  static Module mods[kModules];
  std::vector<std::string> paths;
  for (unsigned j = 0; j < kModules; ++j) {
    mods[j].path = g_sim.client.path(j);
    mods[j].index = j;
    if (mods[j].path.empty()) fail("no path for module " + std::to_string(j));
    paths.push_back(mods[j].path);
  }
  const std::string error = g_modules.attach(paths);
  if (!error.empty()) fail("bench modules: " + error);
  // Device numbers follow the platform's order of the present interfaces.
  const std::vector<std::string> order =
      modsim::list_module_paths(DIGCF_DEVICEINTERFACE | DIGCF_PROFILE | DIGCF_PRESENT);
  if (order.size() != kModules) fail("the prefix holds modules of another run; use a fresh one");
  for (Module& m : mods) m.devno = static_cast<uint32_t>(std::find(order.begin(), order.end(), m.path) - order.begin());
  HMODULE dll = load("tavro_dll.dll");
  g_write = get<WriteFn>(dll, "TAVROWrite");
  g_read = get<ReadFn>(dll, "TAVRORead");
  g_open_wr = get<OpenFn>(dll, "TAVROOpenWr");
  g_open_rd = get<OpenFn>(dll, "TAVROOpenRd");
  g_close_wr = get<OpenFn>(dll, "TAVROCloseWr");
  g_close_rd = get<OpenFn>(dll, "TAVROCloseRd");
  g_to_id = get<U32Fn>(dll, "TAVRODevNoToId");
  // A DLL older than module handles is measured by device number alone.
  g_open_module = reinterpret_cast<OpenModuleFn>(reinterpret_cast<void*>(GetProcAddress(dll, "TAVROOpenModule")));
  static Way all[4];
  all[0].name = "direct: one event per channel";
  all[0].open = open_direct, all[0].close = close_direct, all[0].io = io_direct;
  all[1].name = "tavro_dll TAVROWriteModule / TAVROReadModule";
  all[1].open = open_handle, all[1].close = close_handle, all[1].io = io_handle;
  all[2].name = "tavro_dll TAVROWrite / TAVRORead (device number)";
  all[2].open = open_devno, all[2].close = close_devno, all[2].io = io_devno;
  all[3].name = "tavro_dll TAVROStartWrite / TAVROStartRead + TAVROGetCompletion";
  all[3].open = open_handle, all[3].close = close_handle, all[3].io = io_queue;
  std::vector<Way*> ways = {&all[0]};
  if (g_open_module) {
    g_write_module = get<ModuleIoFn>(dll, "TAVROWriteModule");
    g_read_module = get<ModuleIoFn>(dll, "TAVROReadModule");
    g_close_module = get<CloseModuleFn>(dll, "TAVROCloseModule");
    ways.push_back(&all[1]);
  }
  const auto create_queue =
      reinterpret_cast<CreateQueueFn>(reinterpret_cast<void*>(GetProcAddress(dll, "TAVROCreateQueue")));
  if (g_open_module && create_queue && create_queue(&g_queue)) {
    g_start_read = get<StartFn>(dll, "TAVROStartRead");
    g_start_write = reinterpret_cast<StartFn>(reinterpret_cast<void*>(GetProcAddress(dll, "TAVROStartWrite")));
    g_get_completion = get<CompletionFn>(dll, "TAVROGetCompletion");
    ways.push_back(&all[3]);
  }
  if (by_devno || !g_open_module) ways.push_back(&all[2]);
  const size_t n = ways.size();

  std::vector<uint8_t> buf(1 << 20);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i % 253);
  uint64_t written = 0;  // to each module in use
  for (uint32_t size : kSizes) {
    const int k = per_round(size);
    const uint32_t pending_before = g_direct_pending;
    for (Way* w : ways) w->us[0].clear(), w->us[1].clear();
    for (int r = 0; r < rounds; ++r) {
      open_ways(ways, mods, r, size);
      // Untimed: the first transfers after an open.
      for (Way* w : ways)
        for (int i = 0; i < 2; ++i) {
          timed_transfer(*w, false, buf.data(), size);
          timed_transfer(*w, true, buf.data(), size);
        }
      for (int dir = 0; dir < 2; ++dir)
        take_turns_each(ways, k, dir, [&](Way& w) { return timed_transfer(w, dir == 1, buf.data(), size); });
      for (Way* w : ways) w->close(*w);
      written += static_cast<uint64_t>(k + 2) * size;
    }
    print_ways(std::string(arch()) + " " + size_text(size) + " write", ways, 0);
    print_ways(std::string(arch()) + " " + size_text(size) + " read", ways, 1);
    // The module is ready before each transfer, so none should wait; those
    // that did measured the module's pace as well.
    if (g_direct_pending != pending_before)
      fprintf(stderr, "wine_bench: %s %s: %u of the direct program's transfers waited for the module\n", arch(),
              size_text(size).c_str(), g_direct_pending - pending_before);
  }

  // Round trips, in which the read waits for the module's answer: the
  // operation pends, and the wait and its result are timed too.
  for (Way* w : ways) w->us[0].clear();
  const uint32_t pending_before = g_direct_pending;
  for (int r = 0; r < rounds; ++r) {
    open_ways(ways, mods, r, 0);
    for (Way* w : ways)
      for (int i = 0; i < 2; ++i) timed_round_trip(*w, buf.data(), kRoundTrip);
    take_turns_each(ways, kRoundTripsPerRound, 0, [&](Way& w) { return timed_round_trip(w, buf.data(), kRoundTrip); });
    for (Way* w : ways) w->close(*w);
    written += static_cast<uint64_t>(kRoundTripsPerRound + 2) * kRoundTrip;
  }
  print_ways(std::string(arch()) + " " + size_text(kRoundTrip) + " round trip", ways, 0);
  // Most reads should have waited for their echo here (the writes none);
  // the others found it there already.
  const uint32_t reads = static_cast<uint32_t>(rounds * (kRoundTripsPerRound + 2));
  const uint32_t waited = g_direct_pending - pending_before;
  if (waited < reads / 2)
    fprintf(stderr, "wine_bench: %s round trip: %u of the direct program's %u reads waited for the echo\n", arch(),
            waited, reads);

  // Every byte written reached its module.
  uint64_t received = 0;
  for (int i = 0; i < 500; ++i, Sleep(10)) {
    received = 0;
    for (size_t j = 0; j < n; ++j) received += g_modules.received(j);
    if (received >= written * n) break;
  }
  if (received != written * n)
    fail("the modules received " + std::to_string(received) + " bytes of " + std::to_string(written * n));
  FreeLibrary(dll);
  g_modules.detach();
  modsim::stop(&g_sim);
  return 0;
}

// --- a reader beside refreshes ------------------------------------------------

const uint32_t kReaderModules = 128;
const DWORD kRefreshPeriodMs = 100;
const double kReaderSlackMs = 2.0;  // the goal: p99 at most the time-out and this

// A thread that reads, call after call, from a module that sends nothing: each
// call should last its time-out and no longer.
struct Reader {
  const char* name;
  bool (*read)(Reader&, void*, uint32_t, uint32_t*, uint32_t);
  uint32_t devno = 0;
  TAVRO_MODULE handle = nullptr;
  uint32_t timeout_ms = 1;
  std::vector<double> ms[2];  // each call's time: alone, beside the refreshes
  uint32_t failures = 0, last_error = 0, bytes = 0;
  HANDLE thread = nullptr;
};

// The phase the readers are in: round * 2 (alone) or round * 2 + 1 (beside
// the refreshes); -1 ends them. A call that spans a change counts as beside
// the refreshes when either end of it was.
std::atomic<int> g_phase{0};

bool read_handle(Reader& r, void* buf, uint32_t len, uint32_t* n, uint32_t timeout) {
  return g_read_module(r.handle, buf, len, n, timeout) != 0;
}
bool read_devno(Reader& r, void* buf, uint32_t len, uint32_t* n, uint32_t timeout) {
  return g_read(r.devno, buf, len, n, timeout) != 0;
}

DWORD WINAPI reader_main(LPVOID p) {
  Reader& r = *static_cast<Reader*>(p);
  uint8_t buf[64];
  for (;;) {
    const int phase = g_phase.load();
    if (phase < 0) break;
    uint32_t n = 0;
    const int64_t t0 = now();
    const bool ok = r.read(r, buf, sizeof buf, &n, r.timeout_ms);
    const double ms = us_since(t0) / 1000.0;
    if (!ok) {
      ++r.failures;
      r.last_error = GetLastError();
    }
    r.bytes += n;
    const int after = g_phase.load();
    r.ms[(phase & 1) | (after > 0 ? after & 1 : 0)].push_back(ms);
  }
  return 0;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[i < v.size() ? i : v.size() - 1];
}

int bench_reader(int seconds, uint32_t timeout_ms) {
  start_simulator("tavro-bench-reader");
  command("register " + std::to_string(kReaderModules) + " at=0");
  command("attach 0-" + std::to_string(kReaderModules - 1));
  HMODULE dll = load("tavro_dll.dll");
  CountFn count = get<CountFn>(dll, "TAVROGetDeviceCount");
  if (get<CountFn>(dll, "TAVROGetRegDevCount")() != kReaderModules || count() != kReaderModules)
    fail("registry scan: the prefix holds modules of another run; use a fresh one");
  g_read = get<ReadFn>(dll, "TAVRORead");
  g_open_rd = get<OpenFn>(dll, "TAVROOpenRd");
  g_close_rd = get<OpenFn>(dll, "TAVROCloseRd");
  g_to_id = get<U32Fn>(dll, "TAVRODevNoToId");
  g_open_module = reinterpret_cast<OpenModuleFn>(reinterpret_cast<void*>(GetProcAddress(dll, "TAVROOpenModule")));

  // Two modules at either end of the numbering, one reader on each: a
  // module handle (where the DLL has them) and a device number's channel,
  // opened before the timing starts.
  static Reader readers[2];
  std::vector<Reader*> active;
  if (g_open_module) {
    g_read_module = get<ModuleIoFn>(dll, "TAVROReadModule");
    g_close_module = get<CloseModuleFn>(dll, "TAVROCloseModule");
    Reader& r = readers[0];
    r.name = "TAVROReadModule";
    r.read = read_handle;
    if (!g_open_module(g_to_id(0), &r.handle)) fail("TAVROOpenModule");
    active.push_back(&r);
  }
  Reader& d = readers[1];
  d.name = "TAVRORead, its channel open";
  d.read = read_devno;
  d.devno = kReaderModules - 1;
  if (!g_open_rd(d.devno)) fail("TAVROOpenRd");
  active.push_back(&d);

  // The refresh with no reader beside it, for comparison.
  std::vector<double> refresh_alone_ms;
  for (int i = 0; i < 5; ++i) {
    const int64_t t0 = now();
    if (count() != kReaderModules) fail("the count changed");
    refresh_alone_ms.push_back(us_since(t0) / 1000.0);
  }
  g_phase = 0;
  for (Reader* r : active) {
    r->timeout_ms = timeout_ms;
    r->thread = CreateThread(nullptr, 0, reader_main, r, 0, nullptr);
    if (!r->thread) fail("CreateThread");
  }
  // Alone and beside the refreshes by turns, so that the machine's slow
  // patches fall on both.
  const int rounds = 4;
  const DWORD phase_ms = static_cast<DWORD>(seconds) * 1000 / rounds;
  std::vector<double> refresh_ms;
  for (int round = 0; round < rounds; ++round) {
    g_phase = round * 2;
    Sleep(phase_ms);
    g_phase = round * 2 + 1;
    // A UI timer's pace: a refresh, then the period, then the next one (a
    // timer that fired again at once after a refresh longer than its period
    // would be a loop without pause).
    for (const int64_t start = now(); us_since(start) < phase_ms * 1000.0;) {
      const int64_t t0 = now();
      if (count() != kReaderModules) fail("the count changed");
      refresh_ms.push_back(us_since(t0) / 1000.0);
      Sleep(kRefreshPeriodMs);
    }
  }
  g_phase = -1;
  for (Reader* r : active) {
    WaitForSingleObject(r->thread, INFINITE);
    CloseHandle(r->thread);
    if (r->failures)
      fail(std::string(r->name) + ": " + std::to_string(r->failures) + " calls failed, the last with " +
           std::to_string(r->last_error));
    if (r->bytes) fail(std::string(r->name) + ": bytes from a module that sends none");
  }
  const std::string what = std::to_string(kReaderModules) + " attached, " + std::to_string(timeout_ms) + " ms time-out";
  const double goal = timeout_ms + kReaderSlackMs;
  for (Reader* r : active) {
    for (int beside = 0; beside < 2; ++beside) {
      const std::string when = beside ? " beside refreshes 100 ms apart" : " alone";
      const double p99 = quantile(r->ms[beside], 0.99);
      print_figure("reader", what, std::string(r->name) + when + ": median call", median(r->ms[beside]), "ms",
                   r->ms[beside].size());
      print_figure("reader", what, std::string(r->name) + when + ": p99 of a call", p99, "ms", r->ms[beside].size(),
                   beside ? goal : 0);
      print_figure("reader", what, std::string(r->name) + when + ": longest call", quantile(r->ms[beside], 1.0), "ms",
                   r->ms[beside].size());
    }
  }
  print_figure("reader", what, "a refresh (TAVROGetDeviceCount) beside the readers: median", median(refresh_ms), "ms",
               refresh_ms.size());
  print_figure("reader", what, "a refresh with no reader: median", median(refresh_alone_ms), "ms",
               refresh_alone_ms.size());
  if (g_open_module) g_close_module(readers[0].handle);
  g_close_rd(d.devno);
  FreeLibrary(dll);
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
  const auto* nt =
      reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); imp->Name; ++imp) {
    if (_stricmp(reinterpret_cast<char*>(base + imp->Name), "setupapi.dll") != 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(
        base + (imp->OriginalFirstThunk ? imp->OriginalFirstThunk : imp->FirstThunk));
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
    printf(
        "events\t64 attached, nothing changes for 10 s\tTAVROWaitForChange(INFINITE): enumerations\t%ld\tcount\t1"
        "\t\t<= 11\t%s\n",
        static_cast<long>(n), n <= 11 ? "yes" : "NO");
    CloseHandle(t);
  }
  {
    ResetEvent(cancel);
    const LONG before = g_enumerations;
    HANDLE t = CreateThread(nullptr, 0, poll_loop, cancel, 0, nullptr);
    Sleep(kIdleMs);
    SetEvent(cancel);
    WaitForSingleObject(t, 10000);
    printf(
        "events\t64 attached, nothing changes for 10 s\ta list every 500 ms (the old watcher): enumerations"
        "\t%ld\tcount\t1\n",
        static_cast<long>(g_enumerations - before));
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
  if (mode == "transfer")
    return bench_transfer(argc > 2 && atoi(argv[2]) > 0 ? atoi(argv[2]) : 60,
                          argc > 3 && std::string(argv[3]) == "device-numbers");
  if (mode == "reader")
    return bench_reader(argc > 2 && atoi(argv[2]) > 0 ? atoi(argv[2]) : 12,
                        argc > 3 && atoi(argv[3]) > 0 ? static_cast<uint32_t>(atoi(argv[3])) : 1);
  if (mode == "lock") return bench_lock(argc > 2 ? atoi(argv[2]) : 21);
  if (mode == "cli") return bench_cli(argc > 2 ? atoi(argv[2]) : 0);
  if (mode == "events") return bench_events(argc > 2 ? atoi(argv[2]) : 21);
  if (mode == "enumerate") {
    printf("%u\n", bare_enumeration(DIGCF_DEVICEINTERFACE | DIGCF_PROFILE | DIGCF_PRESENT));
    return 0;
  }
  fprintf(stderr,
          "usage: wine_bench refresh [RUNS] | transfer [ROUNDS [device-numbers]] | reader [SECONDS [TIMEOUT_MS]] |\n"
          "       lock [RUNS] | cli [RUNS] | events [SAMPLES] | enumerate\n");
  return 2;
}
