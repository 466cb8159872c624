// Completion queues: transfers on module handles that run while no thread
// waits for them, each reported once, on its queue, when it ends.
//
// Every transfer started on a queue has the queue's one manual-reset event in
// its record, so the platform sets that event whenever any of them ends. A
// thread in TAVROGetCompletion resets the event, then looks at every started
// transfer's record (HasOverlappedIoCompleted): one that ends after the reset
// sets the event again, so no end goes unseen, and no number of transfers
// needs more than the one event. The platform also resets the event as each
// transfer begins, which may hide an end seen by nobody yet: whoever begins
// one sets the event afterwards when a waiter is parked. A waiter looks
// before it resets the event, so a transfer that has ended by the time its
// completion is asked for costs no platform call of the queue's.
//
// A started transfer lives in its handle's slot (module_slots.h), so that the
// record the platform holds never moves or goes away; the queue keeps a list
// of (slot, direction, serial) entries naming them. Lock order: a queue's
// lock, then a slot's. Time-outs are cancels the queue's waiters make when a
// deadline passes.
#include <stdlib.h>
#include <string.h>

#include "module_slots.h"

using namespace handles;

namespace {

constexpr uint32_t kMaxQueues = 64;
constexpr uint32_t kMaxEntries = 2 * MAX_DEVICES;  // one per channel of every handle

struct Entry {
  uint16_t index;
  uint8_t dir;
  uint32_t serial;
  uintptr_t tag;
  ULONGLONG deadline;  // 0: none
};

struct Queue {
  SRWLOCK lock;
  CONDITION_VARIABLE left;  // a caller left
  State state;
  uint32_t generation;
  uint32_t inside;  // calls in progress that use the event or the lists
  uint32_t parked;  // waiters asleep on the event, or about to be
  HANDLE event;
  Entry* entries;  // kMaxEntries
  uint32_t pending;
  TAVRO_COMPLETION* done;  // ring of completions not yet taken
  uint32_t head, count, capacity;
};

Queue Queues[kMaxQueues];

Queue* lock_queue(TAVRO_QUEUE queue) {
  const uintptr_t v = reinterpret_cast<uintptr_t>(queue);
  const uintptr_t index = (v & kIndexMask) - 1;
  const uintptr_t generation = v >> kIndexBits;
  if (index >= kMaxQueues || generation == 0 || generation > kMaxGeneration) return nullptr;
  Queue& q = Queues[index];
  AcquireSRWLockExclusive(&q.lock);
  if (q.state == State::kOpen && q.generation == generation) return &q;
  ReleaseSRWLockExclusive(&q.lock);
  return nullptr;
}

uintptr_t queue_value(const Queue& q) { return value_of(static_cast<uint32_t>(&q - Queues), q.generation); }

// Marks a call inside an open queue, so that the close waits for it.
Queue* enter(TAVRO_QUEUE queue) {
  Queue* q = lock_queue(queue);
  if (!q) return nullptr;
  ++q->inside;
  ReleaseSRWLockExclusive(&q->lock);
  return q;
}

void leave(Queue& q) {
  AcquireSRWLockExclusive(&q.lock);
  --q.inside;
  ReleaseSRWLockExclusive(&q.lock);
  WakeAllConditionVariable(&q.left);
}

// Makes room for one more completion, with the queue's lock held.
bool room(Queue& q) {
  if (q.count == q.capacity) {
    const uint32_t grown = q.capacity * 2;
    auto* ring = static_cast<TAVRO_COMPLETION*>(malloc(sizeof(TAVRO_COMPLETION) * grown));
    if (!ring) return false;
    for (uint32_t k = 0; k < q.count; ++k) ring[k] = q.done[(q.head + k) % q.capacity];
    free(q.done);
    q.done = ring;
    q.head = 0;
    q.capacity = grown;
  }
  return true;
}

// Appends a completion, with the queue's lock held.
bool push_done(Queue& q, const TAVRO_COMPLETION& c) {
  if (!room(q)) return false;
  q.done[(q.head + q.count) % q.capacity] = c;
  ++q.count;
  return true;
}

// Frees what a queue holds and marks it free; no transfer uses its event.
void release(Queue& q) {
  if (q.event) CloseHandle(q.event);
  free(q.entries);
  free(q.done);
  q.event = nullptr;
  q.entries = nullptr;
  q.done = nullptr;
  q.pending = q.count = 0;
  q.state = State::kFree;
}

// Tells the waiters asleep on the queue's event that something changed, with
// the queue's lock held. A waiter looks at everything before it parks, so
// with none parked there is nobody to tell, and a transfer or completion
// costs no platform call for it.
void wake(Queue& q) {
  if (q.parked) SetEvent(q.event);
}

// Reports a completion on the queue with this value, if it is still open.
void report(uintptr_t queue, const TAVRO_COMPLETION& c) {
  Queue* q = lock_queue(reinterpret_cast<TAVRO_QUEUE>(queue));
  if (!q) return;
  push_done(*q, c);
  wake(*q);
  ReleaseSRWLockExclusive(&q->lock);
}

// Begins the operation of a started transfer on its channel. 0, or the
// reason it could not begin (nothing went out then).
DWORD begin(Started& t, Direction dir, HANDLE file, HANDLE event) {
  memset(&t.ov, 0, sizeof t.ov);
  t.ov.hEvent = event;
  t.file = file;
  const BOOL ok = dir == kRead ? ReadFile(file, t.buffer, t.length, nullptr, &t.ov)
                               : WriteFile(file, t.buffer, t.length, nullptr, &t.ov);
  if (ok) return 0;
  const DWORD error = GetLastError();
  return error == ERROR_IO_PENDING ? 0 : error;
}

// Begins the operation on the channel, reopened if a failure closed it, with
// one more try on a fresh channel when the platform refuses it at the call.
// The caller holds the channel and counts as a call inside the slot.
DWORD begin_on_channel(Slot& s, Direction dir, Started& t, HANDLE event) {
  DWORD error = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const HANDLE h = ready_channel(s, dir);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    error = begin(t, dir, h, event);
    if (!error) {
      // A cancel that came before the operation began found nothing to end.
      if (s.cancels.load() != t.entered) CancelIoEx(h, &t.ov);
      return 0;
    }
    drop_channel(s, dir);
  }
  return error;
}

