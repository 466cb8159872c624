// Registration, attach/detach and the pipe worker of one simulated module.
#include "modsim_module.h"

#include <setupapi.h>

#include <dbt.h>

#include "modsim_client.h"
#include "modsim_plug.h"
#include "tavro_dll.h"

#include <cstdio>
#include <cstring>

namespace modsim {

void trace(const Module* m, const char* what, DWORD err) {
  if (!m->options.trace) return;
  fprintf(stderr, "modsim: module %u: %s (error %lu)\n", m->num, what, static_cast<unsigned long>(err));
  fflush(stderr);
}

namespace {

// The modules' class, as the library's header publishes it.
const GUID kClassGuid = TAVRO_INTERFACE_CLASS_INIT;
// The length of a module's path without its reference string.
const size_t kPathFixed = sizeof("\\\\?\\root#tavrosim#0000#" TAVRO_INTERFACE_CLASS_STRING "\\") - 1;

std::string win_error(const char* what, DWORD err) {
  return std::string(what) + " failed, error " + std::to_string(err);
}

std::string pipe_name(const Module* m, const char* which) { return "\\\\.\\pipe\\" + m->ref + "\\" + which; }

uint32_t next_random(uint32_t* state) {
  uint32_t x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return *state = x ? x : 1;
}

DWORD random_in(uint32_t* state, DWORD lo, DWORD hi) {
  if (hi <= lo) return lo;
  return lo + next_random(state) % (hi - lo + 1);
}

// --- the worker -------------------------------------------------------------

enum class OpKind { None, Connect, Read, Write };

struct Op {
  OVERLAPPED* ov;
  OpKind kind = OpKind::None;
  bool done() const { return kind != OpKind::None && WaitForSingleObject(ov->hEvent, 0) == WAIT_OBJECT_0; }
};

bool host_gone(DWORD err) {
  return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA;
}

class Worker {
 public:
  explicit Worker(Module* m) : m_(m), in_{&ovIn_}, outA_{&ovOutA_}, outW_{&ovOutW_} {
    memset(&ovIn_, 0, sizeof ovIn_);
    memset(&ovOutA_, 0, sizeof ovOutA_);
    memset(&ovOutW_, 0, sizeof ovOutW_);
    ovIn_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ovOutA_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ovOutW_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    buf_.resize(m->options.readChunk);
  }
  ~Worker() {
    CloseHandle(ovIn_.hEvent);
    CloseHandle(ovOutA_.hEvent);
    CloseHandle(ovOutW_.hEvent);
  }

  // One turn of the group's loop: start what can start, apply new flags.
  // Returns false once the module is to stop. *timeout is lowered to
  // when a delayed chunk falls due.
  bool issue(DWORD* timeout);
  // Adds the events of pending operations.
  void events(std::vector<HANDLE>* h, std::vector<Worker*>* owner);
  // Takes whatever has completed.
  void finish();
  // Detach: ends what is pending and closes both pipes.
  void cleanup();
  Module* module() const { return m_; }

 private:
  void start_connect(HANDLE pipe, Op& op, bool inbound);
  void start_read();
  void finish_in();
  void host_closed_in();
  void finish_out_a();
  void start_write(Chunk& c);
  bool finish_out_w();
  void host_closed_out();
  void deliver(DWORD n);
  void take_pending_read();
  void drain_in();
  DWORD prepare_write();  // returns a wait timeout
  void set_state(bool inbound, PipeState s) {
    EnterCriticalSection(&m_->cs);
    if (inbound) {
      if (s == PipeState::Open) ++m_->opensIn;
      m_->in = s;
    } else {
      if (s == PipeState::Open) ++m_->opensOut;
      m_->out = s;
    }
    LeaveCriticalSection(&m_->cs);
  }

