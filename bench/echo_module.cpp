#include "echo_module.h"

#include <cstdio>
#include <cstring>

namespace bench {
namespace {

const char* const kClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{E0B8C816-61B0-4DB1-8D7D-BCD4F0D6D9E7}\\";

// ntdll's NtCreateSymbolicLinkObject and the records it takes.
struct NtUnicodeString {
  USHORT Length;
  USHORT MaximumLength;
  PWSTR Buffer;
};
struct NtObjectAttributes {
  ULONG Length;
  HANDLE RootDirectory;
  NtUnicodeString* ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
typedef LONG(NTAPI* NtCreateSymbolicLinkObjectFn)(PHANDLE, ACCESS_MASK, NtObjectAttributes*, NtUnicodeString*);

std::wstring widen(const std::string& s) {
  std::wstring w;
  for (char c : s) w += static_cast<wchar_t>(static_cast<unsigned char>(c));
  return w;
}

std::string error_text(const char* what, unsigned long code) {
  char buf[96];
  snprintf(buf, sizeof buf, "%s failed (%lu)", what, code);
  return buf;
}

bool set_linked(const std::wstring& key_name, DWORD value) {
  HKEY key;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_name.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  const bool ok =
      RegSetValueExW(key, L"Linked", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

// Waits for an overlapped operation on h; false when it failed.
bool finish(HANDLE h, OVERLAPPED* ov, DWORD* n) { return GetOverlappedResult(h, ov, n, TRUE) != FALSE; }

}  // namespace

std::string EchoModule::attach(const std::string& path) {
  // \\?\root#tavrosim#NNNN#{guid}\REF: the part before \REF names the link,
  // REF names the pipes, and the registry spells \\?\ as ##?#.
  const size_t cut = path.find('\\', 4);
  if (path.compare(0, 4, "\\\\?\\") != 0 || cut == std::string::npos) return "unexpected device path " + path;
  const std::string dev = path.substr(4, cut - 4), ref = path.substr(cut + 1);
  linked_key_ = widen(std::string(kClassKey) + "##?#" + dev + "\\#" + ref + "\\Control");

  auto create = reinterpret_cast<NtCreateSymbolicLinkObjectFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtCreateSymbolicLinkObject")));
  if (!create) return "no NtCreateSymbolicLinkObject";
  std::wstring name = widen("\\??\\" + dev), target = L"\\Device\\NamedPipe";
  NtUnicodeString uname = {USHORT(name.size() * 2), USHORT(name.size() * 2), &name[0]};
  NtUnicodeString utarget = {USHORT(target.size() * 2), USHORT(target.size() * 2), &target[0]};
  NtObjectAttributes oa = {sizeof oa, nullptr, &uname, 0x40 /* case-insensitive */, nullptr, nullptr};
  const LONG status = create(&link_, STANDARD_RIGHTS_REQUIRED | 0x1, &oa, &utarget);
  if (status < 0) {
    link_ = nullptr;
    return error_text("NtCreateSymbolicLinkObject", static_cast<unsigned long>(status));
  }

  const std::string pipes = "\\\\.\\pipe\\" + ref;
  in_ = CreateNamedPipeA((pipes + "\\PIPE01").c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, 0, 0, nullptr);
  out_ = CreateNamedPipeA((pipes + "\\PIPE02").c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED,
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, 0, 0, nullptr);
  if (in_ == INVALID_HANDLE_VALUE || out_ == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    detach();
    return error_text("CreateNamedPipeA", e);
  }
  if (!set_linked(linked_key_, 1)) {
    detach();
    return "cannot set Linked";
  }
  listening_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  thread_ = CreateThread(nullptr, 0, serve_main, this, 0, nullptr);
  if (!thread_) {
    detach();
    return "CreateThread failed";
  }
  return "";
}

DWORD WINAPI EchoModule::serve_main(LPVOID self) {
  static_cast<EchoModule*>(self)->serve();
  return 0;
}

// One host connection after another: connect both pipes, then read what
// the host writes and write it back, until either side fails (the host
// closed its channels, or detach closed the pipes).
void EchoModule::serve() {
  OVERLAPPED ov_in, ov_out;
  memset(&ov_in, 0, sizeof ov_in);
  memset(&ov_out, 0, sizeof ov_out);
  ov_in.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ov_out.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  char buf[4096];
  while (WaitForSingleObject(stop_, 0) != WAIT_OBJECT_0) {
    DWORD n = 0;
    const bool in_waits = !ConnectNamedPipe(in_, &ov_in) && GetLastError() == ERROR_IO_PENDING;
    const bool out_waits = !ConnectNamedPipe(out_, &ov_out) && GetLastError() == ERROR_IO_PENDING;
    SetEvent(listening_);
    bool up = (!in_waits || finish(in_, &ov_in, &n)) && (!out_waits || finish(out_, &ov_out, &n));
    while (up) {
      DWORD got = 0, put = 0;
      up = (ReadFile(in_, buf, sizeof buf, &got, &ov_in) ||
            (GetLastError() == ERROR_IO_PENDING && finish(in_, &ov_in, &got))) &&
           got > 0 &&
           (WriteFile(out_, buf, got, &put, &ov_out) ||
            (GetLastError() == ERROR_IO_PENDING && finish(out_, &ov_out, &put)));
    }
    DisconnectNamedPipe(in_);
    DisconnectNamedPipe(out_);
  }
  CloseHandle(ov_in.hEvent);
  CloseHandle(ov_out.hEvent);
}

bool EchoModule::wait_listening(DWORD timeoutMs) { return WaitForSingleObject(listening_, timeoutMs) == WAIT_OBJECT_0; }

void EchoModule::detach() {
  if (thread_) {
    SetEvent(stop_);
    // Closing the pipes ends whatever the thread waits for.
    CancelIoEx(in_, nullptr);
    CancelIoEx(out_, nullptr);
    if (WaitForSingleObject(thread_, 5000) != WAIT_OBJECT_0) TerminateThread(thread_, 1);
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  if (!linked_key_.empty()) set_linked(linked_key_, 0);
  linked_key_.clear();
  for (HANDLE* h : {&in_, &out_}) {
    if (*h != INVALID_HANDLE_VALUE) CloseHandle(*h);
    *h = INVALID_HANDLE_VALUE;
  }
  for (HANDLE* h : {&link_, &listening_, &stop_}) {
    if (*h) CloseHandle(*h);
    *h = nullptr;
  }
}

}  // namespace bench
