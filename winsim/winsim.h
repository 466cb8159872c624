// winsim control interface: what a native test uses to script the simulated
// platform and to see what the library did with it.
//
// The model: an ordered list of module interfaces (a device tree), each with a
// device path, registered in the hardware profile or not, present or not.
// A present interface serves two pipes, its path followed by "\PIPE01"
// (host to module) and "\PIPE02" (module to host). Device information sets
// are snapshots taken when the set is created. Transfers on the pipes follow
// the fates a test queues for them; without a fate, writes complete at once
// and reads complete at once with what the module has sent, or stay pending.
//
// The last error is per thread. CancelIo, CloseHandle and
// SetupDiDestroyDeviceInfoList leave ERROR_SUCCESS in it when they succeed,
// as SetupAPI's functions do, so a caller that reports a failure's reason
// after its clean-up calls must have kept it.
//
// Time is simulated: a wait that times out returns at once and advances the
// clock by its time-out, unless real waits are switched on for a threaded test.
#pragma once

#include "winsim_types.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace winsim {

// The module interface class GUID {E0B8C816-61B0-4DB1-8D7D-BCD4F0D6D9E7}.
extern const GUID kModuleClass;

// Back to a new machine: no interfaces, no handles, no faults, empty log,
// clock at 0. Handles the library still holds become unknown to the platform.
void reset();

// ---- device tree ----------------------------------------------------------
// Appends an interface; returns its index in enumeration order.
int add_interface(const std::string& path, bool present = true, bool in_profile = true, const GUID& cls = kModuleClass);
// "\\?\root#tavrosim#000N#{e0b8c816-...}\tavrosimN", padded with 'x' at the
// end to exactly `length` characters when length is given (0: natural).
std::string module_path(int n, size_t length = 0);
// Adds n registered, present modules with module_path(first..first+n-1).
void add_modules(int n, int first = 0);
// Attaching or detaching a module. Detaching is an unplug: handles opened on
// its pipes go dead, pending transfers on them fail with ERROR_BROKEN_PIPE.
void set_present(int index, bool present);
void set_in_profile(int index, bool in_profile);
// Moves interface `index` to position `to` in the enumeration order.
void move_interface(int index, int to);
const std::string& interface_path(int index);
int interface_count();

// ---- pipes and transfers --------------------------------------------------
enum Pipe { kWritePipe = 1, kReadPipe = 2 };  // PIPE01, PIPE02

// How the next transfer on a pipe goes. Queued per interface and pipe and
// consumed one per ReadFile/WriteFile call.
struct Fate {
  enum Kind {
    kNow,          // completes inside the call
    kDuringWait,   // pending; completes while the caller waits
    kInWindow,     // pending; the wait times out, then it completes before the cancel lands
    kNever,        // pending until cancelled
    kFail,         // the call fails at once with `error`
    kPendingFail,  // pending; completes during the wait with `error`
    kWaitFails,    // pending; the wait itself fails
    kPartial,      // pending; the wait times out and the cancel lands after part of it
                   // went through: a read got `bytes`, a write delivered `count` bytes
  } kind = kNow;
  DWORD error = 0;
  // Read: the bytes delivered (the module's queue is used when empty and
  // use_bytes is false). Write: how many bytes the module takes (all when -1).
  std::vector<uint8_t> bytes;
  bool use_bytes = false;
  long count = -1;
};
Fate now(std::vector<uint8_t> bytes = {});
Fate during_wait(std::vector<uint8_t> bytes = {});
Fate in_window(std::vector<uint8_t> bytes = {});
Fate never();
Fate fail(DWORD error);
Fate pending_fail(DWORD error);
Fate wait_fails();
// A read cancelled after `bytes` arrived, or a write after `count` bytes reached the module.
Fate partial_read(std::vector<uint8_t> bytes);
Fate partial_write(long count);
void queue_fate(int index, Pipe pipe, const Fate& fate);

// Bytes the module sends to the host (completes a pending read).
void module_send(int index, const std::vector<uint8_t>& bytes);
// Everything the host wrote to the module, in order.
std::vector<uint8_t> module_received(int index);
// Bytes the module has sent that no read has taken yet.
size_t module_queued(int index);
// Pipes of interface `index` currently opened by the host.
bool pipe_open(int index, Pipe pipe);

// Threaded tests: waits really wait (up to their time-out) for a transfer to
// complete, and a cancel lands 1 ms (real) after CancelIo unless the transfer
// completes first -- a module sending in that window completes a read that
// has already timed out. Off by default: a cancel lands at once.
void set_real_waits(bool on);
// Simulated milliseconds spent in waits that timed out.
uint64_t clock_ms();

// ---- arrival and removal notifications -----------------------------------
// What the platform tells about interfaces coming and going, through
// cfgmgr32's CM_Register_Notification:
//   kAnnounced  registrations hear every change of presence (the default);
//   kSilent     registrations are taken but hear nothing, like a platform
//               or driver that announces nothing;
//   kAbsent     cfgmgr32 has no CM_Register_Notification (GetProcAddress
//               finds neither function), as on Wine 8 and old systems.
enum class Notify { kAnnounced, kSilent, kAbsent };
void set_notifications(Notify mode);
// A notification without a change of presence, as a driver may send one
// late or twice: arrival or removal of interface `index`, under its path
// or, when given, under `path` (another spelling of it, or none known).
void notify(int index, bool arrival, const std::string& path = "");
// Registrations made and not yet unregistered.
int open_notifications();

// ---- faults ---------------------------------------------------------------
// Fail the nth call (1 = the next) of function `fn` from now on with `error`;
// with `and_after`, every later call fails too.
void fail_call(const std::string& fn, int nth, DWORD error, bool and_after = false);
// Refuse the nth heap allocation from now on (and all later ones with and_after).
void fail_alloc(int nth, bool and_after = false);
// Runs `action` when the nth call (1 = the next) of platform function `fn`
// from now on is made, before that call is answered: a module plugged in or
// out in the middle of a refresh, or while a transfer waits. The action may
// use this control interface.
void on_call(const std::string& fn, int nth, std::function<void()> action);
// Drops fault rules, allocation rules and on_call actions.
void clear_faults();

// ---- observation ----------------------------------------------------------
struct Call {
  std::string fn;
  std::string arg;  // a path, a handle name ("h7"), flags: whatever identifies the call
};
std::vector<Call> calls();
std::vector<std::string> call_names();
int call_count(const std::string& fn);
void clear_log();

int open_handles();  // files, events and device information sets
int open_files();
int open_events();
int open_sets();
size_t live_allocations();  // heap blocks handed out and not freed
// Misuse of the platform seen so far: an event or an OVERLAPPED record
// released while an operation using it was still pending, a handle closed
// twice, an unknown or NULL handle passed in. Each is described in one line.
//
// A cancelled operation ends only when its issuer sees it end; until then the
// platform may still write its record, its buffer and set its event. So after
// CancelIo, the thread that issued an operation on that handle must wait for
// it (GetOverlappedResult on its record, or a wait on its event) before it
// makes any other platform call; any other call first -- ResetEvent or
// CloseHandle of the event, the next transfer's CreateEventA, closing the
// channel -- is the sign that the record and the event are being released,
// and is reported. winsim then stops modelling that operation and never
// writes into its record or buffer again. (CancelIo cancels only what the
// calling thread issued, as on Windows.)
std::vector<std::string> violations();
// Transfers issued and not yet seen finished by their caller.
int pending_operations();
// A readable name for a handle ("h7"), as used in the log.
std::string handle_name(HANDLE h);

}  // namespace winsim