  Module* m_;
  OVERLAPPED ovIn_, ovOutA_, ovOutW_;
  Op in_;    // PIPE01: connect, then reads
  Op outA_;  // PIPE02: connect, then a one-byte read that ends when the host closes
  Op outW_;  // PIPE02: writes
  PipeState inState_ = PipeState::Listening, outState_ = PipeState::Listening;
  bool stallIn_ = false, stallOut_ = false;
  std::vector<uint8_t> buf_;
  uint8_t sentinel_ = 0;
  DWORD writeLen_ = 0;
  unsigned doneGen_ = 0;
  bool stopping_ = false;  // no new operation once detach began
};

void Worker::start_connect(HANDLE pipe, Op& op, bool inbound) {
  for (int attempt = 0;; ++attempt) {
    ResetEvent(op.ov->hEvent);
    if (ConnectNamedPipe(pipe, op.ov)) {
      // Connected already; the event is set, finish it as a completion.
      op.kind = OpKind::Connect;
      return;
    }
    DWORD err = GetLastError();
    if (err == ERROR_IO_PENDING) {
      op.kind = OpKind::Connect;
      return;
    }
    if (err == ERROR_PIPE_CONNECTED) {
      (inbound ? inState_ : outState_) = PipeState::Open;
      set_state(inbound, PipeState::Open);
      return;
    }
    // ERROR_NO_DATA: the host opened and closed again before we got
    // here. Drop that client and listen again at once: until the next
    // ConnectNamedPipe every open fails with ERROR_PIPE_BUSY.
    DisconnectNamedPipe(pipe);
    if (err == ERROR_NO_DATA) {
      EnterCriticalSection(&m_->cs);
      if (inbound)
        ++m_->opensIn, ++m_->closesIn;
      else
        ++m_->opensOut, ++m_->closesOut;
      LeaveCriticalSection(&m_->cs);
    } else {
      // Something odd: the group's next turns try again.
      trace(m_, inbound ? "PIPE01 connect" : "PIPE02 connect", err);
      return;
    }
    if (attempt > 100) return;
  }
}

void Worker::start_read() {
  ResetEvent(ovIn_.hEvent);
  in_.kind = OpKind::Read;
  if (!ReadFile(m_->pipeIn, buf_.data(), static_cast<DWORD>(buf_.size()), nullptr, &ovIn_)) {
    DWORD err = GetLastError();
    if (err != ERROR_IO_PENDING) {
      in_.kind = OpKind::None;
      trace(m_, "PIPE01 read", err);
      if (host_gone(err)) host_closed_in();
    }
  }
}

void Worker::deliver(DWORD n) {
  EnterCriticalSection(&m_->cs);
  m_->receivedTotal += n;
  if (m_->check.on) {
    SeqCheck& c = m_->check;
    for (DWORD i = 0; i < n; ++i, ++c.received) {
      const uint8_t b = buf_[i];
      unsigned want;
      bool bad;
      if (c.lane < 0) {
        want = static_cast<unsigned>(c.received % kSeqModulus);
        bad = b != want;
      } else {
        want = seq_byte(c.lane, c.next);
        const bool mine = b % kLanes == static_cast<unsigned>(c.lane) && b / kLanes < kLaneModulus;
        if (!mine) ++c.foreign;
        bad = b != want;
        if (mine) c.next = (b / kLanes + 1) % kLaneModulus;
      }
      if (bad && c.mismatches++ == 0) {
        c.firstBad = c.received;
        c.expected = want;
        c.got = b;
      }
    }
  } else {
    m_->record.insert(m_->record.end(), buf_.begin(), buf_.begin() + n);
  }
  if (m_->echo && n) {
    Chunk c;
    c.data.assign(buf_.begin(), buf_.begin() + n);
    m_->queue.push_back(std::move(c));
    m_->queuedBytes += n;
  }
  LeaveCriticalSection(&m_->cs);
}

// Ends a pending PIPE01 read, keeping what it got.
void Worker::take_pending_read() {
  if (in_.kind != OpKind::Read) return;
  CancelIo(m_->pipeIn);
  WaitForSingleObject(ovIn_.hEvent, INFINITE);
  finish_in();
}

// Takes in everything the host has written so far: the pending read is
// ended (a completed one keeps its bytes, so nothing is in flight any more)
// and what waits in the pipe is read. After this every byte of the host's
// completed writes is in the record.
void Worker::drain_in() {
  take_pending_read();
  while (inState_ == PipeState::Open && !stallIn_) {
    DWORD avail = 0;
    if (!PeekNamedPipe(m_->pipeIn, nullptr, 0, nullptr, &avail, nullptr) || avail == 0) break;
    start_read();
    if (in_.kind != OpKind::Read) break;
    if (WaitForSingleObject(ovIn_.hEvent, 1000) != WAIT_OBJECT_0) break;
    finish_in();
  }
}

void Worker::finish_in() {
  DWORD n = 0;
  BOOL ok = GetOverlappedResult(m_->pipeIn, &ovIn_, &n, FALSE);
  DWORD err = ok ? 0 : GetLastError();
  OpKind kind = in_.kind;
  in_.kind = OpKind::None;
  if (kind == OpKind::Connect) {
    if (ok || err == ERROR_PIPE_CONNECTED) {
      inState_ = PipeState::Open;
      set_state(true, PipeState::Open);
    } else {
      trace(m_, "PIPE01 connect completion", err);
      DisconnectNamedPipe(m_->pipeIn);
    }
    return;
  }
  if (!ok && err != ERROR_OPERATION_ABORTED) trace(m_, "PIPE01 read completion", err);
  deliver(ok || err == ERROR_OPERATION_ABORTED ? n : 0);
  if (!ok && host_gone(err)) host_closed_in();
}

// The host closed PIPE01: serve its next open at once, since until the next
// ConnectNamedPipe every open fails with ERROR_PIPE_BUSY.
// "listening" is told only once ConnectNamedPipe is posted, so whoever waits
// for it can open at once.
void Worker::host_closed_in() {
  DisconnectNamedPipe(m_->pipeIn);
  inState_ = PipeState::Listening;
  if (!stopping_) start_connect(m_->pipeIn, in_, true);
  EnterCriticalSection(&m_->cs);
  ++m_->closesIn;
  if (inState_ == PipeState::Listening) m_->in = PipeState::Listening;
  LeaveCriticalSection(&m_->cs);
}

void Worker::finish_out_a() {
  DWORD n = 0;
  BOOL ok = GetOverlappedResult(m_->pipeOut, &ovOutA_, &n, FALSE);
  DWORD err = ok ? 0 : GetLastError();
  OpKind kind = outA_.kind;
  outA_.kind = OpKind::None;
  if (kind == OpKind::Connect) {
    if (ok || err == ERROR_PIPE_CONNECTED) {
      outState_ = PipeState::Open;
      set_state(false, PipeState::Open);
    } else {
      trace(m_, "PIPE02 connect completion", err);
      DisconnectNamedPipe(m_->pipeOut);
    }
    return;
  }
  if (!ok) trace(m_, "PIPE02 watch read completion", err);
  // The one-byte read ends only when the host closes (it opened the pipe
  // for reading, so it sends nothing).
  if (!ok && host_gone(err)) host_closed_out();
}

void Worker::start_write(Chunk& c) {
  ResetEvent(ovOutW_.hEvent);
  writeLen_ = static_cast<DWORD>(c.data.size() - c.off);
  outW_.kind = OpKind::Write;
  if (!WriteFile(m_->pipeOut, c.data.data() + c.off, writeLen_, nullptr, &ovOutW_)) {
    DWORD err = GetLastError();
    if (err != ERROR_IO_PENDING) {
      outW_.kind = OpKind::None;
      trace(m_, "PIPE02 write", err);
      if (host_gone(err))
        host_closed_out();
      else
        c.due = GetTickCount64() + 20;  // try again later
    }
  }
}

bool Worker::finish_out_w() {
  DWORD n = 0;
  BOOL ok = GetOverlappedResult(m_->pipeOut, &ovOutW_, &n, FALSE);
  DWORD err = ok ? 0 : GetLastError();
  outW_.kind = OpKind::None;
  // A write ends short only when the host closed PIPE02 (or detach
  // cancelled it); a cancelled write may even report success with 0 bytes.
  bool complete = ok && n == writeLen_;
  if (!ok) trace(m_, "PIPE02 write completion", err);
  // The chunk being written is still at the head: only the worker removes
  // chunks, and detach waits for the worker.
  EnterCriticalSection(&m_->cs);
  Chunk& c = m_->queue.front();
  c.off += n;
  m_->sentTotal += n;
  m_->queuedBytes -= n;
  if (c.stream) m_->stream.sent += n;
  if (!complete) {
    // The rest of a chunk cut short is lost: Wine does not tell how much
    // of a failed write the host had read, and sending it again would
    // repeat bytes. Chunks behind it stay queued for the next open.
    uint64_t lost = c.data.size() - c.off;
    m_->queuedBytes -= lost;
    m_->dropped += lost;
    if (c.stream) m_->stream.dropped += lost;
    c.off = c.data.size();
  }
  if (c.off >= c.data.size()) m_->queue.pop_front();
  LeaveCriticalSection(&m_->cs);
  if (!ok && host_gone(err)) host_closed_out();
  return complete;
}

void Worker::host_closed_out() {
  if (outState_ != PipeState::Open) return;  // seen already (write and watch read both fail)
  outState_ = PipeState::Listening;
  // Both PIPE02 operations belong to this thread: end and collect them.
  if (outW_.kind != OpKind::None) {
    CancelIo(m_->pipeOut);
    WaitForSingleObject(ovOutW_.hEvent, INFINITE);
    finish_out_w();
  }
  if (outA_.kind != OpKind::None) {
    CancelIo(m_->pipeOut);
    DWORD n;
    GetOverlappedResult(m_->pipeOut, &ovOutA_, &n, TRUE);
    outA_.kind = OpKind::None;
  }
  DisconnectNamedPipe(m_->pipeOut);
  if (!stopping_) start_connect(m_->pipeOut, outA_, false);
  EnterCriticalSection(&m_->cs);
  ++m_->closesOut;
  if (outState_ == PipeState::Listening) m_->out = PipeState::Listening;
  LeaveCriticalSection(&m_->cs);
}

DWORD Worker::prepare_write() {
  if (outState_ != PipeState::Open || outW_.kind != OpKind::None || stallOut_) return INFINITE;
  EnterCriticalSection(&m_->cs);
  Stream& s = m_->stream;
  if (m_->queue.empty() && s.on && s.generated < s.total) {
    Chunk c;
    uint64_t left = s.total - s.generated;
    DWORD len = random_in(&s.rng, s.burstMin, s.burstMax);
    if (len > left) len = static_cast<DWORD>(left);
    c.data.resize(len);
    for (DWORD i = 0; i < len; ++i) c.data[i] = seq_byte(s.lane, s.generated + i);
    c.delayMs = random_in(&s.rng, s.gapMin, s.gapMax);
    c.stream = true;
    s.generated += len;
    m_->queuedBytes += len;
    m_->queue.push_back(std::move(c));
  }
  DWORD timeout = INFINITE;
  if (!m_->queue.empty()) {
    Chunk& c = m_->queue.front();
    ULONGLONG now = GetTickCount64();
    if (c.due == 0) c.due = now + c.delayMs;
    if (now >= c.due) {
      start_write(c);
    } else {
      timeout = static_cast<DWORD>(c.due - now);
    }
  }
  LeaveCriticalSection(&m_->cs);
  return timeout;
}

bool Worker::issue(DWORD* timeout) {
  EnterCriticalSection(&m_->cs);
  bool stop = m_->stop;
  stallIn_ = m_->stallIn;
  stallOut_ = m_->stallOut;
  unsigned gen = m_->reqGen;
  LeaveCriticalSection(&m_->cs);
  if (stop) return false;

  // PIPE01
  if (inState_ == PipeState::Listening && in_.kind == OpKind::None) start_connect(m_->pipeIn, in_, true);
  if (stallIn_) take_pending_read();
  if (gen != doneGen_) drain_in();
  if (inState_ == PipeState::Open && in_.kind == OpKind::None && !stallIn_) start_read();
  // PIPE02
  if (outState_ == PipeState::Listening && outA_.kind == OpKind::None) start_connect(m_->pipeOut, outA_, false);
  if (outState_ == PipeState::Open && outA_.kind == OpKind::None) {
    ResetEvent(ovOutA_.hEvent);
    outA_.kind = OpKind::Read;
    if (!ReadFile(m_->pipeOut, &sentinel_, 1, nullptr, &ovOutA_)) {
      DWORD err = GetLastError();
      if (err != ERROR_IO_PENDING) {
        outA_.kind = OpKind::None;
        trace(m_, "PIPE02 watch read", err);
        if (host_gone(err)) host_closed_out();
      }
    }
  }
  DWORD t = prepare_write();

  if (gen != doneGen_) {
    doneGen_ = gen;
    EnterCriticalSection(&m_->cs);
    m_->ackGen = gen;
    LeaveCriticalSection(&m_->cs);
    SetEvent(m_->ack);
  }
  // An operation that could not be started is retried soon.
  if ((inState_ == PipeState::Listening && in_.kind == OpKind::None) ||
      (inState_ == PipeState::Open && in_.kind == OpKind::None && !stallIn_) || outA_.kind == OpKind::None)
    t = t < 20 ? t : 20;
  if (t < *timeout) *timeout = t;
  return true;
}

void Worker::events(std::vector<HANDLE>* h, std::vector<Worker*>* owner) {
  for (Op* op : {&in_, &outA_, &outW_}) {
    if (op->kind == OpKind::None) continue;
    h->push_back(op->ov->hEvent);
    owner->push_back(this);
  }
}

void Worker::finish() {
  if (in_.done()) finish_in();
  if (outW_.done()) finish_out_w();
  if (outA_.done()) finish_out_a();
}

void Worker::cleanup() {
  stopping_ = true;
  CancelIo(m_->pipeIn);
  CancelIo(m_->pipeOut);
  if (in_.kind != OpKind::None) {
    WaitForSingleObject(ovIn_.hEvent, INFINITE);
    finish_in();
  }
  if (outW_.kind != OpKind::None) {
    WaitForSingleObject(ovOutW_.hEvent, INFINITE);
    finish_out_w();
  }
  if (outA_.kind != OpKind::None) {
    DWORD n;
    GetOverlappedResult(m_->pipeOut, &ovOutA_, &n, TRUE);
    outA_.kind = OpKind::None;
  }
  // The host's transfers on these pipes fail from now on.
  CloseHandle(m_->pipeIn);
  CloseHandle(m_->pipeOut);
}

// --- groups: one thread serves up to kGroupSize modules ----------------------

// Wine gives every thread about 1 MB of resident memory, so a thread per
// module would cost 512 MB with 512 attached. A group waits on the pending
// operations of all its modules at once (3 each, within the 64 handles of
// WaitForMultipleObjects).
const size_t kGroupSize = 16;

}  // namespace

struct WorkerGroups::Group {
  CRITICAL_SECTION cs;
  std::vector<Module*> members;  // guarded by cs
  HANDLE wake = nullptr;         // auto-reset
  HANDLE thread = nullptr;
};

namespace {

DWORD WINAPI group_main(LPVOID arg) {
  WorkerGroups::Group* g = static_cast<WorkerGroups::Group*>(arg);
  std::vector<Worker*> workers;
  std::vector<HANDLE> h;
  std::vector<Worker*> owner;
  size_t turn = 0;
  for (;;) {
    EnterCriticalSection(&g->cs);
    for (Module* m : g->members) {
      bool known = false;
      for (Worker* w : workers) known = known || w->module() == m;
      if (!known) workers.push_back(new Worker(m));
    }
    LeaveCriticalSection(&g->cs);

    DWORD timeout = INFINITE;
    for (size_t i = 0; i < workers.size();) {
      Worker* w = workers[i];
      if (w->issue(&timeout)) {
        ++i;
        continue;
      }
      Module* m = w->module();
      w->cleanup();
      delete w;
      workers.erase(workers.begin() + static_cast<long>(i));
      EnterCriticalSection(&g->cs);
      for (size_t k = 0; k < g->members.size(); ++k)
        if (g->members[k] == m) g->members.erase(g->members.begin() + static_cast<long>(k));
      LeaveCriticalSection(&g->cs);
      EnterCriticalSection(&m->cs);
      m->served = false;
      LeaveCriticalSection(&m->cs);
      SetEvent(m->ack);
    }

    // The wake event first, then the modules from a rotating start, so
    // that a busy module cannot keep the others waiting.
    h.assign(1, g->wake);
    owner.assign(1, nullptr);
    for (size_t i = 0; i < workers.size(); ++i) workers[(turn + i) % workers.size()]->events(&h, &owner);
    ++turn;
    DWORD r = WaitForMultipleObjects(static_cast<DWORD>(h.size()), h.data(), FALSE, timeout);
    if (r > WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + h.size()) owner[r - WAIT_OBJECT_0]->finish();
  }
}

}  // namespace

WorkerGroups::WorkerGroups() { InitializeCriticalSection(&lock_); }

bool WorkerGroups::join(Module* m) {
  EnterCriticalSection(&lock_);
  Group* g = nullptr;
  for (Group* c : groups_) {
    EnterCriticalSection(&c->cs);
    if (!g && c->members.size() < kGroupSize) {
      c->members.push_back(m);
      g = c;
    }
    LeaveCriticalSection(&c->cs);
    if (g) break;
  }
  if (!g) {
    g = new Group();
    InitializeCriticalSection(&g->cs);
    g->wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    g->thread = CreateThread(nullptr, 64 * 1024, group_main, g, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!g->thread) {
      CloseHandle(g->wake);
      DeleteCriticalSection(&g->cs);
      delete g;
      LeaveCriticalSection(&lock_);
      return false;
    }
    g->members.push_back(m);
    groups_.push_back(g);
  }
  LeaveCriticalSection(&lock_);
  m->wake = g->wake;
  SetEvent(g->wake);
  return true;
}

const char* pipe_state_name(PipeState s) {
  switch (s) {
    case PipeState::Closed:
      return "closed";
    case PipeState::Listening:
      return "listening";
    case PipeState::Open:
      return "open";
  }
  return "?";
}

std::string make_ref(const std::string& prefix, unsigned num, size_t refLen) {
  char digits[16];
  snprintf(digits, sizeof digits, "%04u", num);
  std::string ref = prefix + digits;
  if (refLen > ref.size()) ref.append(refLen - ref.size(), 'x');
  return ref;
}

size_t path_len_for_ref(size_t refLen) { return kPathFixed + refLen; }

std::string register_modules(std::vector<Module*>& mods) {
  HDEVINFO set = SetupDiCreateDeviceInfoList(&kClassGuid, nullptr);
  if (set == INVALID_HANDLE_VALUE) return win_error("SetupDiCreateDeviceInfoList", GetLastError());
  std::string error;
  std::vector<char> detailBuf;
  for (Module* m : mods) {
    SP_DEVINFO_DATA dev;
    dev.cbSize = sizeof dev;
    if (!SetupDiCreateDeviceInfoA(set, m->instanceId.c_str(), &kClassGuid, nullptr, nullptr, 0, &dev)) {
      DWORD err = GetLastError();
      if (err != ERROR_DEVINST_ALREADY_EXISTS ||
          !SetupDiOpenDeviceInfoA(set, m->instanceId.c_str(), nullptr, 0, &dev)) {
        error = win_error("SetupDiCreateDeviceInfoA", err) + " for " + m->instanceId;
        break;
      }
    } else if (!SetupDiRegisterDeviceInfo(set, &dev, 0, nullptr, nullptr, nullptr)) {
      error = win_error("SetupDiRegisterDeviceInfo", GetLastError()) + " for " + m->instanceId;
      break;
    }
    SP_DEVICE_INTERFACE_DATA ifd;
    ifd.cbSize = sizeof ifd;
    if (!SetupDiCreateDeviceInterfaceA(set, &dev, &kClassGuid, m->ref.c_str(), 0, &ifd)) {
      error = win_error("SetupDiCreateDeviceInterfaceA", GetLastError()) + " for " + m->instanceId;
      break;
    }
    DWORD need = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &ifd, nullptr, 0, &need, nullptr);
    if (need < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) need = 4096;
    detailBuf.assign(need, 0);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(detailBuf.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(set, &ifd, detail, need, nullptr, nullptr)) {
      error = win_error("SetupDiGetDeviceInterfaceDetailA", GetLastError()) + " for " + m->instanceId;
      break;
    }
    std::string path = detail->DevicePath;
    PresenceNames names;
    if (!presence_names(path, &names)) {
      error = "unexpected device path " + path;
      break;
    }
    m->linkName = names.link;
    m->linkedKey = names.linkedKey;
    error = set_linked(m->linkedKey, 0);
    if (!error.empty()) break;
    m->path = path;  // registered: the caller keeps modules with a path
  }
  SetupDiDestroyDeviceInfoList(set);
  return error;
}

