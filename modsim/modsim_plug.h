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

#include <atomic>
#include <string>

namespace modsim {

struct AnnounceCounts {
  long sent;
  long failed;
};

// The simulator's announcements: whether it sends them, and how many it sent
// and could not send. Its modules announce through the one the table holds.
class Announcer {
 public:
  // On by default; --quiet-plug or `announce off` turn them off, for tests
  // of a platform that announces nothing.
  void set_on(bool on) { on_ = on; }
  bool on() const { return on_; }

  // Announces DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE for the
  // interface with this device path, when on. "" when sent (or off), else
  // why not; a failure is counted and leaves the module as it is.
  std::string announce(DWORD code, const std::string& path);
  AnnounceCounts counts() const { return {sent_, failed_}; }

 private:
  std::string failed(const std::string& why);

  // Atomic: modules attach on one client's thread while another's asks.
  std::atomic<bool> on_{true};
  std::atomic<long> sent_{0};
  std::atomic<long> failed_{0};
};

}  // namespace modsim
