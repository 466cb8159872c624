// What the shared sources (close, transfers, read with reopen, decoder,
// helpers) need from the edition they are linked into. Each edition defines
// these for its own tables and capacity; the shared code never sees a table.
#pragma once

#include "platform.h"
#include "tavro_dll.h"

enum Direction { kWrite, kRead };

// The channel slot of one direction of device number devNo, or null when the
// edition's table has no such row.
HANDLE* channel_slot(uint32_t devNo, Direction dir);

// Also supplied by each edition under their exported names:
// TAVROGetDeviceCount (the refresh) and TAVROOpenRd (used by TAVRORead).
