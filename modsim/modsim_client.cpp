// Client of the module simulator's control pipe.
#include "modsim_client.h"

#include <setupapi.h>

#include <cstdio>
#include <cstdlib>

#include "tavro_dll.h"

namespace modsim {

// Talks to a simulator process over a named pipe. A command is one line written and one line read
// back; the wrappers build the text and pass it through ok() to command(), which owns the pipe
// handle, the bytes read ahead and the last answer, all without a lock. launch() starts the
// process and retries connect() until the pipe answers, and stop() sends quit and falls back to
// termination. The remaining functions list device paths through SetupAPI and build the symbolic
// link and registry value that make a device path present.
std::string control_pipe_name(const std::string& name) {
  if (name.compare(0, 2, "\\\\") == 0) return name;
  return "\\\\.\\pipe\\" + name;
}

bool Client::connect(const std::string& control, DWORD timeoutMs) {
  // Dropping the old connection also empties buffered_, so an answer left from it cannot be taken
  // for the answer to a new command.
  close();
  std::string name = control_pipe_name(control);
  ULONGLONG end = GetTickCount64() + timeoutMs;
  for (;;) {
    // Opened without FILE_FLAG_OVERLAPPED, so later reads and writes block. The open comes before
    // the deadline test, so a timeout of 0 still gets one attempt.
    pipe_ = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe_ != INVALID_HANDLE_VALUE) return true;
    DWORD err = GetLastError();
    ULONGLONG now = GetTickCount64();
    if (now >= end) return false;
    // Busy means the pipe exists but has no free instance, which WaitNamedPipeA can wait for; for
    // a pipe not yet created it would return at once, hence the sleep. Its result is ignored
    // because the next CreateFileA decides. Here end - now is at least 1, and so is not the 0 that
    // asks for the pipe's default wait.
    if (err == ERROR_PIPE_BUSY)
      WaitNamedPipeA(name.c_str(), static_cast<DWORD>(end - now));
    else
      Sleep(20);
  }
}

void Client::close() {
  if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
  pipe_ = INVALID_HANDLE_VALUE;
  buffered_.clear();
}

std::string Client::command(const std::string& line) {
  if (pipe_ == INVALID_HANDLE_VALUE) return last_ = "err not connected";
  std::string out = line + "\n";
  DWORD n = 0;
  // A short write counts as a failure: with half a line in the pipe, later commands and answers
  // would no longer match, so the connection is given up.
  if (!WriteFile(pipe_, out.data(), static_cast<DWORD>(out.size()), &n, nullptr) || n != out.size()) {
    close();
    return last_ = "err control pipe write failed";
  }
  // One read may bring part of an answer or more than one line. Bytes are collected until a
  // newline shows up, so an answer may be longer than buf, and whatever follows the newline stays
  // for the next call.
  for (;;) {
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      last_ = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return last_;
    }
    char buf[4096];
    // This read has no timeout: a command that the simulator takes long to answer holds the caller
    // for as long.
    if (!ReadFile(pipe_, buf, sizeof buf, &n, nullptr) || n == 0) {
      close();
      return last_ = "err control pipe closed";
    }
    buffered_.append(buf, n);
  }
}

bool Client::ok(const std::string& line, std::string* rest) {
  std::string a = command(line);
  // The word must end after "ok", so "okay" does not pass. a[2] is read only when the text starts
  // with "ok" and is longer than two characters.
  bool good = a.compare(0, 2, "ok") == 0 && (a.size() == 2 || a[2] == ' ');
  // *rest is filled on an "err" answer too, so callers have to look at the result before using it.
  if (rest) *rest = a.size() > 3 ? a.substr(3) : std::string();
  return good;
}

bool Client::register_modules(unsigned count, int first, size_t pathLen) {
  std::string c = "register " + std::to_string(count);
  if (first >= 0) c += " at=" + std::to_string(first);
  if (pathLen) c += " pathlen=" + std::to_string(pathLen);
  return ok(c);
}

bool Client::attach(unsigned module) { return ok("attach " + std::to_string(module)); }
bool Client::detach(unsigned module) { return ok("detach " + std::to_string(module)); }

std::string Client::path(unsigned module) {
  std::string rest;
  return ok("path " + std::to_string(module), &rest) ? rest : std::string();
}

