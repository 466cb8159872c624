// cfgmgr32, the one system module winsim has, found through LoadLibraryExA and
// GetProcAddress, and its arrival and removal notifications.
#include "state.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>

namespace winsim::internal {

// Resolves cfgmgr32's two notification functions by name, keeps the registrations made through
// them and calls these back with arrival and removal events. The registrations live in the shared
// state under mu. announce marks each matching one as running, makes the callbacks with the lock
// released, then clears the marks and signals cv, on which CM_Unregister_Notification waits for
// the count to reach zero. announce needs mu held on entry and holds it again on return, but the
// model can change in between, so a caller must not rely on pointers or iterators into it across
// the call.
void announce(Lock& l, const GUID& cls, const std::string& path, bool arrival) {
  if (st().notify != Notify::kAnnounced) return;
  struct Due {
    uintptr_t handle;
    PVOID context;
    PCM_NOTIFY_CALLBACK callback;
  };
  std::vector<Due> due;
  for (auto& r : st().registrations) {
    if (!same_guid(r.second.cls, cls)) continue;
    // Counted before the lock is released: otherwise an unregister on another thread could find
    // zero and return while the callback is still to come.
    ++r.second.running;
    // Lets CM_Unregister_Notification refuse a call from this thread, which would otherwise wait
    // for itself.
    r.second.in_callback.insert(std::this_thread::get_id());
    due.push_back({r.first, r.second.context, r.second.callback});
  }
  if (due.empty()) return;
  // The name has a variable length and its terminator counts: a 10-character path needs the offset
  // of SymbolicLink plus 11 WCHARs.
  const size_t size = offsetof(CM_NOTIFY_EVENT_DATA, u.DeviceInterface.SymbolicLink) + (path.size() + 1) * sizeof(WCHAR);
  // Never smaller than the struct, so that a short path still leaves a whole CM_NOTIFY_EVENT_DATA
  // behind the pointer. Fields not set below stay zero.
  std::vector<uint8_t> buffer(std::max(size, sizeof(CM_NOTIFY_EVENT_DATA)));
  auto* data = reinterpret_cast<CM_NOTIFY_EVENT_DATA*>(buffer.data());
  data->FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
  data->u.DeviceInterface.ClassGuid = cls;
  std::vector<WCHAR> name(path.begin(), path.end());
  name.push_back(0);
  std::memcpy(buffer.data() + offsetof(CM_NOTIFY_EVENT_DATA, u.DeviceInterface.SymbolicLink), name.data(),
              name.size() * sizeof(WCHAR));
  const CM_NOTIFY_ACTION action =
      arrival ? CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL : CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL;
  // mu is not recursive, and a callback that calls a platform function would lock it again. The
  // callbacks work from the copies in due, not from the map.
  l.unlock();
  for (const Due& d : due)
    d.callback(reinterpret_cast<HCMNOTIFICATION>(d.handle), d.context, action, data, static_cast<DWORD>(size));
  l.lock();
  for (const Due& d : due) {
    // Looked up again by handle, since the map may have changed while the lock was free.
    auto it = st().registrations.find(d.handle);
    if (it == st().registrations.end()) continue;
    --it->second.running;
    it->second.in_callback.erase(std::this_thread::get_id());
  }
  // Wakes an unregister that waits for running to drop to zero.
  cv.notify_all();
}

}  // namespace winsim::internal

using namespace winsim;
using namespace winsim::internal;

namespace {
// The one module winsim has; never dereferenced.
HMODULE const kCfgmgr32 = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0xC0F60000u));

bool same_name(const char* a, const char* b) {
  // The cast matters: std::tolower is undefined for negative char values.
  for (; *a && *b; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
  // Equal only if both strings ended together: "cfgmgr32" against "cfgmgr32.dll" stops at the dot
  // and gives false.
  return *a == *b;
}
}  // namespace

