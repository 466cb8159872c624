/*
 * Connects test programs to the DLL under test and to a simulator process, using plain Win32
 * calls. A Library turns DLL exports into typed function pointers and drops the whole DLL when a
 * required one is missing. A Program runs a child process whose two output pipes are emptied by
 * reader threads into strings shared under one lock, and finish() joins those threads before it
 * publishes the text. A Simulator sends text commands over its control pipe, and nearly all of
 * them pass through ok(), which keeps the last failure for error(). Start a simulator and attach
 * modules before loading a Library whose load-time scan should see them.
 */
#include "e2e_harness.h"

#include <setupapi.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace e2e {

namespace {

// F is deduced from the field passed in, so the pointer gets the type declared in the header. A
// missing export leaves null in *fn, which the checks in the constructor rely on.
template <class F>
void take(HMODULE dll, const char* name, F* fn) {
  *fn = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

}  // namespace

// In both editions none is slots + 1 (512 and 513, 127 and 128), so a failed lookup can't be
// mistaken for a device number.
const Edition kTavroDll = {"tavro_dll", "tavro_dll.dll", 512, 513, true};
const Edition kTavro = {"tavro", "tavro.dll", 127, 128, false};

std::string program_dir() {
  char buf[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  std::string s(buf, n);
  size_t cut = s.find_last_of("\\/");
  // Cuts before the last separator: "C:\t\run.exe" gives "C:\t". A name without a separator gives
  // ".", so appending "\\" and a file name still forms a usable path.
  return cut == std::string::npos ? std::string(".") : s.substr(0, cut);
}

// The seed goes in as zlib's running checksum, and the terminating null is not counted. An empty
// path therefore returns the seed itself, 0x11111111.
uint32_t id_of(const std::string& path) {
  return static_cast<uint32_t>(
      crc32(0x11111111uL, reinterpret_cast<const Bytef*>(path.data()), static_cast<uInt>(path.size())));
}

std::vector<std::string> registered_paths() { return modsim::list_module_paths(DIGCF_DEVICEINTERFACE | DIGCF_PROFILE); }
std::vector<std::string> present_paths() {
  return modsim::list_module_paths(DIGCF_DEVICEINTERFACE | DIGCF_PROFILE | DIGCF_PRESENT);
}

// Compares exactly, including case, and returns the first match if a path occurs twice.
int index_of(const std::vector<std::string>& paths, const std::string& path) {
  for (size_t i = 0; i < paths.size(); ++i)
    if (paths[i] == path) return static_cast<int>(i);
  return -1;
}

uint64_t now_ms() { return GetTickCount64(); }

// --- Library -----------------------------------------------------------------

Library::Library(const Edition& edition) : edition_(edition) {
  // A full path makes LoadLibraryA take the DLL beside the program instead of searching for one by
  // name. edition_ is a reference, so the Edition passed in must outlive this object.
  const std::string file = program_dir() + "\\" + edition.dll;
  dll_ = LoadLibraryA(file.c_str());
  if (!dll_) {
    error_ = "LoadLibraryA(" + file + ") failed, error " + std::to_string(GetLastError());
    return;
  }
  take(dll_, "TAVROGetDeviceCount", &GetDeviceCount);
  take(dll_, "TAVROOpenWr", &OpenWr);
  take(dll_, "TAVROOpenRd", &OpenRd);
  take(dll_, "TAVROCloseWr", &CloseWr);
  take(dll_, "TAVROCloseRd", &CloseRd);
  take(dll_, "TAVROWrite", &Write);
  take(dll_, "TAVROWriteByte", &WriteByte);
  take(dll_, "TAVRORead", &Read);
  take(dll_, "TAVRODecodeTouch", &DecodeTouch);
  take(dll_, "TAVROColorFromRGB", &ColorFromRGB);
  take(dll_, "GetByteFromDword", &ByteFromDword);
  take(dll_, "GetByteFromWord", &ByteFromWord);
  take(dll_, "TAVROGetMaxDevices", &GetMaxDevices);
  take(dll_, "TAVROGetRegDevCount", &GetRegDevCount);
  take(dll_, "TAVRORegDevNoToId", &RegDevNoToId);
  take(dll_, "TAVROIdToRegDevNo", &IdToRegDevNo);
  take(dll_, "TAVRODevNoToId", &DevNoToId);
  take(dll_, "TAVRODevNoToRegDevNo", &DevNoToRegDevNo);
  take(dll_, "TAVROIdToDevNo", &IdToDevNo);
  take(dll_, "TAVRORegDevNoToDevNo", &RegDevNoToDevNo);
  take(dll_, "TAVROOpenByIdWr", &OpenByIdWr);
  take(dll_, "TAVROOpenByIdRd", &OpenByIdRd);
  take(dll_, "TAVROGetDeviceList", &GetDeviceList);
  take(dll_, "TAVROOpenModule", &OpenModule);
  take(dll_, "TAVROWriteModule", &WriteModule);
  take(dll_, "TAVROReadModule", &ReadModule);
  take(dll_, "TAVROCancelModule", &CancelModule);
  take(dll_, "TAVROCloseModule", &CloseModule);
  take(dll_, "TAVROModuleDevNo", &ModuleDevNo);
  take(dll_, "TAVROGetPath", &GetPath);
  take(dll_, "TAVROErrorKind", &ErrorKind);
  take(dll_, "TAVROGetErrorText", &GetErrorText);
  take(dll_, "TAVROGetVersion", &GetVersion);
  take(dll_, "TAVRODecodeTouches", &DecodeTouches);
  take(dll_, "TAVROCreateQueue", &CreateQueue);
  take(dll_, "TAVROStartRead", &StartRead);
  take(dll_, "TAVROStartWrite", &StartWrite);
  take(dll_, "TAVROGetCompletion", &GetCompletion);
  take(dll_, "TAVROCancelTransfer", &CancelTransfer);
  take(dll_, "TAVROPostCompletion", &PostCompletion);
  take(dll_, "TAVROCloseQueue", &CloseQueue);
  // Clearing CreateQueue alone marks the group as absent. The other queue pointers may still be
  // set, so callers must ask has_queues() and not test them one by one.
  if (!(CreateQueue && StartRead && StartWrite && GetCompletion && CancelTransfer && PostCompletion && CloseQueue))
    CreateQueue = nullptr;  // all of them or none: has_queues() tells
  const bool modules = OpenModule && WriteModule && ReadModule && CancelModule && CloseModule && ModuleDevNo &&
                       GetPath && ErrorKind && GetErrorText && GetVersion && DecodeTouches;
  if (!modules) {
    OpenModule = nullptr;  // all of them or none: has_modules() tells
  }
  const bool common = GetDeviceCount && OpenWr && OpenRd && CloseWr && CloseRd && Write && WriteByte && Read &&
                      DecodeTouch && ColorFromRGB && ByteFromDword && ByteFromWord;
  const bool registry = GetMaxDevices && GetRegDevCount && RegDevNoToId && IdToRegDevNo && DevNoToId &&
                        DevNoToRegDevNo && IdToDevNo && RegDevNoToDevNo && OpenByIdWr && OpenByIdRd && GetDeviceList;
  // A missing optional group does not fail the load, but a missing common export does, as does a
  // registry export in an edition that promises them. unload() then makes loaded() false while
  // error_ keeps the reason.
  if (!common || (edition.registry && !registry)) {
    error_ = file + " lacks exports";
    unload();
  }
}

Library::~Library() { unload(); }

// Each export pointer added to the class needs a line here, or it would still point into the DLL
// after FreeLibrary.
void Library::clear() {
  GetDeviceCount = nullptr;
  OpenWr = OpenRd = CloseWr = CloseRd = nullptr;
  Write = nullptr;
  WriteByte = nullptr;
  Read = nullptr;
  DecodeTouch = nullptr;
  ColorFromRGB = nullptr;
  ByteFromDword = nullptr;
  ByteFromWord = nullptr;
  GetMaxDevices = GetRegDevCount = nullptr;
  RegDevNoToId = DevNoToId = nullptr;
  IdToRegDevNo = DevNoToRegDevNo = IdToDevNo = RegDevNoToDevNo = nullptr;
  OpenByIdWr = OpenByIdRd = nullptr;
  GetDeviceList = nullptr;
  OpenModule = nullptr;
  WriteModule = nullptr;
  ReadModule = nullptr;
  CancelModule = CloseModule = nullptr;
  ModuleDevNo = nullptr;
  GetPath = nullptr;
  ErrorKind = nullptr;
  GetErrorText = nullptr;
  GetVersion = nullptr;
  DecodeTouches = nullptr;
  CreateQueue = nullptr;
  StartRead = nullptr;
  StartWrite = nullptr;
  GetCompletion = nullptr;
  CancelTransfer = nullptr;
  PostCompletion = nullptr;
  CloseQueue = nullptr;
}

// Can be called again: with dll_ already null it only clears the pointers. The destructor relies
// on this after an explicit unload().
void Library::unload() {
  if (dll_) FreeLibrary(dll_);
  dll_ = nullptr;
  clear();
}

std::vector<uint8_t> read_until(const Library& lib, uint32_t devNo, size_t want, uint32_t timeoutMs, uint32_t totalMs) {
  std::vector<uint8_t> got;
  const uint64_t end = now_ms() + totalMs;
  uint8_t buf[4096];
  // The deadline is checked only between reads, so the last read can run past totalMs by its own
  // timeout. Each read asks for a full buffer, so the result may exceed want: with want 10, reads
  // of 6 and 8 bytes return 14. A successful read of 0 bytes keeps the loop going.
  while (got.size() < want && now_ms() < end) {
    uint32_t n = 0;
    if (!lib.Read(devNo, buf, sizeof buf, &n, timeoutMs)) break;
    got.insert(got.end(), buf, buf + n);
  }
  return got;
}

// A position takes six bytes, each coordinate as its low 7 bits and then the rest. (300, 5) gives
// 81 2C 02 82 05 00, since 300 = 2 * 128 + 44. Coordinates from 0 to 16383 keep the data bytes
// below 0x80, distinct from the marks 0x81 to 0x83. A lift is the single byte 0x83 and ignores x.
std::vector<uint8_t> touch_bytes(const std::vector<std::pair<int, int>>& points) {
  std::vector<uint8_t> b;
  for (const auto& p : points) {
    if (p.second < 0) {
      b.push_back(0x83);
      continue;
    }
    const uint8_t group[] = {0x81, static_cast<uint8_t>(p.first & 0x7F),  static_cast<uint8_t>(p.first >> 7),
                             0x82, static_cast<uint8_t>(p.second & 0x7F), static_cast<uint8_t>(p.second >> 7)};
    b.insert(b.end(), group, group + sizeof group);
  }
  return b;
}

// --- Program -----------------------------------------------------------------

namespace {

// Allocated by start() for each pipe and deleted by its reader thread, which also closes the pipe.
// text and lock point into the Program.
struct Sink {
  HANDLE pipe;
  std::string* text;
  SRWLOCK* lock;
};

DWORD WINAPI drain(LPVOID arg) {
  auto* sink = static_cast<Sink*>(arg);
  char buf[4096];
  DWORD n;
  // ReadFile fails once every write handle of the pipe is closed, and that ends the thread. The
  // lock is held only for the append, not during the blocking read.
  while (ReadFile(sink->pipe, buf, sizeof buf, &n, nullptr) && n) {
    AcquireSRWLockExclusive(sink->lock);
    sink->text->append(buf, n);
    ReleaseSRWLockExclusive(sink->lock);
  }
  CloseHandle(sink->pipe);
  delete sink;
  return 0;
}

std::string without_cr(const std::string& s) {
  std::string r;
  for (char c : s)
    if (c != '\r') r += c;
  return r;
}

}  // namespace

Program::~Program() {
  // The reader threads use this object's strings and lock, so a program still running gets one
  // second and is then ended through finish().
  if (process_) finish(1000);
}

bool Program::start(const std::string& exe, const std::string& args, DWORD flags) {
  if (process_) return false;
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE read[2], write[2];
  for (int i = 0; i < 2; ++i) {
    if (!CreatePipe(&read[i], &write[i], &sa, 0)) return false;
    // Both ends are created inheritable, but the child needs only the write ends, so the read ends
    // are taken out of inheritance.
    SetHandleInformation(read[i], HANDLE_FLAG_INHERIT, 0);
  }
  STARTUPINFOA si;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = write[0];
  si.hStdError = write[1];
  PROCESS_INFORMATION pi;
  const bool started = modsim::start_process("\"" + exe + "\" " + args, true, &si, &pi, nullptr, flags);
  // The child has its own copies by now. If these stayed open, the readers would never see the end
  // of the pipe and finish() would use up its wait for each of them.
  CloseHandle(write[0]);
  CloseHandle(write[1]);
  if (!started) {
    CloseHandle(read[0]);
    CloseHandle(read[1]);
    return false;
  }
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  pid_ = pi.dwProcessId;
  texts_[0].clear();
  texts_[1].clear();
  for (int i = 0; i < 2; ++i)
    readers_[i] = CreateThread(nullptr, 0, drain, new Sink{read[i], &texts_[i], &lock_}, 0, nullptr);
  return true;
}

// Searches everything captured since start(), so text printed before the call counts too.
// Rebuilding the whole string each time also finds text split between two reads. The search comes
// before the time check, so a timeout of 0 still looks once.
bool Program::wait_for_output(const std::string& text, DWORD timeoutMs) {
  const uint64_t end = now_ms() + timeoutMs;
  for (;;) {
    AcquireSRWLockExclusive(&lock_);
    const bool there = without_cr(texts_[0]).find(text) != std::string::npos;
    ReleaseSRWLockExclusive(&lock_);
    if (there) return true;
    if (now_ms() >= end) return false;
    Sleep(10);
  }
}

bool Program::interrupt() {
  if (!process_) return false;
  // Ctrl-C goes to every process of a console: this one joins the
  // program's for the moment, ignoring the event itself. It gives up a
  // console of its own for good (the tests run without one).
  FreeConsole();
  // A process can have only one console, so attaching works only after the FreeConsole() above.
  if (!AttachConsole(pid_)) return false;
  SetConsoleCtrlHandler(nullptr, TRUE);
  const bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != FALSE;
  // The event is delivered asynchronously. The pause and the detach come before normal Ctrl-C
  // handling is restored, so that this process does not end itself.
  Sleep(100);
  FreeConsole();
  SetConsoleCtrlHandler(nullptr, FALSE);
  return sent;
}

int Program::finish(DWORD timeoutMs) {
  if (!process_) return -1;
  int status = -1;
  if (WaitForSingleObject(process_, timeoutMs) != WAIT_OBJECT_0) {
    TerminateProcess(process_, 255);
    // TerminateProcess returns before the process is gone, hence the second wait. status stays -1
    // on this path.
    WaitForSingleObject(process_, 5000);
  } else {
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    // Exit codes above 0x7FFFFFFF turn negative: 0xC0000005 becomes -1073741819.
    status = static_cast<int>(code);
  }
  CloseHandle(process_);
  process_ = nullptr;
  // The readers may still be appending the last output after the process ends, so they are joined
  // before texts_ is copied. The wait is bounded because another process that inherited a write
  // end can hold the pipe open.
  for (HANDLE& t : readers_) {
    if (t) WaitForSingleObject(t, 5000);
    if (t) CloseHandle(t);
    t = nullptr;
  }
  out_ = without_cr(texts_[0]);
  err_ = without_cr(texts_[1]);
  return status;
}

// --- Simulator ---------------------------------------------------------------

bool Simulator::start(const std::string& args) {
  // Counts starts across all Simulator objects of the process, so each gets its own pipe name,
  // such as "tavro-e2e-4242-1" and then "tavro-e2e-4242-2".
  static unsigned started = 0;
  if (running()) return true;
  control_ = "tavro-e2e-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++started);
  // Reset at each start, so keep_registrations() takes effect only when called after start().
  keep_ = false;
  modules_.clear();
  paths_.clear();
  const std::string exe = program_dir() + "\\modsim.exe";
  if (!modsim::launch(exe, control_, args, &sim_)) {
    error_ = "cannot start " + exe + " on control pipe " + control_ + ": " + sim_.error;
    return false;
  }
  return true;
}

bool Simulator::stop() {
  if (!running()) return true;
  bool good = ok("detach all");
  // ok() stands left of && so that unregistering is tried even when detaching failed.
  // modsim::stop() below is placed the same way, so the process is stopped in any case. If both
  // commands fail, the later error is kept.
  if (!keep_) good = ok("unregister all") && good;
  std::string last = good ? std::string() : error_;
  good = modsim::stop(&sim_) && good;
  if (!good && last.empty()) last = "modsim did not quit in time";
  error_ = last;
  modules_.clear();
  paths_.clear();
  return good;
}

// On failure *rest is left untouched and error_ holds the command and the answer, joined by " ->
// ".
bool Simulator::ok(const std::string& line, std::string* rest) {
  std::string r;
  if (sim_.client.ok(line, &r)) {
    if (rest) *rest = r;
    return true;
  }
  error_ = line + " -> " + sim_.client.last_answer();
  return false;
}

bool Simulator::add(unsigned first, unsigned count, const std::string& options) {
  std::string line = "register " + std::to_string(count) + " at=" + std::to_string(first);
  if (!options.empty()) line += " " + options;
  if (!ok(line)) return false;
  // Recorded only after the simulator accepted the command: add(0, 3) sends "register 3 at=0" and
  // appends 0, 1 and 2. module_of() searches just these.
  for (unsigned m = first; m < first + count; ++m) modules_.push_back(m);
  return true;
}

bool Simulator::attach(const std::string& sel) { return ok("attach " + sel); }
bool Simulator::detach(const std::string& sel) { return ok("detach " + sel); }

std::string Simulator::path(unsigned module) {
  // An empty entry means not asked yet, so a failed query is retried next time. path(5) on an
  // empty cache grows it to six entries and fills only the last.
  if (module < paths_.size() && !paths_[module].empty()) return paths_[module];
  std::string p;
  if (!ok("path " + std::to_string(module), &p)) return "";
  if (paths_.size() <= module) paths_.resize(module + 1);
  paths_[module] = p;
  return p;
}

int Simulator::module_of(const std::string& p) {
  for (unsigned m : modules_)
    if (path(m) == p) return static_cast<int>(m);
  return -1;
}

std::vector<uint8_t> Simulator::written(unsigned module) {
  std::vector<uint8_t> bytes;
  // Failure shows only in error_, which success does not clear, so an empty result alone does not
  // tell a failure from no data.
  if (!sim_.client.written(module, &bytes, true)) error_ = sim_.client.last_answer();
  return bytes;
}

bool Simulator::wait_pipe(unsigned module, const char* which, const char* state, DWORD timeoutMs) {
  return ok("wait " + std::to_string(module) + " " + which + " " + state + " " + std::to_string(timeoutMs));
}

}  // namespace e2e