// How a started transfer whose operation has ended ended, as the
// synchronous transfers say it. Slot locked.
TAVRO_COMPLETION result_of(Slot& s, Direction dir, bool* failed) {
  Started& t = s.ch[dir].started;
  TAVRO_COMPLETION c{t.tag, module_value(s), 0, 0};
  DWORD n = 0;
  *failed = false;
  if (GetOverlappedResult(t.file, &t.ov, &n, FALSE)) {
    c.transferred = n;
    return c;
  }
  const DWORD error = GetLastError();
  c.transferred = n;
  if (error == ERROR_OPERATION_ABORTED) {
    // What went through before the cancel is the caller's; a read that saw
    // its time-out pass with nothing is an empty read, a write that did is a
    // time-out.
    if (n > 0) return c;
    if (t.timed_out) c.error = dir == kRead ? 0 : ERROR_TIMEOUT;
    else c.error = ERROR_OPERATION_ABORTED;
    return c;
  }
  *failed = true;
  if (dir == kRead && n > 0) return c;
  c.error = error ? error : ERROR_GEN_FAILURE;
  return c;
}

// Gives the channel back after a started transfer ended, slot locked. A
// channel the transfer found broken is taken out first; the caller closes
// what this returns once it has unlocked the slot.
HANDLE free_channel(Slot& s, Direction dir, bool broken) {
  Channel& c = s.ch[dir];
  HANDLE h = INVALID_HANDLE_VALUE;
  if (broken && c.file == c.started.file) {
    h = c.file;
    c.file = INVALID_HANDLE_VALUE;
  }
  c.started.in_use = false;
  c.busy = false;
  return h;
}

