// A module for the transfer benchmark: it sends back every byte written to
// it, and does nothing else, so that a round trip costs the platform's pipe
// transfers and as little of the module's own as can be.
//
// The module is one that modsim.exe has registered and left detached; this
// attaches it from inside the benchmark (its Linked value, the symbolic link
// from its device path to the named pipes, the two pipes) and serves its
// pipes from one thread. The pipes are exclusive: after the host has closed
// both, wait_listening() returns once the next pair of opens can succeed.
#pragma once

#include <windows.h>

#include <string>

namespace bench {

class EchoModule {
 public:
  EchoModule() = default;
  ~EchoModule() { detach(); }
  EchoModule(const EchoModule&) = delete;
  EchoModule& operator=(const EchoModule&) = delete;

  // Attaches the registered module with this device path; "" or the reason.
  std::string attach(const std::string& path);
  // Unplugs it: the pipes and the link go, Linked is set back to 0.
  void detach();
  // Waits until the host can open both pipes; false after timeoutMs.
  bool wait_listening(DWORD timeoutMs = 5000);

 private:
  static DWORD WINAPI serve_main(LPVOID self);
  void serve();

  std::string linked_key_;
  HANDLE link_ = nullptr;
  HANDLE in_ = INVALID_HANDLE_VALUE, out_ = INVALID_HANDLE_VALUE;
  HANDLE listening_ = nullptr;  // auto-reset: set once per pair of connects
  HANDLE stop_ = nullptr;
  HANDLE thread_ = nullptr;
};

}  // namespace bench
