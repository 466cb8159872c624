#pragma once

#include "edition.h"

// Closes the channel in *slot: cancels its I/O and closes the handle. 1 when
// the slot was empty or is now empty; otherwise CloseHandle's failure (its
// reason in the last error), and the slot keeps the handle for a later try.
BOOL close_channel(HANDLE* slot);
