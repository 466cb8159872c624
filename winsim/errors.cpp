// The per-thread last error and the text of an error code.
#include "state.h"

#include <cstdio>
#include <cstring>

using namespace winsim::internal;

extern "C" DWORD WINAPI GetLastError(void) { return last_error; }
extern "C" void WINAPI SetLastError(DWORD e) { last_error = e; }

// Serves only system messages written into the caller's own buffer.
extern "C" DWORD WINAPI FormatMessageA(DWORD flags, LPCVOID, DWORD id, DWORD, LPSTR buffer, DWORD size, va_list*) {
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !buffer) {
    last_error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  char text[64];
  const int n = std::snprintf(text, sizeof text, "Platform message %u.\r\n", static_cast<unsigned>(id));
  // n leaves out the terminating null, so size must be greater than n: id 5 gives 21 characters
  // and needs 22 bytes.
  if (n < 0 || static_cast<DWORD>(n) >= size) {
    last_error = ERROR_INSUFFICIENT_BUFFER;
    return 0;
  }
  std::memcpy(buffer, text, static_cast<size_t>(n) + 1);
  return static_cast<DWORD>(n);
}
