// The process-wide tables of tavro_dll. The TableLock (lock.h) guards all of
// them: every function that reads or writes them runs with it held, except
// the transfers, which read only a channel slot.
#pragma once

#include "devquery.h"
#include "lock.h"

// The channels of device number d (the pair both editions keep, edition.h).
extern ChannelPair ChannelTable[MAX_DEVICES];

// Registry row r: a module interface registered on the machine.
struct RegistryRow {
  uint32_t id;  // 0 when no scan has filled the row
  char* path;   // owned copy from the heap, or null
};
extern RegistryRow RegistryTable[MAX_DEVICES];
extern uint32_t RegDevCount;
// Entry d: the registry number of device number d, or DEVNO_NONE.
extern uint32_t DevNoMap[MAX_DEVICES];
extern DetailRecord DetailBuffer;

// The module a read channel was opened for, by id: kept while the channel is
// open and after the library closed it because a transfer failed, so that
// the library reopens that module or nothing. `known` is false when the
// channel was never opened, or the application closed it.
struct ReadModule {
  bool known;
  uint32_t id;
};
extern ReadModule ReadModules[MAX_DEVICES];

// The id of a device path of n characters.
uint32_t path_id(const char* path, size_t n);

// Runs the registry scan into RegistryTable; returns the rows filled (the caller
// stores it in RegDevCount). The path copies it replaces go to retired[row]
// when retired is given (the caller frees them), and are freed otherwise.
uint32_t scan_registry(char** retired);

// Releases every row's path copy.
void free_paths();
uint32_t find_id(uint32_t id);  // lowest row holding id (all 512 rows), or DEVNO_NONE
// The registry row below RegDevCount whose path is exactly `path`, or DEVNO_NONE.
uint32_t registry_row(const char* path);
// Appends `path` to the registry as row RegDevCount, with its id; returns
// the row, or DEVNO_NONE when the registry is full or the copy cannot be had.
// What a longer earlier scan left in that row is replaced.
uint32_t register_path(const char* path);
