// A module for the transfer benchmark that costs as little of its own as it
// can. As a sink and a source, whatever the host writes to PIPE01 it reads
// and drops, and it keeps PIPE02 full with writes of a size the benchmark
// sets, so that a host's write or read costs the platform's pipe transfer
// and the host's own calls, and nothing waits on the module's pace. As an
// echo, it sends back on PIPE02 what each read of PIPE01 brought, so that
// the host's read of the answer waits for it.
//
// The module is one that modsim.exe has registered and left detached; this
// attaches it from inside the benchmark (its Linked value, the symbolic link
// from its device path to the named pipes, the pipes) and serves each pipe
// from a thread of its own. After a host closes its channels,
// wait_listening() returns once the next opens can succeed.
//
// A host can wait, untimed, until the module's side of a channel is ready
// (its read posted on PIPE01, its write waiting on PIPE02) and both of its
// threads wait for the host, so that the transfer it then times completes at
// once and each one costs the same: a measure of the host's calls, and not
// of how soon the module's thread came round.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

class BenchModule {
 public:
  BenchModule() = default;
  ~BenchModule() { detach(); }
  BenchModule(const BenchModule&) = delete;
  BenchModule& operator=(const BenchModule&) = delete;

  // Attaches the registered module with this device path; "" or the reason.
  std::string attach(const std::string& path);
  // Unplugs it: the pipes and the link go, Linked is set back to 0.
  void detach();
  // The size of each write to PIPE02, from the next connection of a host
  // on; 0: echo what PIPE01 brings instead.
  void set_chunk(uint32_t bytes) { chunk_.store(bytes); }
  // Waits until both pipes listen, so that a host can open them; false after
  // timeoutMs.
  bool wait_listening(DWORD timeoutMs = 5000);
  // Waits until the module's side of PIPE01 (sink) or PIPE02 is ready for a
  // transfer the host has not made yet: until an operation of its is
  // waiting for the host and it is a later one than *seen, which is then
  // updated. False after timeoutMs.
  bool wait_ready(bool sink, uint64_t* seen, DWORD timeoutMs = 5000);
  // Whether both of the module's threads are waiting for a host now: a
  // transfer timed then shares the platform with nothing of the module's.
  bool idle() const;
  // What the sinks have read from the hosts, in all.
  uint64_t received() const { return received_.load(); }

 private:
  struct Server {
    BenchModule* owner;
    HANDLE pipe;
    bool sink;  // PIPE01 (read what comes) or PIPE02 (write)
    // Operations left waiting for the host, and those of them that ended.
    std::atomic<uint64_t> posted{0}, ended{0};
    std::atomic<bool> waiting{false};  // for a host: to connect, or to transfer
  };
  static DWORD WINAPI serve_main(LPVOID server);
  void serve(Server& s);
  void serve_echo(Server& s, OVERLAPPED* ov);

  std::string linked_key_;
  HANDLE link_ = nullptr;
  HANDLE stop_ = nullptr;
  // The echo: the sink hands each read's bytes to PIPE02's thread (handoff),
  // and tells it when the host's connection ended (reset); auto-reset.
  HANDLE handoff_ = nullptr, reset_ = nullptr;
  std::vector<uint8_t> echo_;
  DWORD echo_length_ = 0;
  Server* servers_[2] = {nullptr, nullptr};  // PIPE01, PIPE02
  HANDLE threads_[2] = {nullptr, nullptr};
  std::atomic<uint32_t> chunk_{64};
  std::atomic<int> listening_{0};  // instances waiting for a host
  std::atomic<uint64_t> received_{0};
};

}  // namespace bench
