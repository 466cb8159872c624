/*
 * Serves one device path as an echo: attach() creates the link and both pipes, marks the device
 * linked and starts a thread that runs serve(). That thread takes one host connection at a time
 * and copies bytes from in_ to out_. Two events join it to its owner: listening_ releases
 * wait_listening(), and stop_ ends serve(). detach() undoes these steps, also after an attach()
 * that got only part of the way.
 */
#include "echo_module.h"

#include "modsim_client.h"

#include <cstdio>
#include <cstring>

namespace bench {
namespace {

std::string error_text(const char* what, unsigned long code) {
  char buf[96];
  snprintf(buf, sizeof buf, "%s failed (%lu)", what, code);
  return buf;
}

// Waits for an overlapped operation on h; false when it failed.
bool finish(HANDLE h, OVERLAPPED* ov, DWORD* n) { return GetOverlappedResult(h, ov, n, TRUE) != FALSE; }

}  // namespace

std::string EchoModule::attach(const std::string& path) {
  modsim::PresenceNames names;
  if (!modsim::presence_names(path, &names)) return "unexpected device path " + path;
  linked_key_ = names.linkedKey;
  const std::string linked = modsim::create_pipe_link(names.link, &link_);
  if (!linked.empty()) return linked;

  const std::string pipes = "\\\\.\\pipe\\" + names.ref;
  in_ = CreateNamedPipeA((pipes + "\\PIPE01").c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, 0, 0, nullptr);
  out_ = CreateNamedPipeA((pipes + "\\PIPE02").c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED,
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, 0, 0, nullptr);
  if (in_ == INVALID_HANDLE_VALUE || out_ == INVALID_HANDLE_VALUE) {
    // Saved first, because the calls in detach() can replace the last error.
    const DWORD e = GetLastError();
    detach();
    return error_text("CreateNamedPipeA", e);
  }
  // Comes after the pipes exist, so that a host that sees the module present has something to
  // open.
  const std::string present = modsim::set_linked(linked_key_, 1);
  if (!present.empty()) {
    detach();
    return present;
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
    // Both connects are posted before either is waited for, so the host may open the pipes in
    // either order. A host that came earlier gives ERROR_PIPE_CONNECTED, which needs no wait.
    const bool in_waits = !ConnectNamedPipe(in_, &ov_in) && GetLastError() == ERROR_IO_PENDING;
    const bool out_waits = !ConnectNamedPipe(out_, &ov_out) && GetLastError() == ERROR_IO_PENDING;
    SetEvent(listening_);
    bool up = (!in_waits || finish(in_, &ov_in, &n)) && (!out_waits || finish(out_, &ov_out, &n));
    while (up) {
      DWORD got = 0, put = 0;
      // The write ends before buf is filled again. A host's 10000 bytes take at least three
      // passes, since one read brings at most 4096.
      up = (ReadFile(in_, buf, sizeof buf, &got, &ov_in) ||
            (GetLastError() == ERROR_IO_PENDING && finish(in_, &ov_in, &got))) &&
           got > 0 &&
           (WriteFile(out_, buf, got, &put, &ov_out) ||
            (GetLastError() == ERROR_IO_PENDING && finish(out_, &ov_out, &put)));
    }
    // Each pipe has a single instance, which must be disconnected before it can take the next
    // host.
    DisconnectNamedPipe(in_);
    DisconnectNamedPipe(out_);
  }
  CloseHandle(ov_in.hEvent);
  CloseHandle(ov_out.hEvent);
}

bool EchoModule::wait_listening(DWORD timeoutMs) { return WaitForSingleObject(listening_, timeoutMs) == WAIT_OBJECT_0; }

void EchoModule::detach() {
  if (thread_) {
    // Set before the cancels, so that serve() finds it signalled once its operation fails, and
    // does not listen again.
    SetEvent(stop_);
    // Closing the pipes ends whatever the thread waits for.
    CancelIoEx(in_, nullptr);
    CancelIoEx(out_, nullptr);
    if (WaitForSingleObject(thread_, 5000) != WAIT_OBJECT_0) TerminateThread(thread_, 1);
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  if (!linked_key_.empty()) modsim::set_linked(linked_key_, 0);
  linked_key_.clear();
  // Resetting the handles lets the destructor call this again without closing anything twice.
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
