#include "bench_module.h"

#include "modsim_client.h"

#include <cstdio>
#include <cstring>

namespace bench {
namespace {

const uint32_t kMaxChunk = 1u << 20;
const DWORD kEchoTimeoutMs = 5000;

std::string error_text(const char* what, unsigned long code) {
  char buf[96];
  snprintf(buf, sizeof buf, "%s failed (%lu)", what, code);
  return buf;
}

}  // namespace

std::string BenchModules::attach(const std::vector<std::string>& paths) {
  source_.resize(kMaxChunk);
  for (size_t i = 0; i < source_.size(); ++i) source_[i] = static_cast<uint8_t>(i % 251);
  for (const std::string& path : paths) {
    modules_.push_back(std::make_unique<Module>());
    Module& m = *modules_.back();
    modsim::PresenceNames names;
    if (!modsim::presence_names(path, &names)) return "unexpected device path " + path;
    const std::string linked = modsim::create_pipe_link(names.link, &m.link);
    if (!linked.empty()) return linked;
    const std::string pipes = "\\\\.\\pipe\\" + names.ref;
    for (int k = 0; k < 2; ++k) {
      Pipe& p = m.pipes[k];
      p.handle = CreateNamedPipeA((pipes + (k ? "\\PIPE02" : "\\PIPE01")).c_str(),
                                  (k ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, 0, 0, nullptr);
      if (p.handle == INVALID_HANDLE_VALUE) return error_text("CreateNamedPipeA", GetLastError());
      p.ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      if (!p.ov.hEvent) return error_text("CreateEventA", GetLastError());
      if (k == 0) p.data.resize(kMaxChunk);
    }
    const std::string present = modsim::set_linked(names.linkedKey, 1);
    if (!present.empty()) return present;
    m.linked_key = names.linkedKey;
  }
  stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  thread_ = CreateThread(nullptr, 0, serve_main, this, 0, nullptr);
  return thread_ ? "" : "CreateThread failed";
}

DWORD WINAPI BenchModules::serve_main(LPVOID self) {
  static_cast<BenchModules*>(self)->serve();
  return 0;
}

// Waits for whichever pending operation ends, handles it and posts the next,
// until detach() stops it.
void BenchModules::serve() {
  for (auto& m : modules_)
    for (Pipe& p : m->pipes) connect(*m, p);
  std::vector<HANDLE> events;
  std::vector<std::pair<Module*, Pipe*>> which;
  for (;;) {
    events.assign(1, stop_);
    which.assign(1, {nullptr, nullptr});
    for (auto& m : modules_)
      for (Pipe& p : m->pipes)
        if (p.op != Op::kNone) {
          events.push_back(p.ov.hEvent);
          which.push_back({m.get(), &p});
        }
    waiting_ = true;
    const DWORD w = WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, INFINITE);
    waiting_ = false;
    if (w == WAIT_OBJECT_0 || w >= WAIT_OBJECT_0 + events.size()) return;
    Module& m = *which[w - WAIT_OBJECT_0].first;
    Pipe& p = *which[w - WAIT_OBJECT_0].second;
    DWORD n = 0;
    const bool ok = GetOverlappedResult(p.handle, &p.ov, &n, FALSE) != FALSE;
    const Op op = p.op;
    p.op = Op::kNone;
    if (op == Op::kConnect) {
      p.listening = false;
      if (ok)
        on_connect(m, p);
      else
        connect(m, p);
    } else if (!ok || (&p == &m.pipes[0] && !take(m, n))) {
      drop(m, p);
    } else {
      start(m, p);
    }
  }
}

// Ends the pipe's connection, if any, and listens for the next.
void BenchModules::connect(Module& m, Pipe& p) {
  DisconnectNamedPipe(p.handle);
  p.connected = false;
  ResetEvent(p.ov.hEvent);
  if (ConnectNamedPipe(p.handle, &p.ov) || GetLastError() == ERROR_PIPE_CONNECTED) {
    on_connect(m, p);  // a host came before the listening began
    return;
  }
  if (GetLastError() != ERROR_IO_PENDING) return;  // the pipe is gone: detach() is under way
  p.op = Op::kConnect;
  p.listening = true;
}

// A host has connected: the connection takes the module's chunk of now.
void BenchModules::on_connect(Module& m, Pipe& p) {
  p.chunk = m.chunk.load() < kMaxChunk ? m.chunk.load() : kMaxChunk;
  p.connected = true;
  start(m, p);
}

// Posts the next transfer on a connected pipe: a read of PIPE01, a write of
// PIPE02 (none on an echo's PIPE02, which writes when PIPE01 brings bytes).
void BenchModules::start(Module& m, Pipe& p) {
  const bool sink = &p == &m.pipes[0];
  if (!sink && p.chunk == 0) return;
  for (;;) {
    DWORD n = 0;
    const BOOL done = sink ? ReadFile(p.handle, p.data.data(), kMaxChunk, &n, &p.ov)
                           : WriteFile(p.handle, source_.data(), p.chunk, &n, &p.ov);
    if (!done) break;
    // Done at once: bytes that were there already, or a write the pipe took.
    if (sink && !take(m, n)) {
      drop(m, p);
      return;
    }
  }
  if (GetLastError() != ERROR_IO_PENDING) {
    drop(m, p);
    return;
  }
  p.op = Op::kTransfer;
  ++p.posted;
}

// Counts what a read of PIPE01 brought and, for an echo, sends it back
// before anything else: the host reads it before its next transfer. False
// when the host closed its channel.
bool BenchModules::take(Module& m, DWORD n) {
  if (n == 0) return false;
  m.received += n;
  Pipe& out = m.pipes[1];
  if (!out.connected || out.chunk != 0 || out.op != Op::kNone) return true;
  DWORD put = 0;
  if (!WriteFile(out.handle, m.pipes[0].data.data(), n, &put, &out.ov) && GetLastError() == ERROR_IO_PENDING &&
      WaitForSingleObject(out.ov.hEvent, kEchoTimeoutMs) != WAIT_OBJECT_0) {
    CancelIo(out.handle);
    GetOverlappedResult(out.handle, &out.ov, &put, TRUE);
  }
  return true;
}

// After a failed transfer (the host closed its channel): listens again. An
// echo's PIPE02 goes with its PIPE01, since it has no operation of its own
// to fail.
void BenchModules::drop(Module& m, Pipe& p) {
  connect(m, p);
  Pipe& out = m.pipes[1];
  if (&p == &m.pipes[0] && out.connected && out.chunk == 0 && out.op == Op::kNone) connect(m, out);
}

bool BenchModules::wait_pipes(size_t m, bool up, DWORD timeoutMs) const {
  const Pipe* pipes = modules_[m]->pipes;
  const auto both = [&] {
    return up ? pipes[0].connected.load() && pipes[1].connected.load()
              : pipes[0].listening.load() && pipes[1].listening.load();
  };
  for (DWORD waited = 0; !both(); ++waited) {
    if (waited >= timeoutMs) return false;
    Sleep(1);
  }
  return true;
}

bool BenchModules::wait_listening(size_t m, DWORD timeoutMs) const { return wait_pipes(m, false, timeoutMs); }

bool BenchModules::wait_connected(size_t m, DWORD timeoutMs) const { return wait_pipes(m, true, timeoutMs); }

bool BenchModules::wait_posted(const Pipe& p, uint64_t after, DWORD timeoutMs) const {
  const DWORD start = GetTickCount();
  while (p.posted.load() <= after || !waiting_.load()) {
    if (GetTickCount() - start > timeoutMs) return false;
    SwitchToThread();
  }
  return true;
}

bool BenchModules::wait_ready(size_t m, bool sink, uint64_t* seen, DWORD timeoutMs) const {
  const Pipe& p = modules_[m]->pipes[sink ? 0 : 1];
  if (!wait_posted(p, *seen, timeoutMs)) return false;
  *seen = p.posted.load();
  return true;
}

bool BenchModules::wait_handled(size_t m, bool sink, const uint64_t* seen, DWORD timeoutMs) const {
  return wait_posted(modules_[m]->pipes[sink ? 0 : 1], *seen, timeoutMs);
}

void BenchModules::detach() {
  if (thread_) {
    SetEvent(stop_);
    if (WaitForSingleObject(thread_, 10000) != WAIT_OBJECT_0) TerminateThread(thread_, 1);
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  for (auto& m : modules_) {
    if (!m->linked_key.empty()) modsim::set_linked(m->linked_key, 0);
    for (Pipe& p : m->pipes) {
      if (p.handle != INVALID_HANDLE_VALUE) {
        // The thread has ended; what it left pending ends before the
        // record and the buffer go.
        if (p.op != Op::kNone) {
          DWORD n = 0;
          CancelIoEx(p.handle, &p.ov);
          GetOverlappedResult(p.handle, &p.ov, &n, TRUE);
        }
        CloseHandle(p.handle);
      }
      if (p.ov.hEvent) CloseHandle(p.ov.hEvent);
    }
    if (m->link) CloseHandle(m->link);
  }
  modules_.clear();
  if (stop_) CloseHandle(stop_);
  stop_ = nullptr;
}

}  // namespace bench
