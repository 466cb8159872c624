// tavro-cli: a command-line window on the modules, through tavro_dll.dll.
#include <stdio.h>
#include <string.h>

#include "tavro_dll.h"

static int usage(FILE* out) {
  fputs("usage: tavro-cli COMMAND\n"
        "  info    capacity and registered modules\n"
        "  list    registered modules: registry number and id\n",
        out);
  return out == stdout ? 0 : 2;
}

int main(int argc, char** argv) {
  if (argc < 2) return usage(stderr);
  const char* cmd = argv[1];
  if (!strcmp(cmd, "--help") || !strcmp(cmd, "-h")) return usage(stdout);
  if (!strcmp(cmd, "info")) {
    printf("capacity: %u modules\n", TAVROGetMaxDevices());
    printf("registered: %u\n", TAVROGetRegDevCount());
    return 0;
  }
  if (!strcmp(cmd, "list")) {
    const uint32_t n = TAVROGetRegDevCount();
    for (uint32_t r = 0; r < n; ++r) printf("%3u  %08X\n", r, TAVRORegDevNoToId(r));
    printf("%u registered\n", n);
    return 0;
  }
  fprintf(stderr, "tavro-cli: unknown command '%s' (try --help)\n", cmd);
  return 2;
}
