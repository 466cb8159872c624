// How overlapped operations end: completed, cancelled, fed by the module,
// forgotten. ReadFile and WriteFile begin them (io.cpp); waits, CloseHandle
// and the control interface end them through these.
#include "state.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace winsim::internal {

void complete(Op& op, DWORD error, const std::vector<uint8_t>* data) {
  op.state = OpState::kDone;
  op.error = error;
  if (op.pipe == kReadPipe && error == 0) {
    Interface* i = nullptr;
    auto f = st().objects.find(op.file);
    if (f != st().objects.end()) i = iface_by_id(f->second.iface_id);
    DWORD n = 0;
    if (data) {
      n = static_cast<DWORD>(std::min<size_t>(op.length, data->size()));
      std::memcpy(op.read_buf, data->data(), n);
    } else if (i) {
      while (n < op.length && !i->to_host.empty()) {
        op.read_buf[n++] = i->to_host.front();
        i->to_host.pop_front();
      }
    }
    op.bytes = n;
  }
  const bool partial = op.fate.kind == Fate::kPartial && error == ERROR_OPERATION_ABORTED;
  if (partial && op.pipe == kReadPipe) {
    // Cancelled after part of the read had arrived.
    op.bytes = static_cast<DWORD>(std::min<size_t>(op.length, op.fate.bytes.size()));
    std::memcpy(op.read_buf, op.fate.bytes.data(), op.bytes);
  }
  if (op.pipe == kWritePipe) {
    // The module sees the bytes of a write that completes, and the part of
    // a partial one; a cancelled or failed one delivers none and counts none.
    if (error != 0 && !partial) op.bytes = 0;
    auto f = st().objects.find(op.file);
    Interface* i = f != st().objects.end() ? iface_by_id(f->second.iface_id) : nullptr;
    if (i && op.bytes) i->from_host.insert(i->from_host.end(), op.write_buf, op.write_buf + op.bytes);
  }
  op.ov->Internal = error;
  op.ov->InternalHigh = op.bytes;
  if (op.event) signal_event(op.event);
  cv.notify_all();
}

void complete_by_fate(Op& op) {
  const std::vector<uint8_t>* data = op.fate.use_bytes ? &op.fate.bytes : nullptr;
  DWORD err = op.fate.kind == Fate::kPendingFail ? op.fate.error : 0;
  complete(op, err, data);
}

Op* op_for(const OVERLAPPED* ov) {
  for (Op& op : st().ops)
    if (op.ov == ov) return &op;
  return nullptr;
}

Op* land_cancel(Lock& l, const OVERLAPPED* ov) {
  if (st().real_waits)
    cv.wait_for(l, std::chrono::milliseconds(1), [&] {
      Op* o = op_for(ov);
      return !o || o->state != OpState::kPending;
    });
  Op* op = op_for(ov);
  if (op && op->state == OpState::kPending) complete(*op, ERROR_OPERATION_ABORTED, nullptr);
  return op;
}

Op* pending_op_for_event(uintptr_t ev) {
  for (Op& op : st().ops)
    if (op.event == ev && op.state == OpState::kPending) return &op;
  return nullptr;
}

void forget_ops(const std::function<bool(const Op&)>& pred) {
  st().ops.erase(std::remove_if(st().ops.begin(), st().ops.end(), pred), st().ops.end());
}

void feed_pending_reads(Interface& i) {
  for (Op& op : st().ops) {
    if (op.state != OpState::kPending || !op.natural || op.pipe != kReadPipe) continue;
    auto f = st().objects.find(op.file);
    if (f == st().objects.end() || f->second.iface_id != i.id) continue;
    if (i.to_host.empty()) return;
    complete(op, 0, nullptr);
  }
}

}  // namespace winsim::internal
