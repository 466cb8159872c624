// Modules for the transfer benchmark that cost as little of their own as
// they can. As a sink and a source, whatever the host writes to a module's
// PIPE01 is read and dropped, and its PIPE02 always holds a write of a size
// the benchmark sets, so that a host's write or read costs the platform's
// pipe transfer and the host's own calls, and nothing waits on the module's
// pace. As an echo, a module sends back on PIPE02 what each read of PIPE01
// brought, so that the host's read of the answer waits for it.
//
// The modules are ones that modsim.exe has registered and left detached;
// this attaches them from inside the benchmark (their Linked values, the
// symbolic links from their device paths to the named pipes, the pipes).
// One thread serves every pipe of every module, so that no module has a
// pace of its own: the ways of transferring that the benchmark compares,
// each on a module of its own, meet the same server.
//
// Before a timed transfer the host waits, untimed, until the module's side
// of the channel is ready (its read posted on PIPE01, its write waiting on
// PIPE02) and the thread waits for the host, so that the transfer completes
// at once and every one costs the same; after it, until the thread has
// handled what the transfer ended, so that the next one shares the platform
// with nothing of the modules'.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bench {

class BenchModules {
 public:
  BenchModules() = default;
  ~BenchModules() { detach(); }
  BenchModules(const BenchModules&) = delete;
  BenchModules& operator=(const BenchModules&) = delete;

  // Attaches the registered modules with these device paths and starts the
  // thread; "" or the reason.
  std::string attach(const std::vector<std::string>& paths);
  // Unplugs them: the thread ends, the pipes and the links go, Linked is set
  // back to 0.
  void detach();
  // What module m's PIPE02 sends from the host's next connection on: writes
  // of `bytes` each, or (0) echoes of what PIPE01 brings.
  void set_chunk(size_t m, uint32_t bytes) { modules_[m]->chunk.store(bytes); }
  // Waits until both of module m's pipes listen, so that a host can open
  // them; false after timeoutMs.
  bool wait_listening(size_t m, DWORD timeoutMs = 5000) const;
  // Waits until the thread has taken the host's connection of both pipes of
  // module m; false after timeoutMs.
  bool wait_connected(size_t m, DWORD timeoutMs = 5000) const;
  // Waits until module m's side of PIPE01 (sink) or PIPE02 waits for the
  // host with a later operation than *seen, which is then updated, and the
  // thread waits for the host; false after timeoutMs.
  bool wait_ready(size_t m, bool sink, uint64_t* seen, DWORD timeoutMs = 5000) const;
  // Waits, after a transfer that took the operation *seen, until the thread
  // has handled its end and posted the next one; false after timeoutMs.
  bool wait_handled(size_t m, bool sink, const uint64_t* seen, DWORD timeoutMs = 5000) const;
  // What module m's PIPE01 has read from the hosts, in all.
  uint64_t received(size_t m) const { return modules_[m]->received.load(); }

 private:
  enum class Op { kNone, kConnect, kTransfer };
  struct Pipe {
    HANDLE handle = INVALID_HANDLE_VALUE;
    OVERLAPPED ov = {};
    Op op = Op::kNone;                // pending; this and chunk and data are the thread's
    uint32_t chunk = 0;               // of this connection
    std::vector<uint8_t> data;        // PIPE01: where its reads land
    std::atomic<uint64_t> posted{0};  // transfers left waiting for a host
    std::atomic<bool> listening{false};
    std::atomic<bool> connected{false};  // as the thread has seen it
  };
  struct Module {
    std::string linked_key;
    HANDLE link = nullptr;
    Pipe pipes[2];  // PIPE01 (the host writes), PIPE02 (the host reads)
    std::atomic<uint32_t> chunk{64};
    std::atomic<uint64_t> received{0};
  };

  static DWORD WINAPI serve_main(LPVOID self);
  void serve();
  void connect(Module& m, Pipe& p);
  void on_connect(Module& m, Pipe& p);
  void start(Module& m, Pipe& p);
  bool take(Module& m, DWORD n);
  void drop(Module& m, Pipe& p);
  bool wait_posted(const Pipe& p, uint64_t after, DWORD timeoutMs) const;
  bool wait_pipes(size_t m, bool up, DWORD timeoutMs) const;

  std::vector<std::unique_ptr<Module>> modules_;
  std::vector<uint8_t> source_;  // what the sources write
  HANDLE stop_ = nullptr;
  HANDLE thread_ = nullptr;
  std::atomic<bool> waiting_{false};  // the thread waits for a host
};

}  // namespace bench
