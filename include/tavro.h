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
 * Every function of this edition is one of the twelve both editions share:
 * their declarations and contracts are in tavro_common.h, included here.
 * The capacity they speak of is LEGACY_MAX_DEVICES: device numbers of 127
 * and above give the failure value and touch nothing.
 */
#ifndef TAVRO_H
#define TAVRO_H

#include "tavro_common.h"

/* Capacity: device numbers run 0..LEGACY_MAX_DEVICES-1 (127 slots). */
#define LEGACY_MAX_DEVICES 127u
/* The numbering's empty value. */
#define LEGACY_DEVNO_NONE 128u

#endif /* TAVRO_H */