void close_broken(HANDLE h) {
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

enum class Seen { kGone, kRunning, kDone };

// Looks at one entry, with the queue's lock held: a transfer still running
// is cancelled once its deadline passed; one that ended is finished into
// *out, or, a read that failed for the first time, begun again on a fresh
// channel.
Seen look(Queue& q, Entry& e, ULONGLONG now, TAVRO_COMPLETION* out) {
  Slot& s = Slots[e.index];
  const Direction dir = static_cast<Direction>(e.dir);
  AcquireSRWLockExclusive(&s.lock);
  Started& t = s.ch[dir].started;
  if (!t.in_use || t.serial != e.serial) {
    ReleaseSRWLockExclusive(&s.lock);
    return Seen::kGone;  // finished by the handle's close
  }
  if (!HasOverlappedIoCompleted(&t.ov)) {
    if (e.deadline && !t.timed_out && now >= e.deadline) {
      t.timed_out = true;
      CancelIoEx(t.file, &t.ov);
    }
    ReleaseSRWLockExclusive(&s.lock);
    return Seen::kRunning;
  }
  bool failed = false;
  *out = result_of(s, dir, &failed);
  if (failed) {
    const bool again = dir == kRead && out->transferred == 0 && !t.retried && s.state == State::kOpen;
    if (again) {
      // As a synchronous read does: the channel is reopened on the same
      // path and the read tried once more, so that a module unplugged and
      // plugged in again is read again at once.
      t.retried = true;
      t.entered = s.cancels.load();
      ++s.active;
      ReleaseSRWLockExclusive(&s.lock);
      drop_channel(s, dir);
      const DWORD error = begin_on_channel(s, dir, t, q.event);
      // Its begin reset the event, perhaps after another transfer ended,
      // even one this sweep has looked at already: this thread too looks
      // again before it parks.
      SetEvent(q.event);
      AcquireSRWLockExclusive(&s.lock);
      --s.active;
      if (!error) {
        unlock_and_wake(s);
        return Seen::kRunning;
      }
      out->error = error;
      free_channel(s, dir, false);
      unlock_and_wake(s);
      return Seen::kDone;
    }
  }
  const HANDLE broken = free_channel(s, dir, failed);
  unlock_and_wake(s);
  close_broken(broken);
  return Seen::kDone;
}

// Finishes what ended, queues its completions, and gives the earliest
// deadline still to come (0: none). The queue's lock is held.
ULONGLONG sweep(Queue& q) {
  const ULONGLONG now = GetTickCount64();
  ULONGLONG next = 0;
  uint32_t kept = 0;
  for (uint32_t k = 0; k < q.pending; ++k) {
    Entry e = q.entries[k];
    if (!room(q)) {
      // Nothing can be reported until memory is had: the rest wait.
      q.entries[kept++] = e;
      continue;
    }
    TAVRO_COMPLETION c;
    const Seen seen = look(q, e, now, &c);
    if (seen == Seen::kDone) push_done(q, c);
    if (seen != Seen::kRunning) continue;
    q.entries[kept++] = e;
    // One past its deadline was cancelled; its end sets the event.
    if (e.deadline > now && (next == 0 || e.deadline < next)) next = e.deadline;
  }
  q.pending = kept;
  return next;
}

// Waits, with the slot locked, until the platform is done with the started
// transfer of `dir` (cancelled already) or someone finished it.
void wait_ended(Slot& s, Direction dir, uint32_t serial) {
  Started& t = s.ch[dir].started;
  while (t.in_use && t.serial == serial && !HasOverlappedIoCompleted(&t.ov)) {
    // A cancelled operation ends in moments; nothing signals the slot
    // when it does, so look again each millisecond.
    ++s.waiting;
    SleepConditionVariableSRW(&s.changed, &s.lock, 1, 0);
    --s.waiting;
  }
}

// Ends the started transfer of `dir` numbered `serial` if it is still there:
// cancels it, waits until the platform is done with it and finishes it into
// *out, slot locked throughout. False when it was gone, or ended and was
// finished by its queue meanwhile. *broken: a channel to close once the slot
// is unlocked.
bool end_one(Slot& s, Direction dir, uint32_t serial, TAVRO_COMPLETION* out, HANDLE* broken) {
  Started& t = s.ch[dir].started;
  if (!t.in_use || t.serial != serial) return false;
  if (!HasOverlappedIoCompleted(&t.ov)) CancelIoEx(t.file, &t.ov);
  wait_ended(s, dir, serial);
  if (!t.in_use || t.serial != serial) return false;
  bool failed = false;
  *out = result_of(s, dir, &failed);
  *broken = free_channel(s, dir, failed);
  return true;
}

int start(TAVRO_MODULE module, Direction dir, void* buffer, uint32_t length, uint32_t timeoutMs,
          TAVRO_QUEUE queue, uintptr_t tag) {
  if (!buffer && length > 0) return fail_with(ERROR_INVALID_PARAMETER, 0);
  Queue* qp = enter(queue);
  if (!qp) return fail_with(ERROR_INVALID_HANDLE, 0);
  Queue& q = *qp;
  Slot* sp = lock_open(module);
  if (!sp) {
    leave(q);
    return fail_with(ERROR_INVALID_HANDLE, 0);
  }
  Slot& s = *sp;
  Channel& c = s.ch[dir];
  if (c.busy) {
    ReleaseSRWLockExclusive(&s.lock);
    leave(q);
    return fail_with(ERROR_BUSY, 0);
  }
  c.busy = true;
  ++s.active;
  Started& t = c.started;
  t.in_use = true;
  t.retried = false;
  t.timed_out = false;
  t.file = INVALID_HANDLE_VALUE;
  t.buffer = buffer;
  t.length = length;
  t.serial = ++s.serials;
  t.entered = s.cancels.load();
  t.queue = queue_value(q);
  t.tag = tag;
  t.ov.Internal = STATUS_PENDING;
  const Entry e{static_cast<uint16_t>(&s - Slots), static_cast<uint8_t>(dir), t.serial, tag,
                timeoutMs == INFINITE ? 0 : GetTickCount64() + timeoutMs};
  ReleaseSRWLockExclusive(&s.lock);

  const DWORD error = begin_on_channel(s, dir, t, q.event);
  if (!error) {
    AcquireSRWLockExclusive(&q.lock);
    q.entries[q.pending++] = e;  // room for every channel of every handle
    // A parked waiter learns of the deadline, and of whatever ended before
    // the begin reset the event.
    wake(q);
    ReleaseSRWLockExclusive(&q.lock);
  }
  AcquireSRWLockExclusive(&s.lock);
  if (error) free_channel(s, dir, false);  // begin_on_channel dropped a broken one
  --s.active;
  unlock_and_wake(s);
  leave(q);
  return error ? fail_with(error, 0) : 1;
}

}  // namespace

