// The simulator's modules by number.
#include "modsim_table.h"

#include <stdio.h>

namespace modsim {

// Keeps the modules in mods_, indexed by number, with null for a number not in use. add()
// registers a batch and stores what succeeded, while remove() unregisters modules and empties
// their slots. Neither takes a Turn itself, as detach_all() does.
ModuleTable::ModuleTable(const ModuleOptions& options) : options_(options), mods_(kMaxModules, nullptr) {
  InitializeCriticalSection(&lock_);
}

ModuleTable::~ModuleTable() { DeleteCriticalSection(&lock_); }

// Each module is locked separately, so the count is no snapshot of a single moment.
unsigned ModuleTable::attached() const {
  unsigned n = 0;
  for (Module* m : mods_)
    if (m && is_attached(m)) ++n;
  return n;
}

// The numbers index mods_ unchecked, so first + count must not exceed kMaxModules.
ModuleTable::Added ModuleTable::add(unsigned first, unsigned count, const std::string& prefix, size_t refLen) {
  std::vector<Module*> mods;
  for (unsigned i = first; i < first + count; ++i) {
    Module* m = new Module();
    m->num = i;
    m->options = options_;
    char id[32];
    snprintf(id, sizeof id, "ROOT\\TAVROSIM\\%04u", i);
    m->instanceId = id;
    m->ref = make_ref(prefix, i, refLen);
    InitializeCriticalSection(&m->cs);
    m->ack = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    mods.push_back(m);
  }
  Added a;
  const ULONGLONG t0 = GetTickCount64();
  a.error = register_modules(mods);
  a.ms = GetTickCount64() - t0;
  for (Module* m : mods) {
    // Registration may succeed for part of the batch; an empty path marks the modules to free.
    if (m->path.empty()) {  // not registered
      DeleteCriticalSection(&m->cs);
      CloseHandle(m->ack);
      delete m;
      continue;
    }
    mods_[m->num] = m;
    ++registered_;
    ++a.done;
  }
  // With first 4 and three registered, next_ becomes 7; with none it stays unchanged.
  if (a.done) next_ = first + a.done;
  return a;
}

std::string ModuleTable::remove(const std::vector<Module*>& mods) {
  if (mods.empty()) return "";
  const std::string e = unregister_modules(mods);
  // On failure the slots and the count stay as they were.
  if (!e.empty()) return e;
  // The modules themselves stay allocated: a concurrent wait may still look at them.
  for (Module* m : mods) mods_[m->num] = nullptr;
  registered_ -= static_cast<unsigned>(mods.size());
  return "";
}

void ModuleTable::detach_all() {
  Turn turn(*this);
  for (Module* m : mods_)
    if (m) detach(m);
}

bool is_attached(Module* m) {
  EnterCriticalSection(&m->cs);
  const bool a = m->attached;
  LeaveCriticalSection(&m->cs);
  return a;
}

}  // namespace modsim
