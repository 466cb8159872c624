// The one header through which the library reaches the platform.
//
// On Windows it is the real SDK. In the native build it is winsim, our
// simulated platform: the same names and values, defined by the test build,
// so the library reads as plain Win32 code either way. Any platform call the
// library makes that winsim does not provide fails to link.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <setupapi.h>
#include <stdlib.h>
// The runtime library's heap, which holds the registry's path copies.
static inline void* heap_alloc(size_t n) { return malloc(n); }
static inline void heap_free(void* p) { free(p); }
#else
#include "winsim_types.h"
// winsim counts path copies and can refuse one on demand.
static inline void* heap_alloc(size_t n) { return winsim_malloc(n); }
static inline void heap_free(void* p) { winsim_free(p); }
#endif
