// End-to-end harness: the real DLLs, loaded as an application loads them,
// against display modules simulated by modsim.exe, both in the Wine prefix
// the program runs in. Plain C++ (no test framework), so that test programs,
// reliability runs and benchmarks can all use it; e2e_fixture.h adds a
// GoogleTest fixture.
//
//   e2e::Simulator sim;                      // modsim.exe of this process
//   if (!sim.start()) fail(sim.error());
//   sim.add(0, 3);                           // modules 0..2 registered
//   sim.attach("0-1");                       // 0 and 1 attached, 2 unplugged
//   e2e::Library lib(e2e::kTavroDll);        // LoadLibraryA: the load-time scan sees them
//   lib.GetDeviceCount();                    // 2
//   lib.OpenWr(0); lib.Write(0, bytes, n, &done, 1000);
//   sim.written(0);                          // the bytes module 0 received
//   sim.stop();                              // detach, unregister, quit, wait
//
// Link the static library tavro_e2e (it brings modsim_client, zlib and
// setupapi). modsim.exe and the DLLs are looked for beside the program.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "modsim_client.h"
#include "tavro_dll.h"

namespace e2e {

// The folder of the running program, without a trailing backslash.
std::string program_dir();

// A module's id as the library computes it: zlib's crc32 over the path,
// seeded with 0x11111111.
uint32_t id_of(const std::string& path);

// Interface paths of the modules' class as the platform lists them, in its
// order: every one registered in the profile, or the attached ones only
// (the flags the library's registry scan and refresh use).
std::vector<std::string> registered_paths();
std::vector<std::string> present_paths();
// Index of path in paths, or -1.
int index_of(const std::vector<std::string>& paths, const std::string& path);

// Milliseconds from a monotonic clock.
uint64_t now_ms();

// One edition of the library.
struct Edition {
  const char* name;  // also the name of test parameters: "tavro_dll", "tavro"
  const char* dll;
  uint32_t slots;  // device numbers run 0..slots-1
  uint32_t none;   // what a failed device-number lookup returns
  bool registry;   // registry numbers and ids (tavro_dll only)
};
extern const Edition kTavroDll;
extern const Edition kTavro;

// An edition loaded with LoadLibraryA from the program's folder, its exports
// taken with GetProcAddress. Exports the edition lacks stay null (tavro has
// the 12 of the first block below). Both editions give their common exports
// the same argument lists, so the declarations of tavro_dll.h serve both.
class Library {
 public:
  explicit Library(const Edition& edition);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool loaded() const { return dll_ != nullptr; }
  // Why loading failed: the file and GetLastError.
  const std::string& error() const { return error_; }
  // FreeLibrary now (process detach closes every channel left open).
  void unload();
  const Edition& edition() const { return edition_; }

  decltype(&TAVROGetDeviceCount) GetDeviceCount = nullptr;
  decltype(&TAVROOpenWr) OpenWr = nullptr;
  decltype(&TAVROOpenRd) OpenRd = nullptr;
  decltype(&TAVROCloseWr) CloseWr = nullptr;
  decltype(&TAVROCloseRd) CloseRd = nullptr;
  decltype(&TAVROWrite) Write = nullptr;
  decltype(&TAVROWriteByte) WriteByte = nullptr;
  decltype(&TAVRORead) Read = nullptr;
  decltype(&TAVRODecodeTouch) DecodeTouch = nullptr;
  decltype(&TAVROColorFromRGB) ColorFromRGB = nullptr;
  decltype(&GetByteFromDword) ByteFromDword = nullptr;
  decltype(&GetByteFromWord) ByteFromWord = nullptr;

  decltype(&TAVROGetMaxDevices) GetMaxDevices = nullptr;
  decltype(&TAVROGetRegDevCount) GetRegDevCount = nullptr;
  decltype(&TAVRORegDevNoToId) RegDevNoToId = nullptr;
  decltype(&TAVROIdToRegDevNo) IdToRegDevNo = nullptr;
  decltype(&TAVRODevNoToId) DevNoToId = nullptr;
  decltype(&TAVRODevNoToRegDevNo) DevNoToRegDevNo = nullptr;
  decltype(&TAVROIdToDevNo) IdToDevNo = nullptr;
  decltype(&TAVRORegDevNoToDevNo) RegDevNoToDevNo = nullptr;
  decltype(&TAVROOpenByIdWr) OpenByIdWr = nullptr;
  decltype(&TAVROOpenByIdRd) OpenByIdRd = nullptr;
  decltype(&TAVROGetDeviceList) GetDeviceList = nullptr;

