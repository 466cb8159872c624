/* tavro_dll.h -- interface of tavro_dll.dll, the device-access library for
 * USB graphic display modules with touch panels.
 *
 * The library numbers the modules three ways:
 *   - a device number (0..511) is an attached module, in the platform's order
 *     of present interfaces; channels belong to device numbers;
 *   - a registry number (0..511) is a module interface registered on the
 *     machine, attached or not, in the order of the last registry scan;
 *   - an id is a 32-bit value computed from the interface's device path. It
 *     names the same module on every load of the library, whatever else is
 *     attached. 0 is never an id.
 *
 * Every function reports through its result: 1 or 0 for actions, a number or
 * DEVNO_NONE for numbers, an id or ID_NONE for ids. After a failure result,
 * GetLastError() on the calling thread says why: the platform's own code
 * when a platform call failed (ERROR_FILE_NOT_FOUND for a module unplugged,
 * ERROR_ACCESS_DENIED or ERROR_PIPE_BUSY for one in use by another program,
 * ERROR_BROKEN_PIPE for a transfer on a module pulled out, ERROR_NO_DATA (232)
 * for a write on one, ...), or one of the library's own:
 * ERROR_INVALID_PARAMETER (87: a number out of range, id 0),
 * ERROR_DEVICE_NOT_CONNECTED (1167: no attached module has that number or
 * id), ERROR_NOT_FOUND (1168: an id no registry row holds),
 * ERROR_INVALID_HANDLE (6: a channel that is not open), ERROR_TIMEOUT (1460: a
 * write that timed out). Nothing is logged or shown.
 *
 * Threads: any function may be called from any thread. The calls that scan,
 * refresh, translate, open or close, and TAVRORead while it opens or reopens
 * its channel, take one lock of the library's and run one at a time, in the
 * order they came: none waits longer than the calls queued before it take.
 * Transfers never take it -- TAVROWrite, TAVRORead on an open channel and
 * every transfer on a module handle -- so a read does not wait behind a
 * refresh, a read with a long time-out holds up nothing, and a read on one
 * thread and a write on another run side by side. A device-number transfer
 * and a close (or an open) of the same channel must not overlap; a module
 * handle has no such rule (see TAVROCloseModule).
 *
 * The twelve functions both editions export (the count, the channels by
 * device number, the transfers, TAVRODecodeTouch, the colour and byte
 * helpers) are declared in tavro_common.h, included here; the capacity they
 * speak of is MAX_DEVICES. All functions use the Windows API calling
 * convention (__stdcall in 32-bit code) and are exported under their plain
 * names and fixed ordinals. Functions that came after the first release say
 * since which one; the others are of 1.0.
 */
#ifndef TAVRO_DLL_H
#define TAVRO_DLL_H

#include "tavro_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Capacity: device numbers and registry numbers run 0..MAX_DEVICES-1. */
#define MAX_DEVICES 512u
/* No such device number or registry number. Note: 513, not 512. */
#define DEVNO_NONE 513u
/* No id. */
#define ID_NONE 0u

/* ---- connections to a module (since 1.2) ---------------------------------
 *
 * A module handle is a connection to one module: it owns that module's two
 * channels and its interface path, and every transfer on it goes to that
 * module or fails. It never reaches another module, whatever comes and goes:
 * nothing done by device number (opens, closes, refreshes, rescans) or
 * through another handle touches its channels, and it touches no device
 * number's slot. This is the way to talk to a module; the device-number
 * functions further down are the way of older programs.
 *
 * Transfers on a handle take no lock of the library's and never wait behind
 * a refresh. A read on one thread and a write on another run side by side;
 * two transfers of one direction on one handle run one after the other, the
 * second waiting for the first within its own time-out. Any function may be
 * called from any thread. */

/* An open module handle. Opaque: the library checks every value it is given
 * against its own table of open handles and never takes it as a pointer. */
typedef struct TAVRO_MODULE_S* TAVRO_MODULE;