// Wine's SetupDiRemoveDevice connects to the service manager before it
// removes anything, and on a loaded machine that connection now and then
// fails (RPC_S_SERVER_UNAVAILABLE) with the device left in place. Such
// failures are retried until `retry_until` (one budget for a whole batch, so
// a service manager that stays out of reach costs seconds, not seconds per
// module); after that the device's key is deleted directly, which is what the
// removal amounts to once its interfaces are gone.
bool rpc_failure(DWORD err) {
  return err == RPC_S_SERVER_UNAVAILABLE || err == RPC_S_SERVER_TOO_BUSY || err == RPC_S_CALL_FAILED ||
         err == RPC_S_CALL_FAILED_DNE;
}

std::string remove_device(HDEVINFO set, SP_DEVINFO_DATA* dev, const std::string& instanceId, ULONGLONG retry_until) {
  DWORD err = 0;
  for (;;) {
    if (SetupDiRemoveDevice(set, dev)) return "";
    err = GetLastError();
    if (!rpc_failure(err)) return win_error("SetupDiRemoveDevice", err);
    if (GetTickCount64() >= retry_until) break;
    Sleep(50);
  }
  const std::string key = "SYSTEM\\CurrentControlSet\\Enum\\" + instanceId;
  LSTATUS r = RegDeleteTreeA(HKEY_LOCAL_MACHINE, key.c_str());
  if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND)
    return win_error("SetupDiRemoveDevice", err) + ", then " + win_error("RegDeleteTreeA", static_cast<DWORD>(r));
  return "";
}

