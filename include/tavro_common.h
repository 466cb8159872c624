/* tavro_common.h -- what both editions of the device-access library share:
 * the calling convention, the modules' interface class and the twelve
 * functions that tavro_dll.dll (tavro_dll.h) and tavro.dll (tavro.h) both
 * export under the same names and arguments. Include the header of the
 * edition you link, not this one: it includes this.
 *
 * The two editions number the modules differently, and the comments below
 * say where that changes a result:
 *   - tavro_dll.dll: device numbers 0..MAX_DEVICES-1 (512), beside a
 *     registry of every module interface of the machine and ids;
 *   - tavro.dll: device numbers 0..LEGACY_MAX_DEVICES-1 (127), the attached
 *     modules only, no registry and no ids.
 * "The capacity" below is the edition's count of device numbers. A device
 * number at or above it gives the failure value and touches nothing.
 *
 * All functions use the Windows API calling convention (__stdcall in 32-bit
 * code) and are exported under their plain names and fixed ordinals.
 */
#ifndef TAVRO_COMMON_H
#define TAVRO_COMMON_H

#include <stdint.h>

#include "tavro_version.h"

/* The modules' device interface class: every module is a device interface of
 * this class, and the library lists the modules by it. Hand it to
 * RegisterDeviceNotification (dbcc_classguid of a DEV_BROADCAST_DEVICEINTERFACE)
 * to hear of modules plugged in and out, or to the SetupAPI functions.
 *   TAVRO_INTERFACE_CLASS_INIT    an initializer for a GUID, in C and C++:
 *                                 static const GUID cls = TAVRO_INTERFACE_CLASS_INIT;
 *   TAVRO_INTERFACE_CLASS         a const GUID of that value, defined when the
 *                                 type GUID is (include <windows.h> first)
 *   TAVRO_INTERFACE_CLASS_STRING  its text form (device paths hold it in lower case) */
#define TAVRO_INTERFACE_CLASS_INIT \
  {0xE0B8C816u, 0x61B0u, 0x4DB1u, {0x8Du, 0x7Du, 0xBCu, 0xD4u, 0xF0u, 0xD6u, 0xD9u, 0xE7u}}
#define TAVRO_INTERFACE_CLASS_STRING "{E0B8C816-61B0-4DB1-8D7D-BCD4F0D6D9E7}"
#if defined(GUID_DEFINED) && !defined(TAVRO_INTERFACE_CLASS_DEFINED)
#define TAVRO_INTERFACE_CLASS_DEFINED
static const GUID TAVRO_INTERFACE_CLASS = TAVRO_INTERFACE_CLASS_INIT;
#endif

#if defined(_WIN32)
#  define TAVRO_CALL __stdcall
#else
#  define TAVRO_CALL
#endif
#ifndef TAVRO_API
#  define TAVRO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- numbering of attached modules ------------------------------------- */

TAVRO_API uint32_t TAVRO_CALL TAVROGetDeviceCount(void);
/* Refreshes the numbering of attached modules and returns their count, at
 * most the capacity. Device number d is the d-th attached module in the
 * platform's order. The numbering is taken from one snapshot of the
 * attached modules, so a module plugged in or out during the call cannot be
 * counted twice or skipped. A module the library cannot hold (a path over
 * 259 characters, a detail the platform will not give) is passed over and
 * the numbering goes on after it: device numbers count the attached modules
 * the library holds, in the platform's order. 0 when none is attached or the
 * platform cannot be asked; device numbers from the count up to the capacity
 * then stand for nothing.
 * A refresh does not touch open channels: a channel the application opened
 * stays under the device number it was opened with, even if that number now
 * names another module (a program that must keep talking to one module
 * holds its id, or a module handle); the library's own reopen inside
 * TAVRORead never opens another module.
 * tavro_dll.dll: no attached module the library can hold is left out: one
 * the registry lacks (installed after the last scan) is appended to the
 * registry as a new row with its id -- the rows already there keep their
 * numbers and ids -- and numbered; one a full registry cannot take is passed
 * over.
 * tavro.dll: nothing is counted when the library loads: call this (or an
 * open, which counts when its first attempt fails) before using device
 * numbers. A module installed after the library was loaded is counted like
 * any other. Once a count has reached device number k, k stands for the
 * place in the platform's list of attached interfaces that the latest such
 * count gave it, even after a smaller count: opening it asks the platform
 * for that place afresh, and fails while fewer modules are attached. */

