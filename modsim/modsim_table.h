// The simulator's modules by number, and the turn that lets one command at a
// time change them.
#pragma once

#include <string>
#include <vector>

#include "modsim_module.h"

namespace modsim {

class ModuleTable {
 public:
  // Every module made takes these options.
  explicit ModuleTable(const ModuleOptions& options);
  // Frees no module: a worker may still be serving one when a serve that
  // could not start returns, and the process ends right after.
  ~ModuleTable();
  ModuleTable(const ModuleTable&) = delete;
  ModuleTable& operator=(const ModuleTable&) = delete;

  // Held by every command but wait, for all it does: two clients' commands
  // would otherwise register into the same numbers or detach a module that
  // the other is attaching. A wait holds it only to find its module, so
  // that it can wait for seconds while other clients go on.
  class Turn {
   public:
    explicit Turn(ModuleTable& table) : table_(table) { EnterCriticalSection(&table_.lock_); }
    ~Turn() { LeaveCriticalSection(&table_.lock_); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    ModuleTable& table_;
  };

  // The module numbered num, nullptr when none is registered there. A module
  // is never freed, so a pointer taken in a turn stays valid after it (a
  // wait reads it unlocked while another client unregisters it).
  Module* at(unsigned num) const { return num < mods_.size() ? mods_[num] : nullptr; }
  unsigned registered() const { return registered_; }
  unsigned attached() const;
  // Where a register without at= starts: after the last registered batch.
  unsigned next_first() const { return next_; }

  // What add did: how many modules it registered (those registered are kept
  // even when a later one fails: their interfaces exist now), how long the
  // registration itself took (the modules' making aside), and "" or what
  // failed.
  struct Added {
    unsigned done = 0;
    ULONGLONG ms = 0;
    std::string error;
  };
  // Registers count modules numbered first.. with reference strings of
  // prefix (padded to refLen); the caller has checked that the numbers are
  // free.
  Added add(unsigned first, unsigned count, const std::string& prefix, size_t refLen);
  // Unregisters detached modules and takes them out of the table. "" or what
  // failed (then they stay).
  std::string remove(const std::vector<Module*>& mods);
  // Attaches or detaches one module: in a group of the table's threads,
  // announced by its announcer. "" or what failed.
  std::string attach(Module* m) { return attach_module(m, groups_, announcer_); }
  std::string detach(Module* m) { return detach_module(m, announcer_); }
  Announcer& announcer() { return announcer_; }

  // Detaches every module, in a turn of its own: at exit, so that the host
  // sees its modules go as it would on an unplug.
  void detach_all();

 private:
  const ModuleOptions options_;
  WorkerGroups groups_;
  Announcer announcer_;
  CRITICAL_SECTION lock_;
  std::vector<Module*> mods_;
  unsigned registered_ = 0;
  unsigned next_ = 0;
};

// Whether the module is attached now.
bool is_attached(Module* m);

}  // namespace modsim
