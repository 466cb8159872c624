// The process-wide tables of the legacy edition. The TableLock (lock.h)
// guards all of them: every function that reads or writes them runs with it
// held, except the transfers, which read only a channel slot.
#pragma once

#include "devquery.h"
#include "lock.h"
#include "tavro.h"

// The channels of device number k.
extern ChannelPair LegacyChannels[LEGACY_MAX_DEVICES];
// Entry k: the present-member index device number k stands for (members the
// count passed over make it differ from k), or LEGACY_DEVNO_NONE until some
// count has reached k.
extern uint32_t LegacyMembers[LEGACY_MAX_DEVICES];
extern uint32_t LegacyCount;
extern DetailRecord LegacyDetailBuffer;

// The device path a read channel was opened for: kept while the channel is
// open and after the library closed it because a transfer failed, so that
// the library reopens that module or nothing. Empty when the channel was
// never opened, or the application closed it.
extern char LegacyReadPaths[LEGACY_MAX_DEVICES][sizeof(DetailRecord::path)];
