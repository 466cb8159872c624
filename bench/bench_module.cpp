#include "bench_module.h"

#include "modsim_client.h"

#include <cstdio>
#include <cstring>

namespace bench {
namespace {

const uint32_t kMaxChunk = 1u << 20;

std::string error_text(const char* what, unsigned long code) {
  char buf[96];
  snprintf(buf, sizeof buf, "%s failed (%lu)", what, code);
  return buf;
}

// Waits for an overlapped operation on h; false when it failed.
bool finish(HANDLE h, OVERLAPPED* ov, DWORD* n) { return GetOverlappedResult(h, ov, n, TRUE) != FALSE; }

}  // namespace

std::string BenchModule::attach(const std::string& path) {
  modsim::PresenceNames names;
  if (!modsim::presence_names(path, &names)) return "unexpected device path " + path;
  linked_key_ = names.linkedKey;
  const std::string linked = modsim::create_pipe_link(names.link, &link_);
  if (!linked.empty()) return linked;

  const std::string pipes = "\\\\.\\pipe\\" + names.ref;
  for (int k = 0; k < 2; ++k) {
    const bool sink = k == 0;
    const HANDLE h =
        sink ? CreateNamedPipeA((pipes + "\\PIPE01").c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, 0, 0, nullptr)
             : CreateNamedPipeA((pipes + "\\PIPE02").c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, 0, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD e = GetLastError();
      detach();
      return error_text("CreateNamedPipeA", e);
    }
    servers_[k] = new Server{this, h, sink};
  }
  const std::string present = modsim::set_linked(linked_key_, 1);
  if (!present.empty()) {
    detach();
    return present;
  }
  stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  handoff_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  reset_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  echo_.resize(kMaxChunk);
  for (int k = 0; k < 2; ++k) {
    threads_[k] = CreateThread(nullptr, 0, serve_main, servers_[k], 0, nullptr);
    if (!threads_[k]) {
      detach();
      return "CreateThread failed";
    }
  }
  return "";
}

DWORD WINAPI BenchModule::serve_main(LPVOID server) {
  Server& s = *static_cast<Server*>(server);
  s.owner->serve(s);
  return 0;
}

// One host connection after another on one pipe: connect, then read and
// drop or echo (PIPE01), or write chunk after chunk or the echoes (PIPE02),
// until the host closes its channel or detach() cancels.
void BenchModule::serve(Server& s) {
  OVERLAPPED ov;
  memset(&ov, 0, sizeof ov);
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<uint8_t> buf(kMaxChunk);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i % 251);
  while (WaitForSingleObject(stop_, 0) != WAIT_OBJECT_0) {
    DWORD n = 0;
    bool up = ConnectNamedPipe(s.pipe, &ov) || GetLastError() == ERROR_PIPE_CONNECTED;
    if (!up && GetLastError() == ERROR_IO_PENDING) {
      ++listening_;
      s.waiting = true;
      up = finish(s.pipe, &ov, &n);
      s.waiting = false;
      --listening_;
    }
    const uint32_t chunk = chunk_.load() < kMaxChunk ? chunk_.load() : kMaxChunk;
    if (!s.sink && chunk == 0) {
      serve_echo(s, &ov);
    } else {
      while (up) {
        const BOOL done = s.sink ? ReadFile(s.pipe, buf.data(), kMaxChunk, &n, &ov)
                                 : WriteFile(s.pipe, buf.data(), chunk, &n, &ov);
        if (!done) {
          if (GetLastError() != ERROR_IO_PENDING) break;
          ++s.posted;
          s.waiting = true;
          const bool ok = finish(s.pipe, &ov, &n);
          s.waiting = false;
          ++s.ended;
          if (!ok) break;
        }
        if (s.sink) {
          if (n == 0) break;
          received_ += n;
          if (chunk == 0) {
            // The host waits for this echo before it writes again.
            memcpy(echo_.data(), buf.data(), n);
            echo_length_ = n;
            SetEvent(handoff_);
          }
        }
      }
      if (s.sink && chunk == 0) SetEvent(reset_);
    }
    DisconnectNamedPipe(s.pipe);
  }
  CloseHandle(ov.hEvent);
}

// PIPE02 of the echo: writes each handoff until the sink says that the host's
// connection ended. A failed write does not end it by itself, so that no
// reset meant for this connection is left for the next one.
void BenchModule::serve_echo(Server& s, OVERLAPPED* ov) {
  const HANDLE events[3] = {handoff_, reset_, stop_};
  for (;;) {
    s.waiting = true;
    const DWORD w = WaitForMultipleObjects(3, events, FALSE, INFINITE);
    s.waiting = false;
    if (w != WAIT_OBJECT_0) return;
    DWORD n = 0;
    if (!WriteFile(s.pipe, echo_.data(), echo_length_, &n, ov) && GetLastError() == ERROR_IO_PENDING)
      finish(s.pipe, ov, &n);
  }
}

bool BenchModule::wait_listening(DWORD timeoutMs) {
  for (DWORD waited = 0; listening_.load() < 2; ++waited) {
    if (waited >= timeoutMs) return false;
    Sleep(1);
  }
  return true;
}

bool BenchModule::wait_ready(bool sink, uint64_t* seen, DWORD timeoutMs) {
  const Server& s = *servers_[sink ? 0 : 1];
  const DWORD start = GetTickCount();
  for (;;) {
    // Read in this order, an operation counted in `posted` and not in
    // `ended` was still waiting when `ended` was read.
    const uint64_t posted = s.posted.load();
    const uint64_t ended = s.ended.load();
    if (posted > ended && posted > *seen) {
      *seen = posted;
      return true;
    }
    if (GetTickCount() - start > timeoutMs) return false;
    SwitchToThread();
  }
}

bool BenchModule::idle() const {
  for (const Server* s : servers_)
    if (!s || !s->waiting.load()) return false;
  return true;
}

void BenchModule::detach() {
  if (stop_) SetEvent(stop_);
  // Cancelling ends whatever a thread waits for, and the stop event keeps it
  // from starting anew; a thread that was between the two when the stop
  // came is cancelled on the next turn.
  for (HANDLE& t : threads_) {
    if (!t) continue;
    int turns = 0;
    do {
      for (Server* s : servers_)
        if (s) CancelIoEx(s->pipe, nullptr);
    } while (WaitForSingleObject(t, 10) == WAIT_TIMEOUT && ++turns < 500);
    if (turns == 500) TerminateThread(t, 1);
    CloseHandle(t);
    t = nullptr;
  }
  if (!linked_key_.empty()) modsim::set_linked(linked_key_, 0);
  linked_key_.clear();
  for (Server*& s : servers_) {
    if (!s) continue;
    CloseHandle(s->pipe);
    delete s;
    s = nullptr;
  }
  for (HANDLE* h : {&link_, &stop_, &handoff_, &reset_}) {
    if (*h) CloseHandle(*h);
    *h = nullptr;
  }
  listening_ = 0;
}

}  // namespace bench
