// The process-wide tables of the legacy edition. No lock guards them: see the
// thread rules in tavro.h.
#pragma once

#include "devquery.h"
#include "tavro.h"

// The channels of one device number, as the first two fields of tavro_dll's
// DevRecord.
struct LegacyChannel {
  HANDLE hWrite;
  HANDLE hRead;
};

extern LegacyChannel LegacyChannels[LEGACY_MAX_DEVICES];
// Entry k: the present-member index device number k stands for, or
// LEGACY_DEVNO_NONE until some count has reached k.
extern uint32_t LegacyMap[LEGACY_MAX_DEVICES];
extern uint32_t LegacyCount;
extern DetailRecord LegacyDetailBuffer;
