/*
 * Finds the file behind a loaded module, reads the version resource from that file and prints both
 * on one line.
 */
#include "dll_version.h"

#include <stdio.h>

#include <vector>

std::string dll_file_version(HMODULE module, std::string* path) {
  char file[MAX_PATH];
  const DWORD n = GetModuleFileNameA(module, file, sizeof file);
  // A return equal to the buffer size means the path was cut short.
  if (n == 0 || n >= sizeof file) return "";
  // Set before the version lookup, so the caller has the path even when that finds nothing.
  if (path) *path = file;
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeA(file, &handle);
  if (size == 0) return "";
  std::vector<char> info(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // fixed will point into info, so info must outlive it.
  if (!GetFileVersionInfoA(file, 0, size, info.data()) ||
      !VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length) || length < sizeof *fixed)
    return "";
  char text[64];
  // Each DWORD packs two parts, high word first: 0x00010002 gives 1.2.
  snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned>(HIWORD(fixed->dwFileVersionMS)),
           static_cast<unsigned>(LOWORD(fixed->dwFileVersionMS)), static_cast<unsigned>(HIWORD(fixed->dwFileVersionLS)),
           static_cast<unsigned>(LOWORD(fixed->dwFileVersionLS)));
  return text;
}

void print_loaded_dll_version() {
  std::string path;
  const std::string version = dll_file_version(GetModuleHandleA("tavro_dll.dll"), &path);
  printf("tavro_dll.dll %s (%s)\n", version.empty() ? "without a version resource" : version.c_str(), path.c_str());
}