// The bytes go out as one word of hex digits, high half first: 0xA7 becomes "a7". With length 0
// there is no hex word, which the send command refuses, so the result is false.
bool Client::send(unsigned module, const void* data, size_t length, DWORD delayMs) {
  static const char hex[] = "0123456789abcdef";
  std::string c = "send " + std::to_string(module);
  if (delayMs) c += " delay=" + std::to_string(delayMs);
  c += ' ';
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; ++i) {
    c += hex[p[i] >> 4];
    c += hex[p[i] & 15];
  }
  return ok(c);
}

bool Client::touch(unsigned module, const std::string& points, DWORD gapMs) {
  std::string c = "touch " + std::to_string(module);
  if (gapMs) c += " gap=" + std::to_string(gapMs);
  return ok(c + " " + points);
}

bool Client::written(unsigned module, std::vector<uint8_t>* bytes, bool clear) {
  std::string rest;
  // On failure *bytes keeps its old contents; it is emptied only once an answer has come.
  if (!ok("written " + std::to_string(module) + (clear ? " clear" : ""), &rest)) return false;
  bytes->clear();
  // The answer is a count, then the hex digits if there are any. "0" has no space and means
  // nothing was recorded. For "2 8103" the space is at 1, so the pairs are read at 2 and 4.
  size_t sp = rest.find(' ');
  if (sp == std::string::npos) return true;
  for (size_t i = sp + 1; i + 1 < rest.size(); i += 2)
    bytes->push_back(static_cast<uint8_t>(strtoul(rest.substr(i, 2).c_str(), nullptr, 16)));
  return true;
}

bool Client::stall(unsigned module, const char* which) { return ok("stall " + std::to_string(module) + " " + which); }
bool Client::unstall(unsigned module, const char* which) {
  return ok("unstall " + std::to_string(module) + " " + which);
}

// The waiting is done by the simulator, which holds its answer back until the state is reached or
// timeoutMs has passed.
bool Client::wait_pipe(unsigned module, const char* which, const char* state, DWORD timeoutMs) {
  return ok("wait " + std::to_string(module) + " " + which + " " + state + " " + std::to_string(timeoutMs));
}

bool Client::stream(unsigned module, uint64_t bytes, const std::string& options) {
  return ok("stream " + std::to_string(module) + " " + std::to_string(bytes) + (options.empty() ? "" : " ") + options);
}

bool Client::check_start(unsigned module) { return ok("check " + std::to_string(module) + " start"); }

// Sent without "stop", so this reads the counters so far and the check keeps running.
bool Client::check(unsigned module, CheckResult* r) {
  std::string rest;
  if (!ok("check " + std::to_string(module), &rest)) return false;
  *r = CheckResult();
  // received=N mismatches=M first=OFF|none [expected=XX got=YY] [lane=L foreign=F]
  size_t pos = 0;
  // Items are split at spaces and recognised by key, so their order does not matter and unknown
  // ones such as lane= are skipped. After the last item pos lies beyond the end, which ends the
  // loop.
  while (pos < rest.size()) {
    size_t sp = rest.find(' ', pos);
    if (sp == std::string::npos) sp = rest.size();
    std::string item = rest.substr(pos, sp - pos);
    pos = sp + 1;
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    if (key == "received")
      r->received = strtoull(value.c_str(), nullptr, 10);
    else if (key == "mismatches")
      r->mismatches = strtoull(value.c_str(), nullptr, 10);
    else if (key == "first" && value != "none") {
      // The flag tells a mismatch at offset 0 from no mismatch, since firstMismatch is 0 in both
      // cases.
      r->anyMismatch = true;
      r->firstMismatch = strtoull(value.c_str(), nullptr, 10);
    } else if (key == "expected")
      r->expected = static_cast<unsigned>(strtoul(value.c_str(), nullptr, 16));
    else if (key == "got")
      r->got = static_cast<unsigned>(strtoul(value.c_str(), nullptr, 16));
    else if (key == "foreign")
      r->foreign = strtoull(value.c_str(), nullptr, 10);
  }
  return true;
}

bool Client::quit() {
  bool good = ok("quit");
  close();
  return good;
}

