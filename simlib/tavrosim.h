/* tavrosim.h -- the library over the simulated platform, as one shared
 * library for tests written in other languages.
 *
 * libtavrosim_dll.so holds tavro_dll and libtavrosim_legacy.so the legacy
 * edition, each with its own simulated platform: the exports of the edition's
 * header under their plain names, plus the functions below, which script the
 * simulated modules, and the simulated platform's GetLastError (DWORD
 * GetLastError(void)): the reason for the calling thread's last failure, which
 * a Windows caller reads from kernel32; and its events, as kernel32 has them
 * (HANDLE CreateEventA(NULL, BOOL manual, BOOL initial, NULL), BOOL
 * SetEvent(HANDLE), BOOL CloseHandle(HANDLE)), for the cancel event of
 * TAVROWaitForChange. Nothing else is exported, so both libraries can be
 * loaded into one process.
 *
 * Modules plugged in and out with tavrosim_set_present are announced to
 * TAVROWaitForChange as the system's notifications announce them on Windows.
 *
 * Loading the library is a new machine with no modules, and the edition
 * loaded the way the Windows loader loads a DLL (its registry scan included).
 * Waits are real: a read with a time-out of 50 ms takes 50 ms when nothing
 * arrives, and bytes sent from another thread end a pending read.
 *
 * A module is an interface of the modules' class, registered in the hardware
 * profile, with the path tavrosim_path gives; index 0 is the first added and
 * the first in the platform's order.
 */
#ifndef TAVROSIM_H
#define TAVROSIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Back to a new machine: the edition is unloaded (its channels closed), every
 * module removed, faults dropped, and the edition loaded again. */
void tavrosim_reset(void);
/* Unloads or loads the edition as the loader does (a second load without an
 * unload is ignored, and so is an unload without a load). */
void tavrosim_unload(void);
void tavrosim_load(void);

/* Adds a module, attached when present is not 0; returns its index. Its path
 * is the simulator's standard one for that index, or `path` when not NULL. A
 * module added after the load is unknown to tavro_dll until
 * TAVROGetRegDevCount runs, as on Windows. */
int tavrosim_add_module(int present, const char* path);
/* Plugs a module in (present 1) or pulls it out (0): its open channels go
 * dead and pending transfers on them fail. 0 for an unknown index. */
int tavrosim_set_present(int index, int present);
/* Number of modules added. */
int tavrosim_module_count(void);
/* Copies module index's path, with its terminator, into out when it fits;
 * returns the path's length (without terminator), -1 for an unknown index. */
int tavrosim_path(int index, char* out, uint32_t capacity);

/* The module sends n bytes to the host: they complete a pending read or wait
 * for the next one. 0 for an unknown index. */
int tavrosim_send(int index, const uint8_t* bytes, uint32_t n);
/* What the host has written to module index, in order: copies at most
 * capacity bytes into out (NULL to ask for the size) and returns how many it
 * holds in all, -1 for an unknown index. */
int64_t tavrosim_received(int index, uint8_t* out, uint32_t capacity);
/* Bytes the module has sent that no read has taken yet. */
int64_t tavrosim_queued(int index);
/* Whether the host has pipe 1 (write, "\PIPE01") or 2 (read, "\PIPE02") of
 * module index open. */
int tavrosim_pipe_open(int index, int pipe);

/* The nth call (1 = the next) of platform function fn ("CreateFileA",
 * "ReadFile", ...) fails with error; with and_after not 0 every later call
 * too. tavrosim_clear_faults drops every such rule. */
void tavrosim_fail_call(const char* fn, int nth, uint32_t error, int and_after);
void tavrosim_clear_faults(void);

/* Platform objects the edition holds now: files, events and device
 * information sets. */
int tavrosim_open_handles(void);
/* Misuse of the platform seen since the last reset (an OVERLAPPED record or
 * event released while its operation was pending, an unknown handle, ...):
 * copies the descriptions, one a line, into out when they fit and returns
 * their count. */
int tavrosim_violations(char* out, uint32_t capacity);
/* Forgets the log of platform calls (it grows with every call). */
void tavrosim_clear_log(void);

#ifdef __cplusplus
}
#endif

#endif /* TAVROSIM_H */
