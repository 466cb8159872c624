// modsim: simulated display modules and their driver, for tests under Wine.
//
//   modsim serve [options]      serve modules, controlled through a named pipe
//   modsim ctl [options] CMD..  send control commands (or stdin lines) to it
//
// See modsim/README.md for the command set and the byte formats.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "modsim_client.h"
#include "modsim_ctl.h"
#include "modsim_module.h"
#include "modsim_server.h"
#include "modsim_table.h"

namespace {

int usage() {
  fputs(
      "usage:\n"
      "  modsim serve [--control NAME] [--exit-with-client] [--grace MS] [--first-client MS]\n"
      "               [--pipe-buffer BYTES] [--quiet] [--quiet-plug] [--trace] [--register N]\n"
      "               [--ref-len L | --path-len P]\n"
      "               [--prefix S] [--attach I|I-J|all]\n"
      "  modsim ctl [--control NAME] [--wait MS] [COMMAND ...]   (no COMMAND or -: lines from stdin)\n"
      "  modsim path-len REFLEN                                  (device path length for a reference length)\n",
      stderr);
  return 2;
}

DWORD to_dword(const char* s) { return static_cast<DWORD>(strtoul(s, nullptr, 10)); }

// The options of serve; --register and --attach become its first commands,
// so that they are checked and answered as the same commands from a client.
int serve_main(const std::vector<std::string>& args) {
  modsim::ServeOptions o;
  modsim::ModuleOptions moduleOptions;
  bool announce = true;
  std::string reg, attach, refLen, pathLen, prefix;
  // The value after option i, taking it; nullptr when there is none.
  auto value = [&](size_t& i) -> const char* { return i + 1 < args.size() ? args[++i].c_str() : nullptr; };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const char* v = nullptr;
    if (a == "--exit-with-client")
      o.exitWithClient = true;
    else if (a == "--quiet")
      o.verbose = false;
    else if (a == "--trace")
      moduleOptions.trace = true;
    else if (a == "--quiet-plug")
      announce = false;
    else if (!(v = value(i)))
      return usage();
    else if (a == "--control")
      o.control = v;
    else if (a == "--grace")
      o.graceMs = to_dword(v);
    else if (a == "--first-client")
      o.firstClientMs = to_dword(v);
    else if (a == "--pipe-buffer")
      moduleOptions.pipeBuffer = to_dword(v);
    else if (a == "--register")
      reg = v;
    else if (a == "--ref-len")
      refLen = v;
    else if (a == "--path-len")
      pathLen = v;
    else if (a == "--prefix")
      prefix = v;
    else if (a == "--attach")
      attach = v;
    else
      return usage();
  }
  if (!reg.empty()) {
    std::string c = "register " + reg;
    if (!refLen.empty()) c += " reflen=" + refLen;
    if (!pathLen.empty()) c += " pathlen=" + pathLen;
    if (!prefix.empty()) c += " prefix=" + prefix;
    o.startup.push_back(c);
  }
  if (!attach.empty()) o.startup.push_back("attach " + attach);
  modsim::ModuleTable table(moduleOptions);
  table.announcer().set_on(announce);
  return modsim::serve(table, o);
}

int ctl_main(const std::vector<std::string>& args) {
  std::string control = modsim::kDefaultControl;
  DWORD waitMs = 10000;
  std::vector<std::string> cmds;
  for (size_t i = 0; i < args.size(); ++i) {
    // An option without its value is a command word, as it always was.
    const bool valued = i + 1 < args.size();
    if (args[i] == "--control" && valued)
      control = args[++i];
    else if (args[i] == "--wait" && valued)
      waitMs = to_dword(args[++i].c_str());
    else
      cmds.push_back(args[i]);
  }
  return modsim::ctl(control, waitMs, cmds);
}

}  // namespace

int main(int argc, char** argv) {
  // Answers are lines ending in "\n" alone, as the pipe carries them.
  _setmode(_fileno(stdout), _O_BINARY);
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (mode == "serve") return serve_main(args);
  if (mode == "ctl") return ctl_main(args);
  if (mode == "path-len" && args.size() == 1) {
    printf("%u\n", static_cast<unsigned>(modsim::path_len_for_ref(strtoul(args[0].c_str(), nullptr, 10))));
    return 0;
  }
  return usage();
}
