// The control pipe: a named pipe with an instance for every client, each
// served by a thread of its own that reads command lines and writes answer
// lines.
#pragma once

#include <string>
#include <vector>

#include "modsim_client.h"
#include "modsim_table.h"

namespace modsim {

struct ServeOptions {
  std::string control = kDefaultControl;  // a name as control_pipe_name() takes it
  // End when no client has been connected for graceMs (at start, for
  // firstClientMs): a simulator whose test died does not outlive it.
  bool exitWithClient = false;
  DWORD graceMs = 2000;
  DWORD firstClientMs = 30000;
  bool verbose = true;               // log the start-up commands, serving and exit on stderr
  std::vector<std::string> startup;  // commands run before serving; one that fails ends the simulator
};

// Serves the table's modules to the control pipe's clients. Returns only
// when it cannot start: 3 when the pipe is taken (another simulator serves
// that name), 4 when a start-up command failed. A client's quit ends the
// process with 0, the last client's going under exitWithClient with 5.
int serve(ModuleTable& table, const ServeOptions& options);

}  // namespace modsim
