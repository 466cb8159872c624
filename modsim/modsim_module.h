// One simulated display module: its registered interface, its presence flag
// and the two pipes it serves while attached.
//
// A module is registered once (an instance ROOT\TAVROSIM\NNNN with one
// interface of the modules' class) and then attached and detached any number
// of times. While attached, its PIPE01 (host to module) and PIPE02 (module
// to host) are served with overlapped I/O by a thread shared with up to 15
// other modules.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "modsim_plug.h"

namespace modsim {

// Highest instance number + 1 (instance ids have four decimal digits).
const unsigned kMaxModules = 10000;

// The numbered sequence used by streaming and by the sequence check:
// byte i of a stream is i mod kSeqModulus. 251 is prime, so a lost or
// repeated block of any length that is not a multiple of 251 shifts the
// sequence and is seen at its first byte.
const unsigned kSeqModulus = 251;

// Laned sequences tell modules apart: byte i of the sequence of lane L (0..7)
// is 8 * (i mod 31) + L, so each lane has bytes of its own (31 of them, a
// prime), and a byte of another lane is caught whatever its place.
const unsigned kLanes = 8;
const unsigned kLaneModulus = 31;
// Byte i of the plain sequence (lane < 0) or of a lane's.
inline uint8_t seq_byte(int lane, uint64_t i) {
  return lane < 0 ? static_cast<uint8_t>(i % kSeqModulus)
                  : static_cast<uint8_t>(kLanes * (i % kLaneModulus) + static_cast<unsigned>(lane));
}

enum class PipeState { Closed, Listening, Open };
const char* pipe_state_name(PipeState s);

// Bytes queued for PIPE02. A chunk is written with one WriteFile, delayMs
// after it reached the head of the queue.
struct Chunk {
  std::vector<uint8_t> data;
  size_t off = 0;
  DWORD delayMs = 0;
  ULONGLONG due = 0;  // 0 until the chunk reaches the head
  bool stream = false;
};

// Checks PIPE01 bytes against the numbered sequence. A laned check counts
// the bytes that are not of its lane (foreign) and, as mismatches, every byte
// that does not follow the one before it; it takes up the sequence again from
// each byte of its lane, so a gap (bytes lost to an unplug) is one mismatch.
struct SeqCheck {
  bool on = false;
  int lane = -1;
  uint64_t received = 0;
  uint64_t mismatches = 0;
  uint64_t foreign = 0;
  unsigned next = 0;  // laned: the place the next byte should have
  uint64_t firstBad = UINT64_MAX;
  unsigned expected = 0, got = 0;
};

// Sends the numbered sequence on PIPE02 in bursts with random gaps.
struct Stream {
  bool on = false;
  uint64_t total = 0;
  uint64_t generated = 0;  // bytes moved into the queue
  uint64_t sent = 0;       // bytes whose write completed
  uint64_t dropped = 0;    // bytes lost when the host closed PIPE02 mid-chunk, or by detach
  bool done() const { return sent + dropped >= total; }
  DWORD burstMin = 1, burstMax = 64, gapMin = 0, gapMax = 10;
  uint32_t rng = 1;
  int lane = -1;  // the plain sequence, or a lane's
};

// How a module serves its pipes: the same for every module of a simulator,
// given by its command line.
struct ModuleOptions {
  // Buffer size asked of CreateNamedPipe. With 0 (Wine) a host write
  // completes only when the module has read it, and a module write only
  // when the host has read it.
  DWORD pipeBuffer = 0;
  DWORD readChunk = 16384;  // bytes asked per PIPE01 read
  bool trace = false;       // print unexpected pipe errors to stderr
};

struct Module {
  unsigned num = 0;
  std::string instanceId;  // ROOT\TAVROSIM\NNNN
  std::string ref;         // reference string, also the pipes' folder
  std::string path;        // device path as SetupAPI reports it
  std::string linkedKey;   // HKLM key that holds the Linked value
  std::string linkName;    // NT symbolic link, \??\root#tavrosim#NNNN#{guid}
  ModuleOptions options;

  // Everything below is guarded by cs.
  CRITICAL_SECTION cs;
  bool attached = false;
  bool stop = false;
  bool stallIn = false;   // stop reading PIPE01 (the host's write channel)
  bool stallOut = false;  // stop writing PIPE02 (the host's read channel)
  bool echo = false;      // queue every PIPE01 byte back on PIPE02
  PipeState in = PipeState::Closed, out = PipeState::Closed;
  unsigned opensIn = 0, opensOut = 0, closesIn = 0, closesOut = 0;
  unsigned attaches = 0;
  std::vector<uint8_t> record;  // PIPE01 bytes since the last clear
  uint64_t receivedTotal = 0;   // PIPE01 bytes since registration
  uint64_t sentTotal = 0;       // PIPE02 bytes written since registration
  uint64_t dropped = 0;         // PIPE02 bytes lost to a host close mid-chunk or to detach
  SeqCheck check;
  Stream stream;
  std::deque<Chunk> queue;
  uint64_t queuedBytes = 0;
  unsigned reqGen = 0, ackGen = 0;

  bool served = false;    // its group's thread has it (set by attach, cleared by the group)
  HANDLE wake = nullptr;  // auto-reset, its group's: the worker looks at its flags
  HANDLE ack = nullptr;   // auto-reset: the worker applied reqGen, or let go of the module
  HANDLE pipeIn = INVALID_HANDLE_VALUE, pipeOut = INVALID_HANDLE_VALUE;
  HANDLE link = nullptr;
};

// Reference string for module num: prefix + four digits, padded with 'x'
// up to refLen characters when refLen is longer.
std::string make_ref(const std::string& prefix, unsigned num, size_t refLen);
// Length of the device path of a module whose reference string has refLen
// characters.
size_t path_len_for_ref(size_t refLen);

// Registers the modules' interfaces with SetupAPI (one device info set for
// the batch) and sets Linked=0 for each. Fills path and keys. Returns "" or
// an error text.
std::string register_modules(std::vector<Module*>& mods);

// The threads that serve attached modules, each a group of up to 16 (Wine
// gives every thread about 1 MB of resident memory, so a thread per module
// would cost 512 MB with 512 attached). A group's thread, once started,
// serves until the process ends: the groups are never freed.
class WorkerGroups {
 public:
  WorkerGroups();
  WorkerGroups(const WorkerGroups&) = delete;
  WorkerGroups& operator=(const WorkerGroups&) = delete;

  // Puts m into a group with room, starting one if needed; false when no
  // thread could be started.
  bool join(Module* m);

  struct Group;  // modsim_module.cpp

 private:
  CRITICAL_SECTION lock_;  // guards groups_; each group's members are its own
  std::vector<Group*> groups_;
};

// Attach: symbolic link, both pipes, a place in one of the groups, then
// Linked=1 and the arrival announced.
std::string attach_module(Module* m, WorkerGroups& groups, Announcer& announcer);
// Detach: worker stops and closes both pipes, Linked=0, link closed, the
// removal announced.
std::string detach_module(Module* m, Announcer& announcer);

// Tells the worker to look at the module's queue and flags.
void wake_worker(Module* m);
// Asks the worker to apply changed flags and waits until it has. On the way
// the worker takes in every PIPE01 byte that the host's completed writes
// delivered (unless PIPE01 is stalled), so the record is complete for them.
bool sync_worker(Module* m, DWORD timeoutMs);

// Removes the modules' interfaces and devices from SetupAPI. The modules
// must be detached.
std::string unregister_modules(const std::vector<Module*>& mods);

}  // namespace modsim
