// Bounded overlapped transfers on a channel slot. Shared by both editions.
#pragma once

#include "edition.h"

// One overlapped ReadFile (kRead) or WriteFile (kWrite) of `length` bytes on
// the channel in *slot, waiting at most timeoutMs for it. 1 when it completed
// (*transferred the count), and for a read that timed out with nothing
// received (*transferred 0); 0 otherwise (*transferred 0). A null slot or an
// empty one gives 0 with *transferred untouched. transferred may be null.
// When it returns, the platform has finished with buffer and with the
// transfer's own event and record. Written only in the read direction.
int transfer(HANDLE* slot, Direction dir, void* buffer, uint32_t length, uint32_t* transferred,
             uint32_t timeoutMs);
