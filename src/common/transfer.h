// Bounded overlapped transfers on a channel. Shared by both editions.
#pragma once

#include "edition.h"

// One overlapped ReadFile (kRead) or WriteFile (kWrite) of `length` bytes on
// channel h, waiting at most timeoutMs for it. 1 when it completed
// (*transferred the count), and for a read that timed out (*transferred the
// bytes that arrived before the cancel took effect, usually 0); 0 otherwise,
// with *transferred what went through (0, or the part of a write that reached
// the module before the cancel) and the reason in the last error. An empty
// channel (INVALID_HANDLE_VALUE) gives 0 with *transferred untouched.
// transferred may be null. When it returns, the platform has finished with
// buffer and with the transfer's own event and record. Written only in the
// read direction.
int transfer_on(HANDLE h, Direction dir, void* buffer, uint32_t length, uint32_t* transferred, uint32_t timeoutMs);

// The same on the channel in *slot; a null slot gives 0.
int transfer(HANDLE* slot, Direction dir, void* buffer, uint32_t length, uint32_t* transferred,
             uint32_t timeoutMs);
