// The control pipe server.
#include "modsim_server.h"

#include <stdio.h>
#include <string.h>

#include "modsim_commands.h"
#include "modsim_words.h"

namespace modsim {

namespace {

// Serves text commands over a named pipe. run() claims the pipe, executes the start-up commands
// and then accepts clients, handing each connected instance to a thread in serve_client(), which
// runs the lines it reads on the shared table. A quit passes between threads: the client's thread
// sets quitRequest_, run() detaches the modules and sets quitDone_, and the client's thread then
// answers and ends the process. The client count and the time of the last departure, both under
// clientLock_, let run() end a simulator left alone.
class ControlServer {
 public:
  ControlServer(ModuleTable& table, const ServeOptions& options)
      : table_(table), options_(options), name_(control_pipe_name(options.control)) {
    InitializeCriticalSection(&clientLock_);
    // Both events are manual-reset: a request stays set until run() next waits, and quitDone_
    // releases every thread waiting on it.
    quitRequest_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    quitDone_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  // Never destroyed while serving: serve() ends the process instead.
  ~ControlServer() {
    CloseHandle(quitRequest_);
    CloseHandle(quitDone_);
    DeleteCriticalSection(&clientLock_);
  }
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  int run();

 private:
  // What a client's thread is handed: its server and its pipe instance.
  struct Connection {
    ControlServer* server;
    HANDLE pipe;
  };
  static DWORD WINAPI client_main(LPVOID arg);
  void serve_client(HANDLE pipe);
  HANDLE new_instance(bool first) const;
  void log_line(const std::string& s) const;
  // Under exitWithClient: ends the process once no client has been there
  // for long enough.
  void exit_when_alone(ULONGLONG start, bool everConnected);
  void client_came();
  void client_gone();

  ModuleTable& table_;
  // Held by reference, like the table, so the caller's object must outlive the server.
  const ServeOptions& options_;
  const std::string name_;
  CRITICAL_SECTION clientLock_;  // guards the two below
  int clients_ = 0;
  ULONGLONG lastClientGone_ = 0;
  HANDLE quitRequest_ = nullptr;  // a client asked to quit
  HANDLE quitDone_ = nullptr;     // modules are detached: answer and exit
};

void ControlServer::log_line(const std::string& s) const {
  if (!options_.verbose) return;
  fprintf(stderr, "modsim: %s\n", s.c_str());
  fflush(stderr);
}

// Waits for the overlapped write to finish, so s and ov need to live only for the call. A short
// write counts as failure.
bool write_all(HANDLE pipe, const std::string& s, OVERLAPPED* ov) {
  ResetEvent(ov->hEvent);
  DWORD n = 0;
  if (!WriteFile(pipe, s.data(), static_cast<DWORD>(s.size()), nullptr, ov) && GetLastError() != ERROR_IO_PENDING)
    return false;
  return GetOverlappedResult(pipe, ov, &n, TRUE) && n == s.size();
}

DWORD WINAPI ControlServer::client_main(LPVOID arg) {
  Connection* c = static_cast<Connection*>(arg);
  ControlServer* server = c->server;
  HANDLE pipe = c->pipe;
  // The connection was allocated by run() and belongs to this thread, which copies both fields
  // before freeing it.
  delete c;
  server->serve_client(pipe);
  return 0;
}

void ControlServer::serve_client(HANDLE pipe) {
  OVERLAPPED ov;
  memset(&ov, 0, sizeof ov);
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // A byte pipe keeps no message boundaries, so an unfinished line waits here for the next read:
  // "ab\ncd" followed by "e\n" yields the lines "ab" and "cde".
  std::string pending;
  char buf[4096];
  bool quit = false, broken = false;
  while (!quit) {
    ResetEvent(ov.hEvent);
    DWORD n = 0;
    if (!ReadFile(pipe, buf, sizeof buf, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING) break;
    if (!GetOverlappedResult(pipe, &ov, &n, TRUE)) break;
    pending.append(buf, n);
    size_t nl;
    // One read may bring several lines; they are answered in order, and those after a quit are
    // dropped.
    while (!quit && (nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      std::string answer;
      if (split(line) == std::vector<std::string>{"quit"}) {
        // The serving thread detaches the modules; this one answers once
        // they are gone, so that the client's "ok bye" means they are.
        SetEvent(quitRequest_);
        WaitForSingleObject(quitDone_, INFINITE);
        answer = "ok bye";
        quit = true;
      } else {
        answer = answer_line(execute(table_, line));
      }
      if (!write_all(pipe, answer + "\n", &ov)) {
        broken = true;
        break;
      }
    }
    if (broken) break;
  }
  // Blocks until the client has read the answer; ending the process earlier could discard an
  // unread "ok bye".
  if (quit && !broken) FlushFileBuffers(pipe);
  CloseHandle(ov.hEvent);
  CloseHandle(pipe);
  client_gone();
  if (quit) ExitProcess(0);
}

HANDLE ControlServer::new_instance(bool first) const {
  // With the first-instance flag, creation fails if the name already has an instance, which is how
  // a second simulator is turned away. Later instances must omit it, since they join an existing
  // name.
  return CreateNamedPipeA(
      name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
}

void ControlServer::client_came() {
  EnterCriticalSection(&clientLock_);
  ++clients_;
  LeaveCriticalSection(&clientLock_);
}

void ControlServer::client_gone() {
  EnterCriticalSection(&clientLock_);
  --clients_;
  lastClientGone_ = GetTickCount64();
  LeaveCriticalSection(&clientLock_);
}

void ControlServer::exit_when_alone(ULONGLONG start, bool everConnected) {
  EnterCriticalSection(&clientLock_);
  // Only run()'s thread raises the count, and it is also the one calling here, so a zero read
  // under the lock cannot grow before the exit below.
  const bool none = clients_ == 0;
  const ULONGLONG since = everConnected ? lastClientGone_ : start;
  LeaveCriticalSection(&clientLock_);
  // Before the first client the larger limit applies: with the defaults 30000 ms from start.
  // Afterwards it is graceMs, so a last client gone at tick 100000 allows the exit from tick
  // 102000.
  const DWORD limit = everConnected
                          ? options_.graceMs
                          : (options_.firstClientMs > options_.graceMs ? options_.firstClientMs : options_.graceMs);
  if (none && GetTickCount64() - since >= limit) {
    log_line(everConnected ? "control client gone, exiting" : "no control client came, exiting");
    table_.detach_all();
    ExitProcess(5);
  }
}

int ControlServer::run() {
  // Claimed before the start-up commands, so that a simulator finding the name taken returns
  // without having run them.
  HANDLE inst = new_instance(true);
  if (inst == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "modsim: cannot create control pipe %s (error %lu; another modsim serving it?)\n", name_.c_str(),
            GetLastError());
    return 3;
  }
  for (const std::string& c : options_.startup) {
    const std::string a = answer_line(execute(table_, c));
    log_line(c + " -> " + a);
    if (a.compare(0, 2, "ok") != 0) return 4;
  }
  log_line("serving " + name_);

  OVERLAPPED ov;
  memset(&ov, 0, sizeof ov);
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const ULONGLONG start = GetTickCount64();
  bool everConnected = false;
  for (;;) {
    ResetEvent(ov.hEvent);
    bool connected = ConnectNamedPipe(inst, &ov) != 0;
    const DWORD e = connected ? 0 : GetLastError();
    // The client opened the instance before ConnectNamedPipe was called. The event is not
    // signalled in this case, so waiting for it would miss the client.
    if (e == ERROR_PIPE_CONNECTED) {
      connected = true;
    } else if (!connected && e != ERROR_IO_PENDING) {
      // Resets the instance for another attempt, for example when a client opened and closed it
      // already; the pause keeps repeated failures from spinning.
      DisconnectNamedPipe(inst);
      Sleep(10);
      continue;
    }
    while (!connected) {
      HANDLE h[2] = {ov.hEvent, quitRequest_};
      // If both are signalled, the connection wins by its lower index and the quit is seen at a
      // later wait. The 200 ms timeout gives exit_when_alone() its turn.
      const DWORD w = WaitForMultipleObjects(2, h, FALSE, 200);
      if (w == WAIT_OBJECT_0) {
        DWORD n;
        connected = GetOverlappedResult(inst, &ov, &n, FALSE) || GetLastError() == ERROR_PIPE_CONNECTED;
        if (!connected) {
          DisconnectNamedPipe(inst);
          break;
        }
      } else if (w == WAIT_OBJECT_0 + 1) {
        log_line("quit");
        table_.detach_all();
        SetEvent(quitDone_);
        // The asking client answers, flushes and ends the process; should
        // it hang, end anyway.
        Sleep(5000);
        ExitProcess(0);
      } else if (options_.exitWithClient) {
        exit_when_alone(start, everConnected);
      }
    }
    if (!connected) continue;
    // Counted before the thread exists, so its client_gone() cannot run first and take the count
    // below zero.
    client_came();
    everConnected = true;
    Connection* c = new Connection{this, inst};
    // The flag makes 256 KB the reserved stack size instead of the initially committed one.
    HANDLE th = CreateThread(nullptr, 256 * 1024, client_main, c, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (th) {
      CloseHandle(th);
    } else {
      delete c;
      CloseHandle(inst);
      EnterCriticalSection(&clientLock_);
      --clients_;
      LeaveCriticalSection(&clientLock_);
    }
    inst = INVALID_HANDLE_VALUE;
    // Accepting needs a valid instance, so creation is retried until it succeeds.
    while (inst == INVALID_HANDLE_VALUE) {
      inst = new_instance(false);
      if (inst == INVALID_HANDLE_VALUE) Sleep(50);
    }
  }
}

}  // namespace

int serve(ModuleTable& table, const ServeOptions& options) {
  ControlServer server(table, options);
  return server.run();
}

}  // namespace modsim