  // Module handles and the other exports of 1.2 (tavro_dll only; null in
  // the legacy edition and in older DLLs, which still load).
  bool has_modules() const { return OpenModule != nullptr; }
  decltype(&TAVROOpenModule) OpenModule = nullptr;
  decltype(&TAVROWriteModule) WriteModule = nullptr;
  decltype(&TAVROReadModule) ReadModule = nullptr;
  decltype(&TAVROCancelModule) CancelModule = nullptr;
  decltype(&TAVROCloseModule) CloseModule = nullptr;
  decltype(&TAVROModuleDevNo) ModuleDevNo = nullptr;
  decltype(&TAVROGetPath) GetPath = nullptr;
  decltype(&TAVROErrorKind) ErrorKind = nullptr;
  decltype(&TAVROGetErrorText) GetErrorText = nullptr;
  decltype(&TAVROGetVersion) GetVersion = nullptr;
  decltype(&TAVRODecodeTouches) DecodeTouches = nullptr;
  // Completion queues (null before they came).
  bool has_queues() const { return CreateQueue != nullptr; }
  decltype(&TAVROCreateQueue) CreateQueue = nullptr;
  decltype(&TAVROStartRead) StartRead = nullptr;
  decltype(&TAVROStartWrite) StartWrite = nullptr;
  decltype(&TAVROGetCompletion) GetCompletion = nullptr;
  decltype(&TAVROCancelTransfer) CancelTransfer = nullptr;
  decltype(&TAVROPostCompletion) PostCompletion = nullptr;
  decltype(&TAVROCloseQueue) CloseQueue = nullptr;

 private:
  void clear();
  const Edition& edition_;
  HMODULE dll_ = nullptr;
  std::string error_;
};

// Reads from device devNo with reads of at most timeoutMs each until want
// bytes have come or totalMs have passed; stops at a failed read.
std::vector<uint8_t> read_until(const Library& lib, uint32_t devNo, size_t want, uint32_t timeoutMs = 200,
                                uint32_t totalMs = 5000);

// The bytes of touch reports as a module sends them: (x, y) positions and,
// for y < 0, a pen lift.
std::vector<uint8_t> touch_bytes(const std::vector<std::pair<int, int>>& points);

// A program started with its standard output and error captured (both with
// \r removed), e.g. tavro-cli.exe of the program's folder.
class Program {
 public:
  Program() = default;
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Starts "exe args" (exe in quotes); flags: CreateProcessA's creation
  // flags (CREATE_NEW_CONSOLE, for interrupt()).
  bool start(const std::string& exe, const std::string& args, DWORD flags = 0);
  // Ctrl-C at the console of a program started with CREATE_NEW_CONSOLE.
  // False when the platform refused.
  bool interrupt();
  // Waits for the end (terminating the program after timeoutMs) and for its
  // output. Returns the exit status, or -1 when it had to be terminated.
  int finish(DWORD timeoutMs = 30000);
  // Waits until the standard output so far holds text (\r removed);
  // false after timeoutMs.
  bool wait_for_output(const std::string& text, DWORD timeoutMs = 15000);
  // After finish().
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  HANDLE readers_[2] = {nullptr, nullptr};
  std::string texts_[2];  // filled by the reader threads, under lock_
  SRWLOCK lock_ = SRWLOCK_INIT;
  std::string out_, err_;
};

// A modsim.exe process of this program's own, on a control pipe whose name
// holds the process id (so programs sharing a prefix do not meet), ended by
// stop() or the destructor. Simulators that share a prefix must also use
// distinct module numbers.
class Simulator {
 public:
  Simulator() = default;
  ~Simulator() { stop(); }
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Starts modsim.exe from the program's folder with extra serve options.
  bool start(const std::string& args = "--quiet");
  bool running() const { return sim_.process != nullptr; }
  // Detaches every module, unregisters the ones this simulator registered
  // (unless keep_registrations() was called), quits and waits for the
  // process. True when every step answered ok. Safe to call twice.
  bool stop();
  // Leaves the registrations in the prefix at stop(): removing hundreds of
  // them takes Wine tens of seconds, so a test that registers many runs in a
  // prefix that is thrown away after it.
  void keep_registrations() { keep_ = true; }

  // Why the last call that returned false failed (the simulator's answer).
  const std::string& error() const { return error_; }
  const std::string& control() const { return control_; }
  modsim::Client& client() { return sim_.client; }

  // Any command: true on "ok", *rest the text after it.
  bool ok(const std::string& line, std::string* rest = nullptr);
  // Registers modules first..first+count-1; options as the register command
  // takes them ("pathlen=259", "prefix=mytest").
  bool add(unsigned first, unsigned count, const std::string& options = "");
  // SEL: "3", "0-129" or "all".
  bool attach(const std::string& sel);
  bool detach(const std::string& sel);
  bool attach(unsigned module) { return attach(std::to_string(module)); }
  bool detach(unsigned module) { return detach(std::to_string(module)); }
  // The module's device path as SetupAPI reports it ("" on error).
  std::string path(unsigned module);
  // The module (of those add() registered) whose path this is, or -1.
  int module_of(const std::string& path);
  // What the host wrote to the module's PIPE01 since the last call.
  std::vector<uint8_t> written(unsigned module);
  // Waits until the module's pipe is in a state: which "wr" (PIPE01) or
  // "rd" (PIPE02), state "open", "listening" or "closed".
  bool wait_pipe(unsigned module, const char* which, const char* state, DWORD timeoutMs = 5000);

 private:
  modsim::Simulator sim_;
  std::string control_;
  std::string error_;
  bool keep_ = false;
  std::vector<unsigned> modules_;   // registered by add(), in that order
  std::vector<std::string> paths_;  // by module number, filled as asked
};

}  // namespace e2e
