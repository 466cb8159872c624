/* Another program that has a module open: it opens the module's pipes as
 * the library does (exclusively) and holds them until it is ended.
 *   hold_pipes PATH wr|rd|both
 * Exit status 2 when an open failed (the platform's code on stderr). */
#include <windows.h>

#include <stdio.h>
#include <string.h>

static HANDLE open_pipe(const char* path, const char* suffix, DWORD access) {
  char name[400];
  snprintf(name, sizeof name, "%s%s", path, suffix);
  return CreateFileA(name, access, 0, NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, NULL);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: hold_pipes PATH wr|rd|both\n");
    return 1;
  }
  const int wr = strcmp(argv[2], "rd") != 0, rd = strcmp(argv[2], "wr") != 0;
  if (wr && open_pipe(argv[1], "\\PIPE01", GENERIC_WRITE) == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "PIPE01: error %lu\n", GetLastError());
    return 2;
  }
  if (rd && open_pipe(argv[1], "\\PIPE02", GENERIC_READ) == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "PIPE02: error %lu\n", GetLastError());
    return 2;
  }
  Sleep(INFINITE);
  return 0;
}
