// modsim ctl: a command-line client of the control pipe.
#include "modsim_ctl.h"

#include <stdio.h>

#include "modsim_client.h"
#include "modsim_words.h"

namespace modsim {

int ctl(const std::string& control, DWORD waitMs, const std::vector<std::string>& cmds) {
  Client c;
  if (!c.connect(control, waitMs)) {
    fprintf(stderr, "modsim ctl: cannot connect to %s\n", control_pipe_name(control).c_str());
    return 2;
  }
  int rc = 0;
  // False once the simulator is gone: the commands after it would only fail.
  auto run = [&](const std::string& line) {
    const std::string a = c.command(line);
    fputs(a.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
    if (a.compare(0, 2, "ok") != 0) rc = 1;
    return c.connected();
  };
  if (cmds.empty() || (cmds.size() == 1 && cmds[0] == "-")) {
    // Lines of any length, a piece of fgets at a time.
    char chunk[4096];
    std::string s;
    bool more = true;
    while (more) {
      more = fgets(chunk, sizeof chunk, stdin) != nullptr;
      if (more) s += chunk;
      if (more && (s.empty() || s.back() != '\n')) continue;
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      std::string line;
      line.swap(s);
      if (split(line).empty() || line[0] == '#') continue;
      if (!run(line)) break;
    }
  } else {
    for (const std::string& s : cmds)
      if (!run(s)) break;
  }
  return rc;
}

}  // namespace modsim
