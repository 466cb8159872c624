#include "lock.h"

#include <stdint.h>

// A ticket lock: each caller draws the next number and enters when it is
// served, so the lock is taken in the order the callers came. A slim lock
// alone lets a thread that releases and takes it again in a loop go first
// time after time, and a call queued behind it could wait without end.
static SRWLOCK Guard = SRWLOCK_INIT;  // guards the three counters
static CONDITION_VARIABLE Turn = CONDITION_VARIABLE_INIT;
static uint32_t NextTicket, NowServing, Waiting;

TableLock::TableLock() {
  AcquireSRWLockExclusive(&Guard);
  const uint32_t ticket = NextTicket++;
  while (ticket != NowServing) {
    ++Waiting;
    SleepConditionVariableSRW(&Turn, &Guard, INFINITE, 0);
    --Waiting;
  }
  ReleaseSRWLockExclusive(&Guard);
}

TableLock::~TableLock() {
  AcquireSRWLockExclusive(&Guard);
  ++NowServing;
  const bool queued = Waiting != 0;
  ReleaseSRWLockExclusive(&Guard);
  // Every waiter wakes and checks its number; only the next one goes on.
  if (queued) WakeAllConditionVariable(&Turn);
}

uint32_t TableLock::queued() {
  AcquireSRWLockExclusive(&Guard);
  const uint32_t n = Waiting;
  ReleaseSRWLockExclusive(&Guard);
  return n;
}
