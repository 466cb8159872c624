/* tavro_version.h -- the version of these headers and of the DLLs built with
 * them, included by tavro_dll.h and tavro.h.
 *
 * The DLLs carry the same version in their version resource (file and
 * product version), which GetFileVersionInfo and VerQueryValue read at run
 * time, and tavro_dll.dll returns its TAVRO_VERSION_NUMBER from
 * TAVROGetVersion() (1.2.0 and later).
 */
#ifndef TAVRO_VERSION_H
#define TAVRO_VERSION_H

#define TAVRO_VERSION_MAJOR 1
#define TAVRO_VERSION_MINOR 2
#define TAVRO_VERSION_PATCH 0
#define TAVRO_VERSION_STRING "1.2.0"
/* One number for #if: major * 10000 + minor * 100 + patch, e.g.
 *   #if TAVRO_VERSION_NUMBER >= 10100   (1.1.0 or later) */
#define TAVRO_VERSION_NUMBER 10200

#endif /* TAVRO_VERSION_H */