void handles::end_started(Slot& s) {
  TAVRO_COMPLETION ended[2];
  uintptr_t queues[2];
  HANDLE broken[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
  int n = 0;
  for (int d = kWrite; d <= kRead; ++d) {
    const Direction dir = static_cast<Direction>(d);
    if (end_one(s, dir, s.ch[dir].started.serial, &ended[n], &broken[d])) queues[n++] = s.ch[dir].started.queue;
  }
  ReleaseSRWLockExclusive(&s.lock);
  for (HANDLE h : broken) close_broken(h);
  for (int k = 0; k < n; ++k) report(queues[k], ended[k]);
}

void handles::abandon_started(Slot& s) {
  AcquireSRWLockExclusive(&s.lock);
  HANDLE broken[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
  for (int d = kWrite; d <= kRead; ++d) {
    const Direction dir = static_cast<Direction>(d);
    TAVRO_COMPLETION unused;
    end_one(s, dir, s.ch[dir].started.serial, &unused, &broken[d]);
  }
  ReleaseSRWLockExclusive(&s.lock);
  for (HANDLE h : broken) close_broken(h);
}

extern "C" int TAVRO_CALL TAVROCreateQueue(TAVRO_QUEUE* queue) {
  if (!queue) return fail_with(ERROR_INVALID_PARAMETER, 0);
  *queue = nullptr;
  for (Queue& q : Queues) {
    AcquireSRWLockExclusive(&q.lock);
    if (q.state != State::kFree) {
      ReleaseSRWLockExclusive(&q.lock);
      continue;
    }
    q.event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    q.entries = static_cast<Entry*>(malloc(sizeof(Entry) * kMaxEntries));
    q.capacity = 64;
    q.done = static_cast<TAVRO_COMPLETION*>(malloc(sizeof(TAVRO_COMPLETION) * q.capacity));
    if (!q.event || !q.entries || !q.done) {
      const DWORD error = q.event ? ERROR_NOT_ENOUGH_MEMORY : GetLastError();
      release(q);
      ReleaseSRWLockExclusive(&q.lock);
      return fail_with(error, 0);
    }
    q.pending = q.head = q.count = q.inside = q.parked = 0;
    q.generation = q.generation % kMaxGeneration + 1;
    q.state = State::kOpen;
    *queue = reinterpret_cast<TAVRO_QUEUE>(queue_value(q));
    ReleaseSRWLockExclusive(&q.lock);
    return 1;
  }
  return fail_with(ERROR_TOO_MANY_OPEN_FILES, 0);
}

extern "C" int TAVRO_CALL TAVROStartRead(TAVRO_MODULE module, void* buffer, uint32_t length, uint32_t timeoutMs,
                                         TAVRO_QUEUE queue, uintptr_t tag) {
  return start(module, kRead, buffer, length, timeoutMs, queue, tag);
}

extern "C" int TAVRO_CALL TAVROStartWrite(TAVRO_MODULE module, const void* buffer, uint32_t length,
                                          uint32_t timeoutMs, TAVRO_QUEUE queue, uintptr_t tag) {
  return start(module, kWrite, const_cast<void*>(buffer), length, timeoutMs, queue, tag);
}

extern "C" int TAVRO_CALL TAVROGetCompletion(TAVRO_QUEUE queue, TAVRO_COMPLETION* completion, uint32_t timeoutMs) {
  if (!completion) return fail_with(ERROR_INVALID_PARAMETER, 0);
  Queue* qp = enter(queue);
  if (!qp) return fail_with(ERROR_INVALID_HANDLE, 0);
  Queue& q = *qp;
  const ULONGLONG began = timeoutMs == INFINITE ? 0 : GetTickCount64();
  bool parked = false;
  for (;;) {
    AcquireSRWLockExclusive(&q.lock);
    if (parked) --q.parked;
    parked = false;
    if (q.state != State::kOpen) {
      ReleaseSRWLockExclusive(&q.lock);
      leave(q);
      return fail_with(ERROR_OPERATION_ABORTED, 0);
    }
    ULONGLONG next = sweep(q);
    if (q.count == 0) {
      // Nothing yet: reset, then look again, so that an end after the
      // reset sets the event for the wait.
      ResetEvent(q.event);
      next = sweep(q);
    }
    if (q.count > 0) {
      *completion = q.done[q.head];
      q.head = (q.head + 1) % q.capacity;
      --q.count;
      if (q.count > 0) wake(q);  // for another waiter
      ReleaseSRWLockExclusive(&q.lock);
      leave(q);
      return 1;
    }
    const ULONGLONG now = GetTickCount64();
    DWORD wait = INFINITE;
    if (timeoutMs != INFINITE) {
      const ULONGLONG spent = now - began;
      if (spent >= timeoutMs) {
        ReleaseSRWLockExclusive(&q.lock);
        leave(q);
        return fail_with(ERROR_TIMEOUT, 0);
      }
      wait = static_cast<DWORD>(timeoutMs - spent);
    }
    if (next != 0 && next - now < wait) wait = static_cast<DWORD>(next - now);
    const HANDLE event = q.event;
    ++q.parked;
    parked = true;
    ReleaseSRWLockExclusive(&q.lock);
    if (WaitForSingleObject(event, wait) == WAIT_FAILED) {
      // Not to be looked at again and again: the caller hears why.
      const DWORD error = GetLastError();
      AcquireSRWLockExclusive(&q.lock);
      --q.parked;
      ReleaseSRWLockExclusive(&q.lock);
      leave(q);
      return fail_with(error ? error : ERROR_GEN_FAILURE, 0);
    }
  }
}

extern "C" int TAVRO_CALL TAVROCancelTransfer(TAVRO_QUEUE queue, uintptr_t tag) {
  Queue* q = lock_queue(queue);
  if (!q) return fail_with(ERROR_INVALID_HANDLE, 0);
  bool found = false;
  for (uint32_t k = 0; k < q->pending; ++k) {
    const Entry& e = q->entries[k];
    if (e.tag != tag) continue;
    Slot& s = Slots[e.index];
    AcquireSRWLockExclusive(&s.lock);
    Started& t = s.ch[e.dir].started;
    if (t.in_use && t.serial == e.serial && !HasOverlappedIoCompleted(&t.ov)) {
      CancelIoEx(t.file, &t.ov);
      found = true;
    }
    ReleaseSRWLockExclusive(&s.lock);
  }
  ReleaseSRWLockExclusive(&q->lock);
  return found ? 1 : fail_with(ERROR_NOT_FOUND, 0);
}

extern "C" int TAVRO_CALL TAVROPostCompletion(TAVRO_QUEUE queue, uintptr_t tag) {
  Queue* q = lock_queue(queue);
  if (!q) return fail_with(ERROR_INVALID_HANDLE, 0);
  const bool queued = push_done(*q, TAVRO_COMPLETION{tag, nullptr, 0, 0});
  if (queued) wake(*q);
  ReleaseSRWLockExclusive(&q->lock);
  return queued ? 1 : fail_with(ERROR_NOT_ENOUGH_MEMORY, 0);
}

extern "C" int TAVRO_CALL TAVROCloseQueue(TAVRO_QUEUE queue) {
  Queue* qp = lock_queue(queue);
  if (!qp) return fail_with(ERROR_INVALID_HANDLE, 0);
  Queue& q = *qp;
  // From here on the value is refused; waiters leave, starts in progress
  // finish theirs.
  q.state = State::kClosing;
  SetEvent(q.event);
  while (q.inside != 0) SleepConditionVariableSRW(&q.left, &q.lock, INFINITE, 0);
  for (uint32_t k = 0; k < q.pending; ++k) {
    const Entry& e = q.entries[k];
    Slot& s = Slots[e.index];
    const Direction dir = static_cast<Direction>(e.dir);
    AcquireSRWLockExclusive(&s.lock);
    TAVRO_COMPLETION unused;
    HANDLE broken = INVALID_HANDLE_VALUE;
    end_one(s, dir, e.serial, &unused, &broken);
    unlock_and_wake(s);
    close_broken(broken);
  }
  release(q);
  ReleaseSRWLockExclusive(&q.lock);
  return 1;
}

void close_queues() {
  for (Queue& q : Queues)
    if (q.state == State::kOpen) release(q);
}

int queue_events() {
  int n = 0;
  for (Queue& q : Queues) {
    AcquireSRWLockExclusive(&q.lock);
    n += q.state != State::kFree && q.event != nullptr;
    ReleaseSRWLockExclusive(&q.lock);
  }
  return n;
}

int started_running() {
  int n = 0;
  for (Slot& s : Slots) {
    AcquireSRWLockExclusive(&s.lock);
    for (const Channel& c : s.ch) n += c.started.in_use && !HasOverlappedIoCompleted(&c.started.ov);
    ReleaseSRWLockExclusive(&s.lock);
  }
  return n;
}
