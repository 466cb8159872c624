// What the shared sources (opens by device number, close, transfers, read
// with reopen, decoder, helpers) need from the edition they are linked into.
// Each edition defines these for its own tables and capacity; the shared
// code never sees a table.
#pragma once

#include "lock.h"
#include "platform.h"
#include "tavro_dll.h"

enum Direction { kWrite, kRead };

// The two channels of one device number, as each edition's table keeps them.
struct ChannelPair {
  HANDLE hWrite;
  HANDLE hRead;
};

// The channel slot of one direction of device number devNo, or null when the
// edition's table has no such row.
HANDLE* channel_slot(uint32_t devNo, Direction dir);

// The rest runs with the TableLock held.

// The refresh: numbers the attached modules anew and returns their count.
uint32_t refresh();

// One attempt to open a channel of devNo on the numbering of the last
// refresh. A read channel it opens remembers the module it was opened for.
// False with the reason in the last error.
bool open_attempt(uint32_t devNo, Direction dir);

// The application's open (open_channel.cpp): an attempt, and after a refresh one
// more; a read channel's memory of its module ends first.
bool open_channel(uint32_t devNo, Direction dir);

// A read channel that the library closed itself (its transfer failed)
// remembers its module. Whether the empty read slot of devNo does.
bool remembers_module(uint32_t devNo);
// Refreshes, then reopens the read channel of devNo on the module it
// remembers if devNo still stands for that module; otherwise fails with
// ERROR_DEVICE_NOT_CONNECTED and opens nothing. The memory stays either way.
bool reopen_remembered(uint32_t devNo);
// Ends the memory: the application has closed or opened the channel itself.
void forget_module(uint32_t devNo);
