// The simulator's commands: one line in, one answer out (modsim/README.md
// has the command set).
#pragma once

#include <string>

#include "modsim_table.h"

namespace modsim {

struct Answer {
  bool good;
  std::string text;
};

// Runs one command line on the table's modules. quit is the control
// server's, not a command of this table.
Answer execute(ModuleTable& table, const std::string& line);

// The answer as its line reads: "ok", "ok TEXT" or "err TEXT".
std::string answer_line(const Answer& a);

}  // namespace modsim
