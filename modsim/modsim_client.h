// Client of the module simulator's control pipe, for Windows test programs.
//
//   modsim::Simulator sim;
//   if (!modsim::launch("modsim.exe", "tavrosim-test1", "", &sim)) ...
//   sim.client.register_modules(3);
//   sim.client.attach(0);
//   std::string path = sim.client.path(0);
//   ... the library under test opens path + "\PIPE01" ...
//   std::vector<uint8_t> got; sim.client.written(0, &got, true);
//   modsim::stop(&sim);
//
// Every call sends one command line and reads one answer line; the answer
// of the last call is kept in last_answer(). The command set is described
// in modsim/README.md.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace modsim {

const char* const kDefaultControl = "\\\\.\\pipe\\tavrosim-control";

// "name" -> "\\.\pipe\name"; a full pipe name is returned as it is.
std::string control_pipe_name(const std::string& name);

// The result of a sequence check of what the host wrote to PIPE01.
struct CheckResult {
  uint64_t received = 0;
  uint64_t mismatches = 0;
  bool anyMismatch = false;
  uint64_t firstMismatch = 0;  // offset of the first wrong byte
  unsigned expected = 0, got = 0;
  uint64_t foreign = 0;  // of a laned check: bytes not of its lane
};

class Client {
 public:
  Client() = default;
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects, waiting up to timeoutMs for the simulator to create its pipe.
  bool connect(const std::string& control = kDefaultControl, DWORD timeoutMs = 10000);
  void close();
  bool connected() const { return pipe_ != INVALID_HANDLE_VALUE; }

  // Sends one command, returns the answer line without its newline
  // ("err ..." when the pipe failed).
  std::string command(const std::string& line);
  // command(); true when the answer starts with "ok". *rest receives the
  // text after "ok ".
  bool ok(const std::string& line, std::string* rest = nullptr);
  const std::string& last_answer() const { return last_; }

  // Convenience wrappers: true on "ok".
  // Registers count modules numbered first.. (first < 0: after the highest
  // registered). pathLen > 0 pads the reference string so that the device
  // path has exactly pathLen characters.
  bool register_modules(unsigned count, int first = -1, size_t pathLen = 0);
  bool attach(unsigned module);
  bool detach(unsigned module);
  std::string path(unsigned module);  // "" on error
  bool send(unsigned module, const void* data, size_t length, DWORD delayMs = 0);
  // points: "x,y x,y up ..." as the touch command takes them.
  bool touch(unsigned module, const std::string& points, DWORD gapMs = 0);
  // Bytes the host wrote to PIPE01 since the last clear.
  bool written(unsigned module, std::vector<uint8_t>* bytes, bool clear = false);
  // which: "wr" (PIPE01, the host's write channel), "rd" (PIPE02), "both".
  bool stall(unsigned module, const char* which);
  bool unstall(unsigned module, const char* which);
  // state: "open", "listening" or "closed".
  bool wait_pipe(unsigned module, const char* which, const char* state, DWORD timeoutMs = 5000);
  // Sends bytes 0, 1, ... (i mod 251) in bursts; options as the stream
  // command takes them, e.g. "burst=1-64 gap=0-20 seed=7" (lane=L: the
  // sequence of lane L instead).
  bool stream(unsigned module, uint64_t bytes, const std::string& options = "");
  bool check_start(unsigned module);
  bool check(unsigned module, CheckResult* result);
  bool quit();

 private:
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  std::string buffered_;
  std::string last_;
};

// A simulator process started by a test.
struct Simulator {
  HANDLE process = nullptr;
  Client client;
  std::string error;  // why the last launch failed
};

// The device paths of every interface of the simulated modules' class that
// SetupAPI lists for `flags` (DIGCF_DEVICEINTERFACE with DIGCF_PROFILE and/or
// DIGCF_PRESENT), in the platform's order. A path whose detail query fails is
// kept as "", so the others keep their places.
std::vector<std::string> list_module_paths(DWORD flags);

// What makes a registered module present, for the simulator and for
// programs that serve a module's pipes themselves. Its device path is
// \\?\<device part>\<ref>; the interface's `Linked` value (1 present, 0 not)
// sits under `linkedKey` in HKLM (the registry spells \\?\ as ##?#), and an
// NT symbolic link `link` (\??\<device part>) to \Device\NamedPipe makes
// CreateFileA(path + "\PIPE01") reach the pipe \\.\pipe\<ref>\PIPE01.
struct PresenceNames {
  std::string link;
  std::string linkedKey;
  std::string ref;
};
// False for a path not of that form.
bool presence_names(const std::string& path, PresenceNames* names);
// Each returns "" or what failed.
std::string create_pipe_link(const std::string& link, HANDLE* handle);
std::string set_linked(const std::string& linkedKey, DWORD value);

// CreateProcessA of the command line `cmd`, tried again a few times when it
// fails at once, as a process start under a loaded Wine now and then does.
// On failure *error (if given) says how it failed. flags: CreateProcessA's
// creation flags (e.g. CREATE_NEW_CONSOLE).
bool start_process(const std::string& cmd, bool inherit, STARTUPINFOA* si, PROCESS_INFORMATION* pi,
                   std::string* error = nullptr, DWORD flags = 0);

// Starts "exe serve --control NAME --exit-with-client ARGS" and connects to
// it. The simulator ends by itself when this process (its only client) goes
// away without stopping it.
bool launch(const std::string& exe, const std::string& control, const std::string& args, Simulator* sim);
// Sends quit and waits for the process; terminates it after timeoutMs.
bool stop(Simulator* sim, DWORD timeoutMs = 10000);

}  // namespace modsim