/* ---- channels ------------------------------------------------------------ */

TAVRO_API int TAVRO_CALL TAVROOpenWr(uint32_t devNo);
TAVRO_API int TAVRO_CALL TAVROOpenRd(uint32_t devNo);
/* Open the write channel (host to module, the module's pipe \PIPE01) or the
 * read channel (module to host, \PIPE02) of device number devNo, for
 * overlapped I/O, exclusively. Returns 1 when the channel is open, else 0:
 * devNo not below the count (no module has that number), a module unplugged,
 * the pipe held by another channel or module handle of this process or by
 * another process, or a channel in the slot that the platform refused to
 * close. tavro.dll reads the module's path fresh from the platform at each
 * attempt, so the first open after loading fails its first attempt (nothing is
 * counted yet), counts, and succeeds at the second. The first attempt uses the
 * numbering of the last refresh; if it fails, the numbering is refreshed (as
 * TAVROGetDeviceCount does) and the open tried once more. A channel that was
 * already open in that slot is closed first; if the platform refuses to close
 * it, it stays in the slot and the open returns 0. While the channel is open,
 * opening the same module's pipe into another slot, or from another process,
 * fails. An open of a read channel ends what it remembered of its module (see
 * TAVRORead): it opens what devNo stands for now. devNo at or above the
 * capacity: 0, nothing touched. */

TAVRO_API int TAVRO_CALL TAVROCloseWr(uint32_t devNo);
TAVRO_API int TAVRO_CALL TAVROCloseRd(uint32_t devNo);
/* Close the write or read channel of device number devNo: the calling thread's
 * pending transfers on it are cancelled and the handle closed. Returns 1 when
 * the channel is closed (also when it was not open, in which case no platform
 * function is called), 0 when the platform refused to close it; the channel
 * then stays in its slot and a later close tries again. devNo at or above the
 * capacity: 0, nothing touched. Channels left open are closed when the library
 * is unloaded, write before read, device 0 first. */

/* ---- transfers ----------------------------------------------------------- */

TAVRO_API int TAVRO_CALL TAVROWrite(uint32_t devNo, const void* buffer, uint32_t length,
                                    uint32_t* transferred, uint32_t timeoutMs);
/* Writes length bytes to the module of device number devNo through its open
 * write channel, waiting at most timeoutMs milliseconds (0 polls, 0xFFFFFFFF
 * waits without limit). Returns 1 with *transferred the count written (also
 * for a write that completed while a time-out was cancelling it), or 0:
 * channel closed (*transferred untouched), time-out, end-of-file from the
 * driver or another failure (*transferred 0, or the part that reached the
 * module before a time-out's cancel took effect, so that it is not sent
 * twice). transferred may be NULL. Never opens a channel. devNo at or above
 * the capacity: 0, nothing touched. When the call returns, the platform has
 * finished with buffer. */

TAVRO_API int TAVRO_CALL TAVROWriteByte(uint32_t devNo, uint8_t value, uint32_t* transferred,
                                        uint32_t timeoutMs);
/* TAVROWrite of the single byte value. */

TAVRO_API int TAVRO_CALL TAVRORead(uint32_t devNo, void* buffer, uint32_t length,
                                   uint32_t* transferred, uint32_t timeoutMs);
/* Reads at most length bytes that the module of device number devNo sent,
 * waiting at most timeoutMs milliseconds. Returns 1 with *transferred the
 * count received -- 0 when nothing arrived in time (or the bytes that arrived
 * before the time-out's cancel took effect), which is not an error -- or 0 on
 * failure. When the read channel was never opened, or the program closed it,
 * the numbering is refreshed and the channel opened first (TAVROOpenRd); when
 * devNo is not below the count or that open fails, 0 with *transferred
 * untouched. A failed read (not a time-out: an error or end-of-file, say after
 * the module was unplugged and plugged in again) closes and reopens the
 * channel and tries once more, returning that second read's result -- on the
 * same module only: the read channel remembers the path of the module it was
 * opened for, and when that module has gone, or devNo now stands for another
 * one, the read returns 0 (ERROR_DEVICE_NOT_CONNECTED) and opens nothing, now
 * and on later reads of devNo, until the module is back at devNo; then the
 * read opens it and reads again. The application's own TAVROOpenRd or
 * TAVROCloseRd of devNo (and in tavro_dll.dll TAVROOpenByIdRd) ends that
 * memory: its open opens what the number stands for then. Bytes that arrive
 * while a timed-out read is being cancelled, or before a failed read was
 * cancelled, are returned, not lost. transferred may be NULL. devNo at or
 * above the capacity: 0, nothing touched. The lock is not held while it waits.
 * When the call returns, the platform has finished with buffer. */