std::vector<std::string> list_module_paths(DWORD flags) {
  static const GUID kModuleClass = TAVRO_INTERFACE_CLASS_INIT;
  std::vector<std::string> paths;
  HDEVINFO set = SetupDiGetClassDevsA(&kModuleClass, nullptr, nullptr, flags);
  if (set == INVALID_HANDLE_VALUE) return paths;
  SP_DEVICE_INTERFACE_DATA data;
  // SetupAPI rejects the structure unless cbSize is set before the call.
  data.cbSize = sizeof data;
  for (DWORD m = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &kModuleClass, m, &data); ++m) {
    DWORD need = 0;
    // Called with no buffer just to learn the size; it is expected to fail and leave the size in
    // need.
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &need, nullptr);
    // The extra structure size keeps the buffer large enough for the cbSize write below even if
    // need stayed 0.
    std::vector<char> buf(need + sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A));
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buf.data());
    // This is the size of the fixed structure, not of the whole buffer; SetupAPI checks it.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, static_cast<DWORD>(buf.size()), nullptr, nullptr))
      paths.push_back(detail->DevicePath);
    else
      paths.push_back("");
  }
  SetupDiDestroyDeviceInfoList(set);
  return paths;
}

namespace {

// ntdll's NtCreateSymbolicLinkObject and the records it takes.
struct NtUnicodeString {
  // Both lengths count bytes, not characters, and Length leaves out a terminating null.
  USHORT Length;
  USHORT MaximumLength;
  PWSTR Buffer;
};
struct NtObjectAttributes {
  ULONG Length;
  HANDLE RootDirectory;
  NtUnicodeString* ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
typedef LONG(NTAPI* NtCreateSymbolicLinkObjectFn)(PHANDLE, ACCESS_MASK, NtObjectAttributes*, NtUnicodeString*);
const ULONG kObjCaseInsensitive = 0x40;
const ACCESS_MASK kSymbolicLinkAllAccess = STANDARD_RIGHTS_REQUIRED | 0x1;

std::wstring widen(const std::string& s) {
  std::wstring w;
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended: 0xE9 becomes
  // 0x00E9, not 0xFFE9.
  for (char c : s) w += static_cast<wchar_t>(static_cast<unsigned char>(c));
  return w;
}

std::string failed(const char* what, unsigned long code) {
  return std::string(what) + " failed, error " + std::to_string(code);
}

}  // namespace

bool presence_names(const std::string& path, PresenceNames* names) {
  static const char kClassKey[] =
      "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\" TAVRO_INTERFACE_CLASS_STRING "\\";
  // The search starts behind the four characters of the prefix, whose own backslashes would match
  // otherwise.
  const size_t cut = path.find('\\', 4);
  if (path.compare(0, 4, "\\\\?\\") != 0 || cut == std::string::npos) return false;
  const std::string dev = path.substr(4, cut - 4);
  names->ref = path.substr(cut + 1);
  names->link = "\\??\\" + dev;
  names->linkedKey = std::string(kClassKey) + "##?#" + dev + "\\#" + names->ref + "\\Control";
  return true;
}

// The link is not made permanent, so it disappears when its last handle is closed: the caller must
// keep *handle open for as long as the path should work.
std::string create_pipe_link(const std::string& link, HANDLE* handle) {
  static const NtCreateSymbolicLinkObjectFn create = reinterpret_cast<NtCreateSymbolicLinkObjectFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtCreateSymbolicLinkObject")));
  if (!create) return "NtCreateSymbolicLinkObject not found";
  // These strings own the characters that uname and utarget point to, so they must outlive the
  // create call.
  std::wstring wname = widen(link), wtarget = L"\\Device\\NamedPipe";
  NtUnicodeString uname = {static_cast<USHORT>(wname.size() * 2), static_cast<USHORT>(wname.size() * 2), &wname[0]};
  NtUnicodeString utarget = {static_cast<USHORT>(wtarget.size() * 2), static_cast<USHORT>(wtarget.size() * 2),
                             &wtarget[0]};
  NtObjectAttributes oa = {sizeof(oa), nullptr, &uname, kObjCaseInsensitive, nullptr, nullptr};
  const LONG status = create(handle, kSymbolicLinkAllAccess, &oa, &utarget);
  // Negative NTSTATUS values are errors; *handle is then null, so the caller has nothing to close.
  if (status < 0) {
    *handle = nullptr;
    char buf[64];
    snprintf(buf, sizeof buf, "symbolic link failed, status 0x%08lx", static_cast<unsigned long>(status));
    return buf;
  }
  return "";
}

// The key path runs past 260 characters with long reference strings, more
// than the 8-bit registry functions convert: use the wide ones.
std::string set_linked(const std::string& linkedKey, DWORD value) {
  HKEY key;
  const std::wstring name = widen(linkedKey);
  // Creates the key if it is missing and opens it otherwise. Registry functions return their error
  // code, so r is reported rather than GetLastError().
  LONG r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (r != ERROR_SUCCESS) return failed("RegCreateKeyExW", static_cast<unsigned long>(r));
  r = RegSetValueExW(key, L"Linked", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
  if (r != ERROR_SUCCESS) return failed("RegSetValueExW", static_cast<unsigned long>(r));
  return "";
}

bool start_process(const std::string& cmd, bool inherit, STARTUPINFOA* si, PROCESS_INFORMATION* pi, std::string* error,
                   DWORD flags) {
  const int kStarts = 5;
  for (int attempt = 1;; ++attempt) {
    std::vector<char> line(cmd.begin(), cmd.end());  // CreateProcessA may write to it
    line.push_back(0);
    if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, inherit, flags, nullptr, nullptr, si, pi)) return true;
    DWORD err = GetLastError();
    // Tested before the sleep, so five failures cost four pauses, 800 ms in all. On success the
    // caller owns both handles in *pi.
    if (attempt == kStarts) {
      if (error)
        *error = "CreateProcessA failed " + std::to_string(kStarts) + " times, last error " + std::to_string(err);
      return false;
    }
    Sleep(200);
  }
}

