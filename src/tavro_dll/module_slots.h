// The table of module handles (module.cpp), as the started transfers of the
// completion queues (queue.cpp) need it.
#pragma once

#include <atomic>
#include <stdint.h>

#include "tables.h"

namespace handles {

// A handle value: the slot's index + 1 below kIndexBits, its generation
// above. Queues number themselves the same way.
constexpr uintptr_t kIndexBits = 10;
constexpr uintptr_t kIndexMask = (uintptr_t{1} << kIndexBits) - 1;
constexpr uint32_t kMaxGeneration = 0x3FFFFF;  // the value fits in 32 bits

inline uintptr_t value_of(uint32_t index, uint32_t generation) {
  return uintptr_t{generation} << kIndexBits | (index + 1);
}

enum class State { kFree, kOpening, kOpen, kClosing };

// A transfer begun by TAVROStartRead or TAVROStartWrite. From its start until
// it is finished (its result taken, under the slot's lock) the platform may
// hold `ov` and the caller's buffer, and the channel is the transfer's.
struct Started {
  OVERLAPPED ov;        // its event is the queue's
  bool in_use;
  bool retried;         // a read gets one more try on a fresh channel
  bool timed_out;       // its queue cancelled it at its deadline
  HANDLE file;          // the channel it runs on
  void* buffer;
  uint32_t length;
  uint32_t serial;      // tells this transfer from the slot's earlier ones
  uint32_t entered;     // the slot's cancel count when it (re)started
  uintptr_t queue;      // value of its queue
  uintptr_t tag;
};

struct Channel {
  HANDLE file;   // INVALID_HANDLE_VALUE after a failure, until reopened
  HANDLE event;  // manual-reset; the platform resets it as each transfer begins
  bool busy;     // a transfer holds the channel
  Started started;
};

struct Slot {
  SRWLOCK lock;                 // guards all but `cancels`
  CONDITION_VARIABLE changed;   // a channel freed, a transfer left, a cancel
  State state;
  uint32_t generation;          // of the value given out at the last open
  uint32_t active;              // transfers inside a call
  uint32_t waiting;             // threads asleep on `changed`
  uint32_t serials;             // of the started transfers
  // Bumped by every cancel and by the close. A transfer ends when it moves
  // past the value it saw on entry; read without the lock between starting
  // its operation and waiting for it.
  std::atomic<uint32_t> cancels;
  char path[sizeof(DetailRecord::path)];
  Channel ch[2];
};

extern Slot Slots[MAX_DEVICES];

// The slot a value names, locked, if it is an open handle; null otherwise.
Slot* lock_open(TAVRO_MODULE module);
void unlock_and_wake(Slot& s);
// The channel of `dir`, reopened on the handle's path if a failure closed
// it; INVALID_HANDLE_VALUE with the reason. The caller holds the channel.
HANDLE ready_channel(Slot& s, Direction dir);
// Closes the channel of `dir` after a failure; the next transfer reopens it.
void drop_channel(Slot& s, Direction dir);

inline TAVRO_MODULE module_value(const Slot& s) {
  return reinterpret_cast<TAVRO_MODULE>(value_of(static_cast<uint32_t>(&s - Slots), s.generation));
}

// For a closing slot with no call inside (queue.cpp): waits until the
// platform is done with its started transfers (cancelled already), finishes
// them and reports them on their queues. Called with the slot's lock held;
// returns with it released.
void end_started(Slot& s);
// At process detach: cancels the slot's started transfers and waits until
// the platform is done with them; nothing is reported.
void abandon_started(Slot& s);

}  // namespace handles