/* ---- touch reports, colours, bytes --------------------------------------
 * Pure functions: no library state, no platform call, any thread at any
 * time. */

TAVRO_API int TAVRO_CALL TAVRODecodeTouch(const uint8_t* data, uint32_t length, int32_t* touched,
                                          int32_t* x, int32_t* y);
/* Scans length bytes read from a module and gives the last touch state in
 * them. The panel sends an x group 0x81 lo hi and a y group 0x82 lo hi (7 bits
 * each, coordinate = lo + 128 * hi, 0..16383, either group first) and 0x83
 * when the pen is lifted. A marker starts its group afresh. A group counts
 * only when its marker is followed by two bytes below 0x80: one cut short by
 * the end of the buffer or by any other byte of 0x80 and above is dropped
 * whole, so a coordinate is never made of a low byte alone. Every group that
 * completes once both an x and a y group have completed since the start of the
 * buffer or the last pen lift is a report: *touched = 1, *x and *y the latest
 * complete coordinates. A pen lift sets *touched = 0 and leaves *x and *y
 * alone: they hold the buffer's last report if it had one, else they are not
 * written. The outcome is the last of them. Data bytes outside a group and the
 * bytes 0x80 and 0x84..0xFF mean nothing. Returns 1 when the bytes held a pen
 * lift or a report, else 0. touched, x and y are written only as said (none of
 * them when it returns 0) and may be NULL when length is 0. Nothing carries
 * over between calls: a report split across two buffers is lost, so read with
 * a buffer that holds whole reports (tavro_dll.dll's TAVRODecodeTouches keeps
 * it). Time linear in length, no allocation.
 *   bytes                                   result touched x      y
 *   81 05 02 82 10 03                       1      1       261    400
 *   83                                      1      0       (not written)
 *   81 05 02 82 10 03 83                    1      0       261    400
 *   81 05 90 02 82 10 03                    0      (nothing written)
 *   81 05 02 82 10 03 81 07                 1      1       261    400
 *   81 05 02 81 06 82 10 03                 1      1       261    400
 *   81 05 02 82 10 03 83 81 01 00 82 02 00  1      1       1      2 */

TAVRO_API uint32_t TAVRO_CALL TAVROColorFromRGB(uint8_t red, uint8_t green, uint8_t blue);
/* The module's 16-bit RGB565 colour: red's top 5 bits in bits 15-11, green's
 * top 6 in 10-5, blue's top 5 in 4-0 (low bits dropped, not rounded); the
 * upper 16 bits of the result are 0: (255, 255, 255) gives 0xFFFF, (7, 3, 7)
 * gives 0. */

TAVRO_API uint8_t TAVRO_CALL GetByteFromDword(uint32_t value, int index);
/* Byte index (0 = least significant .. 3) of value; 0 for any other index,
 * negative ones included. */

TAVRO_API uint8_t TAVRO_CALL GetByteFromWord(uint16_t value, int index);
/* Byte index (0 = low, 1 = high) of value; 0 for any other index.
 * In tavro.dll it is a function of its own, which reads only the 16 bits of
 * value: indexes 2 and 3 give 0. In tavro_dll.dll it is the same entry point
 * as GetByteFromDword, which reads value as a whole 32-bit argument: indexes
 * 2 and 3 give 0 when the caller passes value widened with zeros, as GCC
 * does (and MSVC in practice); a compiler that leaves the upper half of the argument undefined gets
 * those bytes back. */

#ifdef __cplusplus
}
#endif

#endif /* TAVRO_COMMON_H */
