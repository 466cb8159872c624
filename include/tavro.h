/* tavro.h -- interface of tavro.dll, the legacy edition of the device-access
 * library for USB graphic display modules with touch panels.
 *
 * This edition numbers only the modules attached now: device number k
 * (0..126) is the k-th attached module in the platform's order, as of the
 * last TAVROGetDeviceCount. It keeps no registry and no ids. Every function
 * here is also offered by tavro_dll.dll under the same name and arguments
 * (results differ where the numbering does: 127 device numbers, nothing
 * counted at load); new applications should use that edition.
 *
 * Threads: any function may be called from any thread. The count, the opens,
 * the closes, and TAVRORead while it opens or reopens its channel take one
 * lock of the library's and run one at a time, in the order they came;
 * transfers never take it (TAVRORead on an open channel neither), so a read
 * on one thread and a write on another run side by side.
 *
 * Failures: after a failure result, GetLastError() on the calling thread
 * says why, as for tavro_dll.dll (see tavro_dll.h).
 *
 * All functions use the Windows API calling convention (__stdcall in 32-bit
 * code) and are exported under their plain names and fixed ordinals. Device
 * numbers of 127 and above give the failure value and touch nothing.
 */
#ifndef TAVRO_H
#define TAVRO_H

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

/* Capacity: device numbers run 0..LEGACY_MAX_DEVICES-1 (127 slots). */
#define LEGACY_MAX_DEVICES 127u
/* The numbering's empty value. */
#define LEGACY_DEVNO_NONE 128u

TAVRO_API uint32_t TAVRO_CALL TAVROGetDeviceCount(void);
/* Counts the attached modules, at most 127, from one snapshot of the
 * platform's present interfaces, and numbers them in that order. A module
 * whose path cannot be read or is over 259 characters is passed over and the
 * count goes on after it, so device number k is the k-th attached module the
 * library can hold. Nothing is counted
 * when the library loads: call this (or an open, which counts when its first
 * attempt fails) before using device numbers. */

TAVRO_API int TAVRO_CALL TAVROOpenWr(uint32_t devNo);
TAVRO_API int TAVRO_CALL TAVROOpenRd(uint32_t devNo);
/* Open the write channel (host to module) or read channel (module to host)
 * of device number devNo. The module's path is read fresh from the platform.
 * If the first attempt fails, the modules are counted again and the open
 * tried once more. A channel already open in that slot is closed first.
 * Returns 1 when open, else 0. */

TAVRO_API int TAVRO_CALL TAVROCloseWr(uint32_t devNo);
TAVRO_API int TAVRO_CALL TAVROCloseRd(uint32_t devNo);
/* Close a channel: pending transfers are cancelled and the handle closed.
 * 1 when closed or not open; 0 when the platform refused (the channel stays
 * and a later close tries again). Channels left open are closed when the
 * library is unloaded. */

TAVRO_API int TAVRO_CALL TAVROWrite(uint32_t devNo, const void* buffer, uint32_t length,
                                    uint32_t* transferred, uint32_t timeoutMs);
/* Writes length bytes through the open write channel, waiting at most
 * timeoutMs ms (0 polls, 0xFFFFFFFF waits without limit). 1 with the count
 * written, or 0 (closed channel: *transferred untouched; time-out or failure).
 * transferred may be NULL. Never opens a channel. */

TAVRO_API int TAVRO_CALL TAVROWriteByte(uint32_t devNo, uint8_t value, uint32_t* transferred,
                                        uint32_t timeoutMs);
/* TAVROWrite of the single byte value. */

TAVRO_API int TAVRO_CALL TAVRORead(uint32_t devNo, void* buffer, uint32_t length,
                                   uint32_t* transferred, uint32_t timeoutMs);
/* Reads at most length bytes, waiting at most timeoutMs ms. 1 with the count
 * received (0 when nothing arrived in time), or 0 on failure. A closed read
 * channel is opened first (after a count); a failed read closes, reopens and
 * tries once more, on the same module only: the channel remembers the path
 * of the module it was opened for, and when that module has gone, or devNo
 * now stands for another one, the read fails (ERROR_DEVICE_NOT_CONNECTED)
 * and opens nothing until the module is back at devNo. TAVROOpenRd and
 * TAVROCloseRd of devNo end that memory. Bytes that arrive while a timed-out
 * read is being cancelled are returned, not lost. transferred may be NULL. */

TAVRO_API int TAVRO_CALL TAVRODecodeTouch(const uint8_t* data, uint32_t length, int32_t* touched,
                                          int32_t* x, int32_t* y);
/* The last touch state in length bytes of touch reports; see tavro_dll.h. */

TAVRO_API uint32_t TAVRO_CALL TAVROColorFromRGB(uint8_t red, uint8_t green, uint8_t blue);
/* The module's 16-bit RGB565 colour of red, green and blue. */

TAVRO_API uint8_t TAVRO_CALL GetByteFromDword(uint32_t value, int index);
/* Byte index (0 = least significant .. 3) of value; 0 for any other index. */

TAVRO_API uint8_t TAVRO_CALL GetByteFromWord(uint16_t value, int index);
/* Byte index (0 = low, 1 = high) of value; 0 for any other index. */

#ifdef __cplusplus
}
#endif

#endif /* TAVRO_H */
