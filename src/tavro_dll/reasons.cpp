// What a reason means: the one classification of the library's reasons and
// the platform's, and a line of text for each.
#include <stdio.h>
#include <string.h>

#include "edition.h"

namespace {

struct Reason {
  DWORD code;
  uint32_t kind;
  const char* text;  // the library's words; null: the platform's message
};

// The reasons the library gives itself, and the platform's that a caller
// meets with modules coming and going, in the library's words.
const Reason kReasons[] = {
    {ERROR_SUCCESS, TAVRO_ERROR_NONE, "no error"},
    {ERROR_FILE_NOT_FOUND, TAVRO_ERROR_GONE, "the module is not plugged in"},
    {ERROR_PATH_NOT_FOUND, TAVRO_ERROR_GONE, "the module is not plugged in"},
    {ERROR_BROKEN_PIPE, TAVRO_ERROR_GONE, "the module was unplugged"},
    {ERROR_NO_DATA, TAVRO_ERROR_GONE, "the module was unplugged"},
    {ERROR_PIPE_NOT_CONNECTED, TAVRO_ERROR_GONE, "the module was unplugged"},
    {ERROR_HANDLE_EOF, TAVRO_ERROR_GONE, "the module's driver ended the channel"},
    {ERROR_DEV_NOT_EXIST, TAVRO_ERROR_GONE, "the module is no longer there"},
    {ERROR_DEVICE_NOT_CONNECTED, TAVRO_ERROR_GONE, "no attached module has that id"},
    {ERROR_NOT_FOUND, TAVRO_ERROR_GONE, "no registered module has that id"},
    {ERROR_ACCESS_DENIED, TAVRO_ERROR_IN_USE, "the module is in use by another program or connection"},
    {ERROR_SHARING_VIOLATION, TAVRO_ERROR_IN_USE, "the module is in use by another program or connection"},
    {ERROR_PIPE_BUSY, TAVRO_ERROR_IN_USE, "the module is in use by another program or connection"},
    {ERROR_TIMEOUT, TAVRO_ERROR_TIMED_OUT, "the write timed out"},
    {ERROR_SEM_TIMEOUT, TAVRO_ERROR_TIMED_OUT, "the transfer timed out"},
    {WAIT_TIMEOUT, TAVRO_ERROR_TIMED_OUT, "the wait timed out"},
    {ERROR_OPERATION_ABORTED, TAVRO_ERROR_CANCELLED, "the transfer was cancelled"},
    {ERROR_CANCELLED, TAVRO_ERROR_CANCELLED, "the operation was cancelled"},
    {ERROR_INVALID_PARAMETER, TAVRO_ERROR_BAD_ARGUMENT, "an argument is out of range"},
    {ERROR_INVALID_HANDLE, TAVRO_ERROR_BAD_ARGUMENT, "the channel or module handle is not open"},
    {ERROR_TOO_MANY_OPEN_FILES, TAVRO_ERROR_OTHER, "too many module handles are open"},
};

const Reason* find_reason(uint32_t error) {
  for (const Reason& r : kReasons)
    if (r.code == error) return &r;
  return nullptr;
}

}  // namespace

extern "C" uint32_t TAVRO_CALL TAVROErrorKind(uint32_t error) {
  const Reason* r = find_reason(error);
  return r ? r->kind : TAVRO_ERROR_OTHER;
}

extern "C" uint32_t TAVRO_CALL TAVROGetErrorText(uint32_t error, char* buffer, uint32_t size) {
  char line[320];
  const Reason* r = find_reason(error);
  size_t n = 0;
  if (r) {
    n = strlen(r->text);
    memcpy(line, r->text, n);
  } else {
    // The platform's message, on one line: its line breaks, the spaces
    // around them and a closing full stop go.
    const DWORD got = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                     line, 256, nullptr);
    for (DWORD i = 0; i < got; ++i) {
      const char c = line[i];
      if (c == '\r' || c == '\n' || c == '\t') {
        if (n > 0 && line[n - 1] != ' ') line[n++] = ' ';
      } else {
        line[n++] = c;
      }
    }
    while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '.')) --n;
    if (n == 0) {
      static const char kUnknown[] = "error";
      n = sizeof kUnknown - 1;
      memcpy(line, kUnknown, n);
    }
  }
  const int tail = snprintf(line + n, sizeof line - n, " (%lu)", static_cast<unsigned long>(error));
  n += tail > 0 ? static_cast<size_t>(tail) : 0;
  const uint32_t length = static_cast<uint32_t>(n + 1);
  if (buffer && size >= length) {
    memcpy(buffer, line, n);
    buffer[n] = '\0';
  }
  return length;
}