/* One touch event: touched 1 with the position of a report, or touched 0 for
 * a pen lift (x and y then the last coordinates known). Coordinates run
 * 0..16383. */
typedef struct TAVRO_TOUCH {
  int32_t touched;
  int32_t x;
  int32_t y;
} TAVRO_TOUCH;

/* The state of a touch decoder between calls of TAVRODecodeTouches: set it
 * to zeros (TAVRO_TOUCH_STREAM_INIT) at the start of a stream and pass it to
 * every call for that stream. */
typedef struct TAVRO_TOUCH_STREAM {
  uint32_t opaque[4];
} TAVRO_TOUCH_STREAM;
#define TAVRO_TOUCH_STREAM_INIT {{0u, 0u, 0u, 0u}}

/* What a reason (a last error) means, as TAVROErrorKind tells it. */
#define TAVRO_ERROR_NONE 0u         /* 0: no failure */
#define TAVRO_ERROR_GONE 1u         /* no such module attached: unplugged, not attached,
                                       unknown id, a channel broken by an unplug */
#define TAVRO_ERROR_IN_USE 2u       /* another program or connection holds the module */
#define TAVRO_ERROR_TIMED_OUT 3u    /* a write that did not complete in time */
#define TAVRO_ERROR_CANCELLED 4u    /* ended by TAVROCancelModule or TAVROCloseModule */
#define TAVRO_ERROR_BAD_ARGUMENT 5u /* a number out of range, id 0, a handle that is not open */
#define TAVRO_ERROR_OTHER 6u        /* anything else the platform reports */

TAVRO_API int TAVRO_CALL TAVROOpenModule(uint32_t id, TAVRO_MODULE* module);
/* Opens both channels of the attached module with this id, in one refresh of
 * the numbering. Returns 1 and stores the handle in *module, or 0 with the
 * reason in the last error and *module set to NULL (when module is not
 * NULL): ERROR_NOT_FOUND (1168) for an id no registry row holds,
 * ERROR_DEVICE_NOT_CONNECTED (1167) when that module is not attached,
 * ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION or ERROR_PIPE_BUSY (5, 32,
 * 231) when another program, another handle or a device-number channel has
 * it open (its pipes are exclusive), ERROR_INVALID_PARAMETER (87) for id 0 or
 * module NULL, ERROR_TOO_MANY_OPEN_FILES (4) with MAX_DEVICES handles open
 * already. A pipe found busy is tried once more after a refresh, as the opens
 * by device number do. Nothing is left open when it fails. Close it with
 * TAVROCloseModule; handles left open are closed when the library is
 * unloaded. (Ordinal 24; since 1.2.) */

TAVRO_API int TAVRO_CALL TAVROWriteModule(TAVRO_MODULE module, const void* buffer, uint32_t length,
                                          uint32_t* transferred, uint32_t timeoutMs);
/* Writes length bytes to the handle's module, waiting at most timeoutMs
 * milliseconds (0 polls, 0xFFFFFFFF waits without limit). Results as
 * TAVROWrite: 1 with *transferred the count written; 0 on a time-out
 * (ERROR_TIMEOUT, *transferred the part that reached the module) or a
 * failure. A write that fails once it has started is not repeated, since its
 * bytes may have reached the module: the channel is closed and the next
 * write reopens it on the same module first. One the platform refuses at
 * once (a channel broken by an unplug: nothing went out) is tried once more
 * on a fresh channel, so a module unplugged and plugged in again between two
 * writes costs no failure. While the module is away a write fails with
 * ERROR_DEVICE_NOT_CONNECTED (1167); it works again once the module is back,
 * at whatever device number. ERROR_OPERATION_ABORTED (995)
 * when TAVROCancelModule ended it; ERROR_INVALID_HANDLE (6) for a handle that
 * is not open. transferred may be NULL. When the call returns, the platform
 * has finished with buffer. (Ordinal 25; since 1.2.) */