extern "C" HMODULE WINAPI LoadLibraryExA(LPCSTR name, HANDLE file, DWORD flags) {
  run_hooks("LoadLibraryExA");
  Lock l(mu);
  log_call("LoadLibraryExA", name ? name : "(null)");
  if (faulted("LoadLibraryExA")) return nullptr;
  // The only flag accepted is LOAD_LIBRARY_SEARCH_SYSTEM32; no flags at all pass too.
  if (!name || file || (flags & ~LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    last_error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  // The whole string is compared, so a name with a directory in front is not found.
  if (same_name(name, "cfgmgr32.dll")) return kCfgmgr32;
  last_error = ERROR_MOD_NOT_FOUND;
  return nullptr;
}

extern "C" FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name) {
  run_hooks("GetProcAddress");
  Lock l(mu);
  log_call("GetProcAddress", name ? name : "(null)");
  if (module != kCfgmgr32 || !name) {
    if (module != kCfgmgr32) violation("GetProcAddress on a module that was not loaded");
    last_error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  // kSilent still resolves both functions; announce is where that mode goes quiet.
  if (st().notify != Notify::kAbsent) {
    // Through void (*)(void), the one cast between function types that
    // warns of nothing.
    if (std::strcmp(name, "CM_Register_Notification") == 0)
      return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)(void)>(&CM_Register_Notification));
    if (std::strcmp(name, "CM_Unregister_Notification") == 0)
      return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)(void)>(&CM_Unregister_Notification));
  }
  last_error = ERROR_PROC_NOT_FOUND;
  return nullptr;
}

extern "C" CONFIGRET WINAPI CM_Register_Notification(PCM_NOTIFY_FILTER filter, PVOID context,
                                                     PCM_NOTIFY_CALLBACK callback, PHCMNOTIFICATION out) {
  run_hooks("CM_Register_Notification");
  Lock l(mu);
  log_call("CM_Register_Notification");
  if (faulted("CM_Register_Notification")) return CR_FAILURE;
  if (!filter || !callback || !out) return CR_INVALID_POINTER;
  if (filter->cbSize != sizeof(CM_NOTIFY_FILTER) || filter->Flags != 0 ||
      filter->FilterType != CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE || filter->Reserved != 0)
    return CR_INVALID_DATA;
  Registration r;
  r.cls = filter->u.DeviceInterface.ClassGuid;
  r.context = context;
  r.callback = callback;
  // Handles start at 0x10000 and step by 4, so the second is 0x10004 and none of them is null.
  const uintptr_t h = st().next_registration;
  st().next_registration += 4;
  st().registrations.emplace(h, std::move(r));
  *out = reinterpret_cast<HCMNOTIFICATION>(h);
  return CR_SUCCESS;
}

extern "C" CONFIGRET WINAPI CM_Unregister_Notification(HCMNOTIFICATION handle) {
  run_hooks("CM_Unregister_Notification");
  Lock l(mu);
  log_call("CM_Unregister_Notification");
  const uintptr_t h = reinterpret_cast<uintptr_t>(handle);
  auto it = st().registrations.find(h);
  if (it == st().registrations.end()) {
    violation("CM_Unregister_Notification of an unknown registration");
    return CR_INVALID_DATA;
  }
  // Checked before the wait, which could not end while this thread is itself the one running the
  // callback.
  if (it->second.in_callback.count(std::this_thread::get_id())) {
    violation("CM_Unregister_Notification from inside its own callback");
    return CR_FAILURE;
  }
  // No callback of it runs once this returns.
  cv.wait(l, [&] {
    // Found afresh at each wake-up: the wait releases mu, so another thread may have erased the
    // entry and left the iterator dangling.
    auto r = st().registrations.find(h);
    return r == st().registrations.end() || r->second.running == 0;
  });
  // Erased by key for the same reason; a key already gone is simply ignored.
  st().registrations.erase(h);
  return CR_SUCCESS;
}