std::string unregister_modules(const std::vector<Module*>& mods) {
  // SetupDiOpenDeviceInterfaceA is a stub in Wine 8: find the interfaces
  // in a listing of the class instead.
  HDEVINFO set = SetupDiGetClassDevsA(&kClassGuid, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PROFILE);
  if (set == INVALID_HANDLE_VALUE) return win_error("SetupDiGetClassDevsA", GetLastError());
  std::string error;
  size_t found = 0;
  const ULONGLONG retry_until = GetTickCount64() + 5000;
  std::vector<char> buf;
  SP_DEVICE_INTERFACE_DATA ifd;
  ifd.cbSize = sizeof ifd;
  for (DWORD i = 0; error.empty() && SetupDiEnumDeviceInterfaces(set, nullptr, &kClassGuid, i, &ifd); ++i) {
    DWORD need = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &ifd, nullptr, 0, &need, nullptr);
    if (need < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) continue;
    buf.assign(need, 0);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buf.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    SP_DEVINFO_DATA dev;
    dev.cbSize = sizeof dev;
    if (!SetupDiGetDeviceInterfaceDetailA(set, &ifd, detail, need, nullptr, &dev)) continue;
    for (Module* m : mods) {
      if (_stricmp(m->path.c_str(), detail->DevicePath) != 0) continue;
      if (!SetupDiRemoveDeviceInterface(set, &ifd))
        error = win_error("SetupDiRemoveDeviceInterface", GetLastError()) + " for " + m->instanceId;
      else if (!(error = remove_device(set, &dev, m->instanceId, retry_until)).empty())
        error += " for " + m->instanceId;
      else
        ++found;
      break;
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  if (error.empty() && found != mods.size()) error = std::to_string(mods.size() - found) + " interfaces not found";
  return error;
}

std::string attach_module(Module* m, WorkerGroups& groups, Announcer& announcer) {
  EnterCriticalSection(&m->cs);
  bool already = m->attached;
  LeaveCriticalSection(&m->cs);
  if (already) return "";

  HANDLE link = nullptr;
  std::string error = create_pipe_link(m->linkName, &link);
  if (!error.empty()) return error;
  DWORD buf = m->options.pipeBuffer;
  HANDLE in = CreateNamedPipeA(pipe_name(m, "PIPE01").c_str(),
                               PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, buf, buf, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) {
    error = win_error("CreateNamedPipeA PIPE01", GetLastError());
    CloseHandle(link);
    return error;
  }
  // Duplex, though the host only reads: the worker's pending one-byte read
  // is how it learns that the host closed the pipe.
  HANDLE out = CreateNamedPipeA(pipe_name(m, "PIPE02").c_str(),
                                PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, buf, buf, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    error = win_error("CreateNamedPipeA PIPE02", GetLastError());
    CloseHandle(in);
    CloseHandle(link);
    return error;
  }

  EnterCriticalSection(&m->cs);
  m->pipeIn = in;
  m->pipeOut = out;
  m->link = link;
  m->stop = false;
  m->in = m->out = PipeState::Listening;
  LeaveCriticalSection(&m->cs);

  m->served = true;
  if (!groups.join(m)) {
    error = win_error("CreateThread", GetLastError());
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(link);
    EnterCriticalSection(&m->cs);
    m->served = false;
    m->in = m->out = PipeState::Closed;
    LeaveCriticalSection(&m->cs);
    return error;
  }
  EnterCriticalSection(&m->cs);
  m->attached = true;
  ++m->attaches;
  LeaveCriticalSection(&m->cs);
  // Present last: whoever lists it can open its pipes. Announced after
  // that, so a listener that enumerates on the arrival finds it.
  std::string linked = set_linked(m->linkedKey, 1);
  if (!linked.empty()) return linked;
  announcer.announce(DBT_DEVICEARRIVAL, m->path);
  return "";
}

std::string detach_module(Module* m, Announcer& announcer) {
  EnterCriticalSection(&m->cs);
  bool attached = m->attached;
  m->stop = true;
  LeaveCriticalSection(&m->cs);
  if (!attached) return "";
  // The group ends the module's operations, closes its pipes and lets go.
  SetEvent(m->wake);
  for (;;) {
    EnterCriticalSection(&m->cs);
    bool served = m->served;
    LeaveCriticalSection(&m->cs);
    if (!served) break;
    WaitForSingleObject(m->ack, 100);
  }
  std::string error = set_linked(m->linkedKey, 0);
  CloseHandle(m->link);
  m->link = nullptr;
  // Gone from the listing and unreachable before anyone hears of it.
  announcer.announce(DBT_DEVICEREMOVECOMPLETE, m->path);

  // Unplugged: what was still queued for the host is gone, a stream ends,
  // stalls are over. The PIPE01 record and the sequence check stay for the
  // test to read.
  EnterCriticalSection(&m->cs);
  m->attached = false;
  m->pipeIn = m->pipeOut = INVALID_HANDLE_VALUE;
  m->in = m->out = PipeState::Closed;
  m->dropped += m->queuedBytes;
  m->queuedBytes = 0;
  m->queue.clear();
  if (m->stream.on) m->stream.dropped = m->stream.total - m->stream.sent;
  m->stream.on = false;
  m->stallIn = m->stallOut = false;
  m->ackGen = m->reqGen;
  LeaveCriticalSection(&m->cs);
  return error;
}

void wake_worker(Module* m) {
  EnterCriticalSection(&m->cs);
  HANDLE wake = m->attached ? m->wake : nullptr;
  LeaveCriticalSection(&m->cs);
  if (wake) SetEvent(wake);
}

bool sync_worker(Module* m, DWORD timeoutMs) {
  EnterCriticalSection(&m->cs);
  if (!m->attached) {
    LeaveCriticalSection(&m->cs);
    return true;
  }
  unsigned gen = ++m->reqGen;
  LeaveCriticalSection(&m->cs);
  SetEvent(m->wake);
  ULONGLONG end = GetTickCount64() + timeoutMs;
  for (;;) {
    EnterCriticalSection(&m->cs);
    bool done = !m->attached || static_cast<int>(m->ackGen - gen) >= 0;
    LeaveCriticalSection(&m->cs);
    if (done) return true;
    ULONGLONG now = GetTickCount64();
    if (now >= end) return false;
    WaitForSingleObject(m->ack, static_cast<DWORD>(end - now));
  }
}

}  // namespace modsim