TAVRO_API int TAVRO_CALL TAVROReadModule(TAVRO_MODULE module, void* buffer, uint32_t length,
                                         uint32_t* transferred, uint32_t timeoutMs);
/* Reads at most length bytes that the handle's module sent, waiting at most
 * timeoutMs milliseconds. Results as TAVRORead: 1 with *transferred the count
 * received, 0 of them when nothing arrived in time; 0 on failure. A failed
 * read (not a time-out, not a cancel) closes the channel, reopens it on the
 * same module and tries once more; while the module is away that gives 0
 * with ERROR_DEVICE_NOT_CONNECTED (1167), and the handle reads again once the
 * module is back. Bytes that arrive while a timed-out read is cancelled are
 * returned, not lost. ERROR_OPERATION_ABORTED (995) when TAVROCancelModule
 * ended it; ERROR_INVALID_HANDLE (6) for a handle that is not open.
 * transferred may be NULL. (Ordinal 26; since 1.2.) */

TAVRO_API int TAVRO_CALL TAVROCancelModule(TAVRO_MODULE module);
/* Ends every transfer pending on the handle, or waiting for its channel, from
 * any thread, at once: they return 0 with ERROR_OPERATION_ABORTED. Transfers
 * started after it run as usual. Returns 1, or 0 with ERROR_INVALID_HANDLE.
 * To end a handle that another thread is reading, call TAVROCancelModule,
 * then TAVROCloseModule. (Ordinal 27; since 1.2.) */

TAVRO_API int TAVRO_CALL TAVROCloseModule(TAVRO_MODULE module);
/* Closes both channels and ends the handle: transfers still in flight on it
 * are cancelled, and it returns once they have left. From then on the value
 * is refused (ERROR_INVALID_HANDLE), also if it is passed again. Returns 1,
 * or 0 with ERROR_INVALID_HANDLE for a value that is not an open handle.
 * (Ordinal 28; since 1.2.) */

TAVRO_API uint32_t TAVRO_CALL TAVROModuleDevNo(TAVRO_MODULE module);
/* Refreshes the numbering and returns the device number of the handle's
 * module now, or DEVNO_NONE while it is not attached (ERROR_DEVICE_NOT_CONNECTED)
 * or for a handle that is not open (ERROR_INVALID_HANDLE). For display and for
 * the device-number functions; the handle itself does not need it.
 * (Ordinal 29; since 1.2.) */

TAVRO_API uint32_t TAVRO_CALL TAVROGetPath(uint32_t id, char* buffer, uint32_t size);
/* The device path of the registered interface with this id, as the platform
 * gives it (for a log, or for the program's own SetupAPI calls). Returns its
 * length including the terminating NUL and, when size is at least that,
 * writes the path and its NUL to buffer (nothing is written otherwise: call
 * with size 0 to learn the length). 0 for an id no registry row holds
 * (ERROR_NOT_FOUND) or id 0 (ERROR_INVALID_PARAMETER). Touches the platform
 * not at all. (Ordinal 30; since 1.2.) */

TAVRO_API uint32_t TAVRO_CALL TAVROErrorKind(uint32_t error);
/* What a reason from GetLastError() means: one of the TAVRO_ERROR_ constants
 * above. The one classification of the library's reasons and the platform's:
 * gone for ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_BROKEN_PIPE,
 * ERROR_NO_DATA, ERROR_PIPE_NOT_CONNECTED, ERROR_HANDLE_EOF,
 * ERROR_DEV_NOT_EXIST, ERROR_DEVICE_NOT_CONNECTED and ERROR_NOT_FOUND; in use
 * for ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION and ERROR_PIPE_BUSY;
 * timed out for ERROR_TIMEOUT, ERROR_SEM_TIMEOUT and WAIT_TIMEOUT's 258;
 * cancelled for ERROR_OPERATION_ABORTED and ERROR_CANCELLED; bad argument for
 * ERROR_INVALID_PARAMETER and ERROR_INVALID_HANDLE; other for the rest. Pure.
 * (Ordinal 31; since 1.2.) */

