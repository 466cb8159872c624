// The process-wide tables of tavro_dll. No lock guards them: see the thread
// rules in tavro_dll.h.
#pragma once

#include "devquery.h"

// One row of DevTable. The row index plays two roles: hWrite and hRead are
// the channels of device number r; id and path describe registry entry r.
struct DevRecord {
  HANDLE hWrite;
  HANDLE hRead;
  uint32_t id;  // 0 when no scan has filled the row
  char* path;   // owned copy from the heap, or null
};

extern DevRecord DevTable[MAX_DEVICES];
extern uint32_t RegDevCount;
// Entry d: the registry number of device number d, or DEVNO_NONE.
extern uint32_t DevNoMap[MAX_DEVICES];
extern DetailRecord DetailBuffer;

// The id of a device path of n characters.
uint32_t path_id(const char* path, size_t n);

// Runs the registry scan into DevTable; returns the rows filled (the caller
// stores it in RegDevCount).
uint32_t scan_registry();

// Releases every row's path copy.
void free_paths();
uint32_t find_id(uint32_t id);  // lowest row holding id (all 512 rows), or DEVNO_NONE
