// modsim ctl: the simulator's commands from a shell.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <vector>

namespace modsim {

// Sends each of cmds (none, or "-": the lines of stdin, '#' starting a
// comment line) to the simulator serving control and prints each answer
// line on stdout. Returns 0 when every answer was "ok", 1 when one was not,
// 2 when no simulator answered within waitMs.
int ctl(const std::string& control, DWORD waitMs, const std::vector<std::string>& cmds);

}  // namespace modsim