TAVRO_API uint32_t TAVRO_CALL TAVROGetErrorText(uint32_t error, char* buffer, uint32_t size);
/* One line saying what the reason means, in the library's words for the
 * reasons it gives ("no attached module has that id (1167)") and the
 * platform's message for the others, always ending with the code in
 * parentheses. Length and writing as TAVROGetPath; never 0. (Ordinal 32; since 1.2.) */

TAVRO_API uint32_t TAVRO_CALL TAVROGetVersion(void);
/* TAVRO_VERSION_NUMBER of the DLL (10200 for 1.2.0), so that a program or a
 * language package can tell that it loaded the DLL it was built for: compare
 * it with the TAVRO_VERSION_NUMBER of the header it was compiled with. Pure. (Ordinal 33; since 1.2.) */

TAVRO_API uint32_t TAVRO_CALL TAVRODecodeTouches(TAVRO_TOUCH_STREAM* stream, const void* data, uint32_t length,
                                                 TAVRO_TOUCH* events, uint32_t capacity, uint32_t* consumed);
/* Every touch report and pen lift in length bytes read from a module, in
 * order, into events: a report each time a group completes once both an x
 * and a y group have completed since the start of the stream or the last pen
 * lift (the rule of TAVRODecodeTouch), a pen lift as touched 0. The stream
 * carries the group in progress and the coordinates from call to call, so
 * bytes split across reads, at any point, give the same events as one
 * buffer. Returns the number of events written. Once capacity events are
 * written it stops before the next byte that would make one, and *consumed
 * (consumed may be NULL) says how many bytes it used: all of them unless it
 * stopped, so the caller passes the rest again. 0 with
 * ERROR_INVALID_PARAMETER and nothing consumed when stream is NULL, or data
 * is NULL with length above 0, or events is NULL with capacity above 0. Pure
 * apart from *stream: no library state, no platform call, any thread at any
 * time, time linear in length. (Ordinal 34; since 1.2.) */

TAVRO_API int TAVRO_CALL TAVROWaitForChange(const uint32_t* ids, uint32_t count, void* cancelEvent,
                                            uint32_t timeoutMs);
/* Waits until the attached modules, as TAVROGetDeviceList gives them (ids in
 * device-number order), differ from ids[0..count): pass the list of the last
 * TAVROGetDeviceList, and call that again when it returns 1. Returns 1 as
 * soon as they differ (at once when they do already); 0 with ERROR_TIMEOUT
 * (1460) when timeoutMs passed first (0 only compares, 0xFFFFFFFF waits
 * without limit); 0 with ERROR_OPERATION_ABORTED (995) as soon as
 * cancelEvent, an event of the caller's or NULL for none, is signalled (also
 * when it is on entry), so each waiting thread can be ended from another (a
 * manual-reset event ends every wait on it; an auto-reset one, one wait); 0
 * with ERROR_INVALID_PARAMETER (87) for ids NULL with count above 0 or count
 * above MAX_DEVICES, ERROR_INVALID_HANDLE (6) for a cancelEvent that cannot
 * be waited on. No change is lost between two calls: the wait registers
 * with the platform before it compares, so a module that came or went after
 * the caller's list was taken returns 1 at once.
 * It hears of modules coming and going by the platform's notifications for
 * the modules' class (TAVRO_INTERFACE_CLASS): where cfgmgr32 has
 * CM_Register_Notification, the system's callback wakes it; elsewhere a
 * message-only window of the calling thread, registered with
 * RegisterDeviceNotificationW, does, and the wait takes that window's
 * messages and those sent to the thread (as any wait that takes messages
 * does; the thread gets a message queue if it had none). A notification
 * that settles the question from the library's registry (a listed module
 * gone, an unlisted one of the registry come) returns at once; any other is
 * settled by one enumeration, as TAVROGetDeviceList makes. In every case it
 * looks again at least once a second, so a platform or driver that
 * announces nothing is answered within a second, at one enumeration a
 * look. Nothing runs on a thread of the
 * library's and nothing calls the application. cfgmgr32 and user32 are
 * loaded at the first wait, not before; the table lock is held only while
 * it compares. (Ordinal 35; since 1.2.) */

