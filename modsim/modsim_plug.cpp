// Announcements through Wine's plug-and-play service (plugplay.idl): one RPC
// binding for the process, made at the first announcement, and one send per
// arrival or removal with a DEV_BROADCAST_DEVICEINTERFACE_W, as a driver's
// kernel side sends them.
#include "modsim_plug.h"

#include <dbt.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "plugplay.h"
#include "tavro_dll.h"

namespace modsim {
namespace {

const GUID kClassGuid = TAVRO_INTERFACE_CLASS_INIT;
const wchar_t kServicePipe[] = L"\\\\.\\pipe\\wine_plugplay";

BOOL CALLBACK bind_once(PINIT_ONCE, PVOID bound, PVOID*) {
  RPC_WSTR binding = nullptr;
  wchar_t protseq[] = L"ncacn_np";
  wchar_t endpoint[] = L"\\pipe\\wine_plugplay";
  if (RpcStringBindingComposeW(nullptr, reinterpret_cast<RPC_WSTR>(protseq), nullptr,
                               reinterpret_cast<RPC_WSTR>(endpoint), nullptr, &binding) != RPC_S_OK)
    return TRUE;
  *static_cast<bool*>(bound) = RpcBindingFromStringBindingW(binding, &plug_binding) == RPC_S_OK;
  RpcStringFreeW(&binding);
  return TRUE;
}

// The stub cannot catch an RPC failure (plugplay_blocks.h), so it is called
// only when the service's pipe exists: a pipe that is there but busy
// answers ERROR_SEM_TIMEOUT, one that is not there ERROR_FILE_NOT_FOUND.
bool service_there() {
  if (WaitNamedPipeW(kServicePipe, 1)) return true;
  return GetLastError() == ERROR_SEM_TIMEOUT;
}

// The stub's calls go through its one binding handle (plug_binding), so the
// binding is the process's, made once whatever the number of announcers.
bool bound() {
  static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
  static bool bound = false;
  InitOnceExecuteOnce(&once, bind_once, &bound, nullptr);
  return bound;
}

}  // namespace

std::string Announcer::failed(const std::string& why) {
  ++failed_;
  return why;
}

std::string Announcer::announce(DWORD code, const std::string& path) {
  if (!on_) return "";
  if (!bound()) return failed("no binding to the plug-and-play service");
  if (!service_there()) return failed("the plug-and-play service is not running");

  const size_t chars = path.size() + 1;
  const size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + chars * sizeof(wchar_t);
  std::vector<BYTE> buffer(size > sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) ? size
                                                                          : sizeof(DEV_BROADCAST_DEVICEINTERFACE_W));
  auto* b = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(buffer.data());
  b->dbcc_size = static_cast<DWORD>(size);
  b->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  b->dbcc_reserved = 0;
  b->dbcc_classguid = kClassGuid;
  // Device paths are ASCII. The name runs past the structure's one
  // declared character, so it is copied in at its offset.
  std::vector<wchar_t> name(path.begin(), path.end());
  name.push_back(L'\0');
  memcpy(buffer.data() + offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name), name.data(), chars * sizeof(wchar_t));
  plug_send_event(code, buffer.data(), static_cast<unsigned int>(size));
  ++sent_;
  return "";
}

}  // namespace modsim

// The stub's memory for what the service returns (the send returns nothing).
extern "C" void* __RPC_USER MIDL_user_allocate(size_t size) { return HeapAlloc(GetProcessHeap(), 0, size); }
extern "C" void __RPC_USER MIDL_user_free(void* p) { HeapFree(GetProcessHeap(), 0, p); }