// While waiting for the control pipe, a simulator that has already ended
// ends the wait.
bool launch(const std::string& exe, const std::string& control, const std::string& args, Simulator* sim) {
  // Only exe is quoted. A space in control would split it into two arguments, while args may hold
  // several on purpose.
  std::string cmd = "\"" + exe + "\" serve --control " + control + " --exit-with-client";
  if (!args.empty()) cmd += " " + args;
  STARTUPINFOA si;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  sim->error.clear();
  if (!start_process(cmd, false, &si, &pi, &sim->error)) return false;
  CloseHandle(pi.hThread);
  sim->process = pi.hProcess;
  const ULONGLONG end = GetTickCount64() + 20000;
  for (;;) {
    // Short connection attempts alternate with the exit check, so a simulator that dies early is
    // noticed after about 250 ms instead of 20 s.
    if (sim->client.connect(control, 250)) return true;
    DWORD code = 0;
    // STILL_ACTIVE is an ordinary number, 259; a process that ended with that status looks alive
    // here and is caught by the 20 s limit.
    if (GetExitCodeProcess(sim->process, &code) && code != STILL_ACTIVE) {
      sim->error = "the simulator ended with status " + std::to_string(code) + " before it answered";
      break;
    }
    if (GetTickCount64() >= end) {
      sim->error = "no answer on the control pipe within 20 s";
      break;
    }
  }
  // Both ways out of the loop come here. For a process that has already ended the call has no
  // effect, and the null handle makes a later stop() return false at once.
  TerminateProcess(sim->process, 1);
  CloseHandle(sim->process);
  sim->process = nullptr;
  return false;
}

bool stop(Simulator* sim, DWORD timeoutMs) {
  if (!sim->process) return false;
  // Without a connection no quit is sent and the result is false, even if the process then ends by
  // itself. timeoutMs covers the wait below, not the wait for quit's answer.
  bool good = sim->client.connected() && sim->client.quit();
  if (WaitForSingleObject(sim->process, timeoutMs) != WAIT_OBJECT_0) {
    TerminateProcess(sim->process, 1);
    // TerminateProcess returns before the process is gone, so this gives it up to 2 s to
    // disappear.
    WaitForSingleObject(sim->process, 2000);
    good = false;
  }
  CloseHandle(sim->process);
  sim->process = nullptr;
  return good;
}

}  // namespace modsim
