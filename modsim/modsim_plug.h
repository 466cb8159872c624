// Arrival and removal announcements: what a module's driver tells the
// system when an interface is enabled or disabled, so that windows
// registered with RegisterDeviceNotification for the modules' class (and
// whatever else listens) hear of it. Sent through Wine's plug-and-play
// service, the way Wine's own kernel side announces interfaces.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace modsim {

// On by default; --quiet-plug or `announce off` turn them off, for tests of
// a platform that announces nothing.
void set_announcing(bool on);
bool announcing();

// Announces DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE for the interface
// with this device path, when announcing. "" when sent (or off), else why
// not; a failure is counted and leaves the module as it is.
std::string announce(DWORD code, const std::string& path);

struct AnnounceCounts {
  long sent;
  long failed;
};
AnnounceCounts announce_counts();

}  // namespace modsim