/* ---- transfers that hold no thread: completion queues (since 1.2) -------
 *
 * A transfer started with TAVROStartRead or TAVROStartWrite runs on its own;
 * the call returns at once. When it ends it is reported once, as a
 * TAVRO_COMPLETION, by TAVROGetCompletion on the queue it was started on. One
 * thread waiting in TAVROGetCompletion serves every transfer of every handle
 * started on that queue: the way for a runtime with its own tasks (a .NET
 * Task, a Python future) to wait for many modules without a thread each. The
 * results are those of TAVROReadModule and TAVROWriteModule, and a started
 * transfer keeps to its module as they do; only one transfer of a direction
 * runs on a handle at a time, synchronous or started. */

/* An open completion queue. Opaque and checked, as module handles are. */
typedef struct TAVRO_QUEUE_S* TAVRO_QUEUE;

/* How a started transfer ended. */
typedef struct TAVRO_COMPLETION {
  uintptr_t tag;         /* the tag given to the start, or to TAVROPostCompletion */
  TAVRO_MODULE module;   /* the handle it was started on; NULL for a posted one */
  uint32_t transferred;  /* bytes read or written */
  uint32_t error;        /* 0 when it succeeded, else the reason, as GetLastError()
                            gives it after the synchronous transfer */
} TAVRO_COMPLETION;

TAVRO_API int TAVRO_CALL TAVROCreateQueue(TAVRO_QUEUE* queue);
/* Makes a completion queue. 1 and *queue; 0 with ERROR_INVALID_PARAMETER (87)
 * for queue NULL, ERROR_TOO_MANY_OPEN_FILES (4) with 64 queues open. Close it
 * with TAVROCloseQueue; queues left open are freed when the library is
 * unloaded. (Ordinal 36; since 1.2.) */

TAVRO_API int TAVRO_CALL TAVROStartRead(TAVRO_MODULE module, void* buffer, uint32_t length, uint32_t timeoutMs,
                                        TAVRO_QUEUE queue, uintptr_t tag);
TAVRO_API int TAVRO_CALL TAVROStartWrite(TAVRO_MODULE module, const void* buffer, uint32_t length,
                                         uint32_t timeoutMs, TAVRO_QUEUE queue, uintptr_t tag);
/* Begins a read of at most length bytes into buffer, or a write of length
 * bytes from it, on the handle, and returns 1 at once; its end is reported
 * once, with tag (any value of the caller's), on queue. buffer must stay
 * valid until that completion has been taken, or TAVROCloseQueue returned.
 * A read completes with error 0 as soon as bytes arrive (transferred > 0),
 * or with error 0 and transferred 0 when timeoutMs passed with nothing
 * (0xFFFFFFFF: no limit); a write with error 0 when all of it went, or
 * ERROR_TIMEOUT (1460) with the part that went. A read that fails gets one
 * more try on a fresh channel on the same module, as TAVROReadModule does,
 * so a module away gives ERROR_DEVICE_NOT_CONNECTED (1167). Ended by
 * TAVROCancelTransfer, TAVROCancelModule or TAVROCloseModule, it completes
 * with ERROR_OPERATION_ABORTED (995), or with error 0 and the bytes that had
 * arrived: none is lost. Time-outs are carried out by the threads in
 * TAVROGetCompletion: while none waits there, a transfer outlives its
 * time-out.
 * The start itself returns 0, and nothing is reported for it, with
 * ERROR_INVALID_HANDLE (6) for a module or queue that is not open,
 * ERROR_INVALID_PARAMETER (87) for buffer NULL with length above 0,
 * ERROR_BUSY (170) while another transfer of that direction, synchronous or
 * started, is on the handle, or the reason the transfer could not begin
 * (1167 while the module is away). (Ordinals 37 and 38; since 1.2.) */

