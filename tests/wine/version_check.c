/* The version resource of a DLL or program as Windows' version API reads it:
 * the fixed numbers and the strings carry the project's version, the file
 * type is DLL (application for an .exe) and the original file name is the
 * file's own; and the version macros of the headers this program was built
 * with are that version too.
 *   version_check FILE VERSION     (VERSION as "1.2.3")
 */
#include <windows.h>

#include "tavro_version.h"

#include <stdio.h>
#include <string.h>

static int failures;

static void expect(int ok, const char* what) {
  if (!ok) {
    printf("wrong: %s\n", what);
    ++failures;
  }
}

static const char* string_value(void* info, const char* name) {
  char key[64];
  char* value = NULL;
  UINT size = 0;
  snprintf(key, sizeof key, "\\StringFileInfo\\040904B0\\%s", name);
  if (!VerQueryValueA(info, key, (void**)&value, &size) || size == 0) return "";
  return value;
}

int main(int argc, char** argv) {
  static char info[16384];
  unsigned major = 0, minor = 0, patch = 0;
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT size = 0;
  const char* base;
  size_t length;
  DWORD handle = 0, need;

  if (argc != 3 || sscanf(argv[2], "%u.%u.%u", &major, &minor, &patch) < 2) {
    fprintf(stderr, "usage: version_check FILE MAJOR.MINOR[.PATCH]\n");
    return 2;
  }
  need = GetFileVersionInfoSizeA(argv[1], &handle);
  if (need == 0 || need > sizeof info || !GetFileVersionInfoA(argv[1], 0, need, info)) {
    printf("%s: no version resource (error %lu)\n", argv[1], GetLastError());
    return 1;
  }
  if (!VerQueryValueA(info, "\\", (void**)&fixed, &size) || size < sizeof *fixed) {
    printf("%s: no fixed version information\n", argv[1]);
    return 1;
  }
  base = strrchr(argv[1], '\\');
  base = base ? base + 1 : argv[1];
  length = strlen(base);

  expect(major == TAVRO_VERSION_MAJOR && minor == TAVRO_VERSION_MINOR && patch == TAVRO_VERSION_PATCH,
         "TAVRO_VERSION_MAJOR, _MINOR, _PATCH");
  expect(strcmp(TAVRO_VERSION_STRING, argv[2]) == 0, "TAVRO_VERSION_STRING");
  expect(TAVRO_VERSION_NUMBER == major * 10000 + minor * 100 + patch, "TAVRO_VERSION_NUMBER");
  expect(fixed->dwSignature == 0xFEEF04BDu, "signature");
  expect(fixed->dwFileVersionMS == (major << 16 | minor), "file version, major and minor");
  expect(fixed->dwFileVersionLS == patch << 16, "file version, patch");
  expect(fixed->dwProductVersionMS == fixed->dwFileVersionMS && fixed->dwProductVersionLS == fixed->dwFileVersionLS,
         "product version");
  expect(fixed->dwFileType == (length > 4 && _stricmp(base + length - 4, ".exe") == 0 ? VFT_APP : VFT_DLL),
         "file type");
  expect(strcmp(string_value(info, "FileVersion"), argv[2]) == 0, "FileVersion string");
  expect(strcmp(string_value(info, "ProductVersion"), argv[2]) == 0, "ProductVersion string");
  expect(_stricmp(string_value(info, "OriginalFilename"), base) == 0, "OriginalFilename");
  expect(string_value(info, "FileDescription")[0] != '\0', "FileDescription");

  printf("%s: %u.%u.%u.%u, \"%s\", \"%s\"\n", base, HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
         HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS), string_value(info, "FileVersion"),
         string_value(info, "OriginalFilename"));
  return failures ? 1 : 0;
}
