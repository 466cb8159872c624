// SetupAPI: device information sets, snapshots of the device tree.
#include "state.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

using namespace winsim;
using namespace winsim::internal;

// Answers device interface queries from a snapshot. SetupDiGetClassDevsA copies the matching paths
// into a new set object, SetupDiEnumDeviceInterfaces turns an index into an entry, and
// SetupDiGetDeviceInterfaceDetailA turns that entry into its path. The entry carries only a
// position, so it has meaning only with the set it came from. Each function runs its hooks before
// it takes mu, then checks for cancelled operations, logs and applies the fault rules before it
// looks at its arguments, so a call with bad arguments is still logged and counted.
extern "C" HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND,
                                                DWORD Flags) {
  run_hooks("SetupDiGetClassDevsA");
  Lock l(mu);
  check_cancelled("SetupDiGetClassDevsA", 0);
  char flags[16];
  std::snprintf(flags, sizeof flags, "0x%x", Flags);
  log_call("SetupDiGetClassDevsA", flags);
  if (faulted("SetupDiGetClassDevsA")) return INVALID_HANDLE_VALUE;
  if (!ClassGuid || Enumerator || !(Flags & DIGCF_DEVICEINTERFACE)) {
    last_error = ERROR_INVALID_PARAMETER;
    return INVALID_HANDLE_VALUE;
  }
  Object set;
  set.kind = Kind::kSet;
  // No match is not a failure: the caller gets a valid, empty set, and the first enumeration
  // reports ERROR_NO_MORE_ITEMS.
  for (const Interface& i : st().tree) {
    if (!same_guid(i.cls, *ClassGuid)) continue;
    if ((Flags & DIGCF_PRESENT) && !i.present) continue;
    if ((Flags & DIGCF_PROFILE) && !i.in_profile) continue;
    // The path is copied, so a later change to the tree leaves the set's contents and positions as
    // they are.
    set.members.push_back(i.path);
  }
  return reinterpret_cast<HDEVINFO>(new_handle(std::move(set)));
}

extern "C" BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                   const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                                   PSP_DEVICE_INTERFACE_DATA data) {
  run_hooks("SetupDiEnumDeviceInterfaces");
  Lock l(mu);
  check_cancelled("SetupDiEnumDeviceInterfaces", reinterpret_cast<uintptr_t>(DeviceInfoSet));
  log_call("SetupDiEnumDeviceInterfaces", std::to_string(MemberIndex));
  if (faulted("SetupDiEnumDeviceInterfaces")) return FALSE;
  Object* set = object(DeviceInfoSet, Kind::kSet);
  if (!set || DeviceInfoData || !InterfaceClassGuid) {
    if (!set) violation("SetupDiEnumDeviceInterfaces on an unknown set");
    last_error = set ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE;
    return FALSE;
  }
  if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    last_error = ERROR_INVALID_USER_BUFFER;
    return FALSE;
  }
  // This is how a caller's loop ends: with two members, indexes 0 and 1 succeed and 2 gives
  // ERROR_NO_MORE_ITEMS.
  if (MemberIndex >= set->members.size()) {
    last_error = ERROR_NO_MORE_ITEMS;
    return FALSE;
  }
  data->InterfaceClassGuid = *InterfaceClassGuid;
  data->Flags = 1;  // active
  // Stored one up so that zero can mean an entry never filled in: index 0 becomes 1, and the
  // detail call subtracts the 1 again.
  data->Reserved = MemberIndex + 1;
  return TRUE;
}

extern "C" BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA data,
                                                        PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size,
                                                        PDWORD required, PSP_DEVINFO_DATA) {
  run_hooks("SetupDiGetDeviceInterfaceDetailA");
  Lock l(mu);
  check_cancelled("SetupDiGetDeviceInterfaceDetailA", reinterpret_cast<uintptr_t>(DeviceInfoSet));
  log_call("SetupDiGetDeviceInterfaceDetailA", detail ? "detail" : "size");
  if (faulted("SetupDiGetDeviceInterfaceDetailA")) return FALSE;
  Object* set = object(DeviceInfoSet, Kind::kSet);
  if (!set || !data || data->Reserved == 0 || data->Reserved > set->members.size()) {
    if (!set) violation("SetupDiGetDeviceInterfaceDetailA on an unknown set");
    last_error = set ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE;
    return FALSE;
  }
  const std::string& path = set->members[data->Reserved - 1];
  // Counts the terminator: with DevicePath at offset 4, a 20-character path needs 4 + 20 + 1 = 25
  // bytes.
  const DWORD need = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
  // Written before the buffer checks, so that the usual first call, with no buffer and size 0,
  // learns the size although it fails with ERROR_INSUFFICIENT_BUFFER.
  if (required) *required = need;
  if (!detail) {
    last_error = size ? ERROR_INVALID_USER_BUFFER : ERROR_INSUFFICIENT_BUFFER;
    return FALSE;
  }
  // cbSize is the size of the fixed struct, not of the whole buffer; that one comes in size.
  if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
    last_error = ERROR_INVALID_USER_BUFFER;
    return FALSE;
  }
  if (size < need) {
    last_error = ERROR_INSUFFICIENT_BUFFER;
    return FALSE;
  }
  std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
  return TRUE;
}

extern "C" BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
  run_hooks("SetupDiDestroyDeviceInfoList");
  Lock l(mu);
  check_cancelled("SetupDiDestroyDeviceInfoList", reinterpret_cast<uintptr_t>(DeviceInfoSet));
  log_call("SetupDiDestroyDeviceInfoList", hname(reinterpret_cast<uintptr_t>(DeviceInfoSet)));
  if (faulted("SetupDiDestroyDeviceInfoList")) return FALSE;
  if (!object(DeviceInfoSet, Kind::kSet)) {
    violation("SetupDiDestroyDeviceInfoList on an unknown set");
    last_error = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  st().objects.erase(reinterpret_cast<uintptr_t>(DeviceInfoSet));
  last_error = ERROR_SUCCESS;
  return TRUE;
}