TAVRO_API int TAVRO_CALL TAVROGetCompletion(TAVRO_QUEUE queue, TAVRO_COMPLETION* completion, uint32_t timeoutMs);
/* Takes the next completion of the queue, waiting at most timeoutMs for one
 * (0 polls, 0xFFFFFFFF waits without limit): 1 and *completion; 0 with ERROR_TIMEOUT (1460) when none came in time,
 * ERROR_OPERATION_ABORTED (995) when the queue was closed meanwhile,
 * ERROR_INVALID_HANDLE (6) for a queue that is not open,
 * ERROR_INVALID_PARAMETER (87) for completion NULL. Several threads may wait
 * on one queue; each completion goes to one of them. Any number of
 * transfers, on any number of handles, wait on one queue: they share one
 * event of the platform's. (Ordinal 39; since 1.2.) */

TAVRO_API int TAVRO_CALL TAVROCancelTransfer(TAVRO_QUEUE queue, uintptr_t tag);
/* Ends the queue's transfers with this tag that are still running, from any
 * thread, at once; each is then reported as above. 1; 0 with ERROR_NOT_FOUND
 * (1168) when none with that tag is running (one that ended already is or
 * will be reported), ERROR_INVALID_HANDLE (6) for a queue that is not open.
 * (Ordinal 40; since 1.2.) */

TAVRO_API int TAVRO_CALL TAVROPostCompletion(TAVRO_QUEUE queue, uintptr_t tag);
/* Queues the completion {tag, NULL, 0, 0}: the way to wake a thread waiting
 * in TAVROGetCompletion, to end it or hand it work. 1, or 0 with
 * ERROR_INVALID_HANDLE (6). (Ordinal 41; since 1.2.) */

TAVRO_API int TAVRO_CALL TAVROCloseQueue(TAVRO_QUEUE queue);
/* Cancels every transfer still running on the queue and returns once the
 * platform is done with their buffers; they and the completions not taken
 * are not reported. Threads waiting in TAVROGetCompletion return 0 with
 * ERROR_OPERATION_ABORTED; the module handles work on. The value is refused
 * from then on. 1, or 0 with ERROR_INVALID_HANDLE (6). TAVROCloseModule on a
 * handle with started transfers cancels them too, waits until the platform
 * is done with their buffers, and reports them (995) on their queues.
 * (Ordinal 42; since 1.2.) */

/* ---- capacity, registry and ids ---------------------------------------- */

TAVRO_API uint32_t TAVRO_CALL TAVROGetMaxDevices(void);
/* Returns MAX_DEVICES (512). Touches nothing. */

TAVRO_API uint32_t TAVRO_CALL TAVROGetRegDevCount(void);
/* Scans the registry again: every module interface registered on the machine,
 * attached or not, in the platform's order, at most 512. Returns how many it
 * found, 0 when the platform lists none or cannot be asked. Registry number
 * r is then the r-th of them; one whose path is longer than 259 characters
 * or cannot be read is passed over, and the scan goes on after it. The scan
 * stops early only when memory for a path copy runs out (attached modules
 * after that point still get rows of their own from the next refresh). The
 * registry is built when the library is loaded; a module installed for the
 * first time later gets a new row, at the end, when a refresh finds it
 * attached. Call this to learn the ids of modules installed since that are
 * not attached, or to have every row in the platform's order again. Rows beyond a shorter new scan keep
 * their old ids: TAVROIdToRegDevNo still finds those, TAVRORegDevNoToId does
 * not. Device numbers keep the modules they stood for: each follows its
 * module to its new row, and the number of a module that left the registry
 * stands for nothing until the next refresh (an open of it refreshes first),
 * so an open by device number never reaches another module because of a
 * rescan. */

