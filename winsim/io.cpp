// Files on the modules' pipes and the overlapped transfers on them:
// CreateFileA, ReadFile, WriteFile, GetOverlappedResult, CancelIo,
// CancelIoEx, and CloseHandle of any handle.
#include "state.h"

#include <algorithm>

using namespace winsim;
using namespace winsim::internal;

namespace {

// The common path of ReadFile and WriteFile, entered with mu held. After the checks it picks a
// fate, then fails at once, completes at once or leaves the operation pending, which returns FALSE
// with ERROR_IO_PENDING.
BOOL transfer(const char* fn, HANDLE h, Pipe want, uint8_t* rbuf, const uint8_t* wbuf, DWORD len,
              LPDWORD done, LPOVERLAPPED ov) {
  uintptr_t hv = reinterpret_cast<uintptr_t>(h);
  log_call(fn, hname(hv));
  if (faulted(fn)) return FALSE;
  Object* f = object(h, Kind::kFile);
  if (!f) {
    violation(std::string(fn) + " on unknown handle " + hname(hv));
    last_error = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  if (!ov) {
    violation(std::string(fn) + " without an OVERLAPPED record on an overlapped handle");
    last_error = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  if (f->pipe != want) {
    last_error = ERROR_ACCESS_DENIED;
    return FALSE;
  }
  // An earlier operation on the same record is dropped even if its result was never collected, so
  // that op_for finds the new one. Reuse while it is pending is also a violation.
  if (Op* old = op_for(ov)) {
    if (old->state == OpState::kPending)
      violation(std::string(fn) + " reuses an OVERLAPPED record whose operation is pending");
    forget_ops([ov](const Op& o) { return o.ov == ov; });
  }
  Interface* i = iface_by_id(f->iface_id);
  // A file handle can outlive its module: the generations differ when the module was removed and
  // has come back since the open.
  if (!i || f->generation != i->generation || !i->present) {
    last_error = ERROR_BROKEN_PIPE;
    return FALSE;
  }
  Op op;
  op.thread = std::this_thread::get_id();
  op.file = hv;
  op.event = reinterpret_cast<uintptr_t>(ov->hEvent);
  op.ov = ov;
  op.pipe = want;
  op.read_buf = rbuf;
  op.length = len;
  std::deque<Fate>& q = i->fates[want];
  if (!q.empty()) {
    op.fate = q.front();
    q.pop_front();
  } else {
    op.natural = true;
    // With nothing scripted, a write completes at once, and so does a read when module bytes are
    // waiting. Any other read stays pending, and natural keeps the waits from ending it by its
    // fate.
    op.fate.kind = (want == kWritePipe || !i->to_host.empty()) ? Fate::kNow : Fate::kNever;
  }
  // A negative count means the whole write. Otherwise the count is capped at the length: for 8
  // bytes, a count of 5 gives 5 and a count of 20 gives 8.
  if (want == kWritePipe) {
    // What the module takes when the write completes (complete() delivers it).
    op.bytes = op.fate.count < 0 ? len : static_cast<DWORD>(std::min<long>(op.fate.count, len));
    op.write_buf = wbuf;
  }
  ov->Internal = STATUS_PENDING;
  // As on Windows, the operation's event is reset when it begins, so one
  // event can serve every transfer of a channel.
  if (Object* ev = object(ov->hEvent, Kind::kEvent)) ev->signalled = false;
  switch (op.fate.kind) {
    // The operation is never added to ops, so there is nothing to wait for, cancel or collect
    // afterwards.
    case Fate::kFail:
      last_error = op.fate.error;
      return FALSE;
    case Fate::kNow: {
      // ops stores a copy, so the completion and the byte count must go through the stored element
      // and not the local op.
      st().ops.push_back(op);
      Op& o = st().ops.back();
      complete_by_fate(o);
      if (done) *done = o.bytes;
      return TRUE;
    }
    default:
      st().ops.push_back(op);
      last_error = ERROR_IO_PENDING;
      return FALSE;
  }
}

}  // namespace

// Finds the pipe by its exact name, the interface's path plus a pipe suffix. A pipe opens in one
// direction only and for one file at a time; the first matching name decides the result.
extern "C" HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                                     DWORD disposition, DWORD flags, HANDLE tmpl) {
  run_hooks("CreateFileA");
  Lock l(mu);
  check_cancelled("CreateFileA", 0);
  log_call("CreateFileA", name ? name : "(null)");
  if (faulted("CreateFileA")) return INVALID_HANDLE_VALUE;
  if (!name || sa || tmpl || disposition != OPEN_EXISTING) {
    last_error = ERROR_INVALID_PARAMETER;
    return INVALID_HANDLE_VALUE;
  }
  // Recorded as a violation only; the open still goes ahead.
  if (!(flags & FILE_FLAG_OVERLAPPED)) violation(std::string("CreateFileA without FILE_FLAG_OVERLAPPED: ") + name);
  std::string n = name;
  for (Interface& i : st().tree) {
    for (Pipe p : {kWritePipe, kReadPipe}) {
      if (n != i.path + (p == kWritePipe ? "\\PIPE01" : "\\PIPE02")) continue;
      if (!i.present) {
        last_error = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
      }
      const DWORD want = p == kWritePipe ? GENERIC_WRITE : GENERIC_READ;
      if (access != want) {
        last_error = ERROR_ACCESS_DENIED;
        return INVALID_HANDLE_VALUE;
      }
      // The flag is cleared by CloseHandle or by the module's removal.
      if (i.open[p]) {
        last_error = ERROR_PIPE_BUSY;
        return INVALID_HANDLE_VALUE;
      }
      if (share != 0) violation(std::string("CreateFileA with sharing: ") + name);
      i.open[p] = true;
      Object f;
      f.kind = Kind::kFile;
      f.iface_id = i.id;
      f.pipe = p;
      // Ties the file to this stay of the module; transfer and CloseHandle compare it with the
      // interface's current generation.
      f.generation = i.generation;
      return reinterpret_cast<HANDLE>(new_handle(std::move(f)));
    }
  }
  last_error = ERROR_FILE_NOT_FOUND;
  return INVALID_HANDLE_VALUE;
}

extern "C" BOOL WINAPI ReadFile(HANDLE h, LPVOID buf, DWORD len, LPDWORD done, LPOVERLAPPED ov) {
  run_hooks("ReadFile");
  Lock l(mu);
  check_cancelled("ReadFile", reinterpret_cast<uintptr_t>(h));
  return transfer("ReadFile", h, kReadPipe, static_cast<uint8_t*>(buf), nullptr, len, done, ov);
}

extern "C" BOOL WINAPI WriteFile(HANDLE h, LPCVOID buf, DWORD len, LPDWORD done, LPOVERLAPPED ov) {
  run_hooks("WriteFile");
  Lock l(mu);
  check_cancelled("WriteFile", reinterpret_cast<uintptr_t>(h));
  return transfer("WriteFile", h, kWritePipe, nullptr, static_cast<const uint8_t*>(buf), len, done, ov);
}

// Collects an operation's result and then forgets it, so a second call for the same record fails
// with ERROR_INVALID_PARAMETER. A call that returns ERROR_IO_INCOMPLETE keeps the operation for a
// later one.
extern "C" BOOL WINAPI GetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD done, BOOL wait) {
  run_hooks("GetOverlappedResult");
  Lock l(mu);
  check_cancelled("GetOverlappedResult", reinterpret_cast<uintptr_t>(h), ov);
  log_call("GetOverlappedResult", hname(reinterpret_cast<uintptr_t>(h)) + (wait ? " wait" : ""));
  if (faulted("GetOverlappedResult")) return FALSE;
  Op* op = op_for(ov);
  // The record must belong to an operation started on this very file handle.
  if (!op || op->file != reinterpret_cast<uintptr_t>(h)) {
    last_error = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  if (op->state == OpState::kPending) {
    if (!wait) {
      last_error = ERROR_IO_INCOMPLETE;
      return FALSE;
    }
    // The wait is on the record's event: with another operation pending on
    // the same event, that one's end would be taken for this one's.
    for (const Op& other : st().ops)
      if (&other != op && op->event && other.event == op->event && other.state == OpState::kPending)
        violation("GetOverlappedResult waits on an event another pending operation shares");
    if (op->cancel_requested) {
      // land_cancel is given the lock and returns the operation to go on with, so the old pointer
      // is not used after it; null means there is none left to report.
      op = land_cancel(l, ov);
      if (!op) {
        last_error = ERROR_INVALID_PARAMETER;
        return FALSE;
      }
    } else if (!op->natural && op->fate.kind != Fate::kNever && op->fate.kind != Fate::kWaitFails) {
      // A scripted end happens as soon as the caller blocks for it, with no time passing.
      complete_by_fate(*op);
    } else if (st().real_waits) {
      // Sleeping releases mu, and meanwhile ops can change or CloseHandle can forget the
      // operation. It is therefore looked up again by its record, both in the condition and
      // afterwards.
      cv.wait(l, [&] { Op* o = op_for(ov); return !o || o->state != OpState::kPending; });
      op = op_for(ov);
      if (!op) {
        last_error = ERROR_INVALID_PARAMETER;
        return FALSE;
      }
    } else {
      // No fate ends this operation and no real wait is allowed, so the endless wait is reported
      // and the operation stays pending.
      violation("GetOverlappedResult waits for an operation that never ends");
      last_error = ERROR_IO_INCOMPLETE;
      return FALSE;
    }
  }
  // The count is stored for failed operations as well, so a caller can see what was moved before
  // the error.
  if (done) *done = op->bytes;
  if (op->event) {
    auto it = st().objects.find(op->event);
    // An auto-reset event is consumed here as a wait on it would do. A manual-reset one keeps its
    // signal until ResetEvent or the next transfer using it.
    if (it != st().objects.end() && !it->second.manual_reset) it->second.signalled = false;
  }
  // Copied first, because op points into ops and forget_ops removes that element.
  DWORD err = op->error;
  forget_ops([ov](const Op& o) { return o.ov == ov; });
  if (err) {
    last_error = err;
    return FALSE;
  }
  return TRUE;
}

// Only marks the operations. They stay pending until WaitForSingleObject or GetOverlappedResult
// lands the cancel, so the caller must keep the record and its buffer until then.
extern "C" BOOL WINAPI CancelIo(HANDLE h) {
  run_hooks("CancelIo");
  Lock l(mu);
  check_cancelled("CancelIo", reinterpret_cast<uintptr_t>(h));
  uintptr_t hv = reinterpret_cast<uintptr_t>(h);
  log_call("CancelIo", hname(hv));
  if (faulted("CancelIo")) return FALSE;
  if (!object(h, Kind::kFile)) {
    violation("CancelIo on unknown handle " + hname(hv));
    last_error = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  // Operations started by other threads on the same file are left running.
  const std::thread::id me = std::this_thread::get_id();
  for (Op& op : st().ops)
    if (op.file == hv && op.state == OpState::kPending && op.thread == me) op.cancel_requested = true;
  // Succeeds even when nothing was pending.
  last_error = ERROR_SUCCESS;
  return TRUE;
}

// Reaches operations of every thread and ends them at once with ERROR_OPERATION_ABORTED, where
// CancelIo only marks them. A null record selects all pending operations of the file; finding none
// gives FALSE with ERROR_NOT_FOUND.
extern "C" BOOL WINAPI CancelIoEx(HANDLE h, LPOVERLAPPED ov) {
  run_hooks("CancelIoEx");
  Lock l(mu);
  uintptr_t hv = reinterpret_cast<uintptr_t>(h);
  log_call("CancelIoEx", hname(hv));
  if (faulted("CancelIoEx")) return FALSE;
  if (!object(h, Kind::kFile)) {
    violation("CancelIoEx on unknown handle " + hname(hv));
    last_error = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  bool found = false;
  for (Op& op : st().ops) {
    if (op.file != hv || op.state != OpState::kPending || (ov && op.ov != ov)) continue;
    complete(op, ERROR_OPERATION_ABORTED, nullptr);
    found = true;
  }
  last_error = found ? ERROR_SUCCESS : ERROR_NOT_FOUND;
  return found ? TRUE : FALSE;
}

// Closes files and events. The operations tied to the handle are dealt with first, while its
// object still exists, and the object is erased last.
extern "C" BOOL WINAPI CloseHandle(HANDLE h) {
  run_hooks("CloseHandle");
  Lock l(mu);
  check_cancelled("CloseHandle", reinterpret_cast<uintptr_t>(h));
  uintptr_t hv = reinterpret_cast<uintptr_t>(h);
  log_call("CloseHandle", hname(hv));
  if (faulted("CloseHandle")) return FALSE;
  auto it = st().objects.find(hv);
  // Objects of kind kSet are not closed through this call and count as unknown handles here.
  if (it == st().objects.end() || it->second.kind == Kind::kSet) {
    violation(h ? "CloseHandle of an unknown or closed handle " + hname(hv) : std::string("CloseHandle(NULL)"));
    last_error = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  if (it->second.kind == Kind::kEvent) {
    // The platform would still set the event (or whatever reuses the handle)
    // and write the record: reported, and the operation no longer modelled.
    if (pending_op_for_event(hv)) violation("event " + hname(hv) + " closed while its operation is pending");
    forget_ops([hv](const Op& o) { return o.event == hv; });
  } else {
    // Closing a file ends its operations; those still pending are cancelled.
    // Another thread's operation ends while that thread waits for it; one of
    // the closing thread's own cannot be waited for any more, so its record
    // is being given up while the platform still owns it.
    const std::thread::id me = std::this_thread::get_id();
    for (Op& op : st().ops) {
      if (op.file != hv || op.state != OpState::kPending) continue;
      if (op.thread == me)
        violation("CloseHandle " + hname(hv) + " with an operation of the closing thread still pending");
      else
        complete(op, ERROR_OPERATION_ABORTED, nullptr);
    }
    // Runs after the loop, since removing elements from ops while walking it would upset the
    // iteration. Finished operations whose results were not collected go too.
    forget_ops([hv](const Op& o) { return o.file == hv; });
    Interface* i = iface_by_id(it->second.iface_id);
    // Once the module has been removed and has returned, a newer file may hold this pipe. Closing
    // the old one must not mark it free, so the generations have to match.
    if (i && i->generation == it->second.generation) i->open[it->second.pipe] = false;
  }
  st().objects.erase(it);
  last_error = ERROR_SUCCESS;
  return TRUE;
}
