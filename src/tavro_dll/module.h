// Module handles (module.cpp): what the rest of tavro_dll needs of them.
#pragma once

// Closes every handle still open. At process detach only, when no other
// thread is in the library.
void close_modules();
// Frees every completion queue still open (queue.cpp). At process detach,
// after close_modules.
void close_queues();
// The events of the open completion queues, one each.
int queue_events();
// Transfers started on a queue whose operation the platform still runs.
int started_running();

// The files and events that open handles hold now: what the tests' checks of
// the platform's open handles count as the handles' own.
struct ModuleHoldings {
  int files;
  int events;
};
ModuleHoldings module_holdings();