TAVRO_API uint32_t TAVRO_CALL TAVRORegDevNoToId(uint32_t regDevNo);
/* The id of registry number regDevNo, or ID_NONE when regDevNo is not below
 * the count of the last scan. Touches the platform not at all. */

TAVRO_API uint32_t TAVRO_CALL TAVROIdToRegDevNo(uint32_t id);
/* The lowest registry number whose id is id, or DEVNO_NONE (also for id 0).
 * All 512 rows are searched, including rows left by an earlier, longer scan.
 * Touches the platform not at all. */

/* ---- numbering of attached modules --------------------------------------
 * The refresh itself is TAVROGetDeviceCount (tavro_common.h). Every
 * translation that involves device numbers pays for a refresh, which
 * enumerates the attached interfaces once; TAVRORegDevNoToId and
 * TAVROIdToRegDevNo need none. */

TAVRO_API uint32_t TAVRO_CALL TAVRODevNoToId(uint32_t devNo);
/* Refreshes the numbering, then returns the id of device number devNo, or
 * ID_NONE when devNo is beyond the count. devNo >= 512: ID_NONE without a
 * refresh. */

TAVRO_API uint32_t TAVRO_CALL TAVRODevNoToRegDevNo(uint32_t devNo);
/* Refreshes the numbering, then returns the registry number of device number
 * devNo, or DEVNO_NONE when devNo is beyond the count. devNo >= 512:
 * DEVNO_NONE without a refresh. */

TAVRO_API uint32_t TAVRO_CALL TAVROIdToDevNo(uint32_t id);
/* Refreshes the numbering, then returns the device number of the attached
 * module with this id, or DEVNO_NONE when none is attached (a registered but
 * unplugged module too; or id is 0, in
 * which case nothing is refreshed). */

TAVRO_API uint32_t TAVRO_CALL TAVRORegDevNoToDevNo(uint32_t regDevNo);
/* Refreshes the numbering, then returns the device number of registry number
 * regDevNo, or DEVNO_NONE when that module is not attached. regDevNo not below
 * the registry count: DEVNO_NONE without a refresh. */

TAVRO_API uint32_t TAVRO_CALL TAVROGetDeviceList(uint32_t* ids, uint32_t* regDevNos, uint32_t capacity);
/* Refreshes the numbering once and returns the count of attached modules, as
 * TAVROGetDeviceCount does; for each device number d below both that count
 * and capacity, stores its id in ids[d] and its registry number in
 * regDevNos[d]. Either array may be NULL and is then not written; nothing
 * past the first min(count, capacity) entries is written. The whole list comes
 * from one refresh, so it never shows a module twice or misses one, and it
 * costs one enumeration of the platform whatever the number of modules,
 * where a loop of TAVRODevNoToId calls costs one per module and can see the
 * numbering shift between two of them. Pass capacity MAX_DEVICES for every attached module, or call it with
 * capacity 0 to learn the count first. (Ordinal 23; since 1.1.) */

/* ---- channels by id (the channels by device number: tavro_common.h) ---- */

TAVRO_API int TAVRO_CALL TAVROOpenByIdWr(uint32_t id);
TAVRO_API int TAVRO_CALL TAVROOpenByIdRd(uint32_t id);
/* Open a channel to the module with this id. Each attempt finds the id's
 * registry row (none, or id 0: the attempt fails at once), refreshes the
 * numbering and opens into the slot of the first device number that stands
 * for that row; when the module is not attached the attempt fails without
 * trying to open anything. A failed first attempt is tried once more. On
 * success, address the channel by device number: TAVROIdToDevNo(id) gives
 * it (until the next change of attached modules). Returns 1 or 0: 0 for id 0
 * or no registry row with this id (one refresh still runs between the two
 * attempts), the module not attached, and the platform's refusals as for
 * TAVROOpenWr. */

#ifdef __cplusplus
}
#endif

#endif /* TAVRO_DLL_H */
