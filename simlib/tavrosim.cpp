// The library over the simulated platform as one shared library, with a C
// interface to the simulated modules: what the language packages' tests load
// instead of the DLL.
#include "tavrosim.h"

#include <string.h>

#include <string>
#include <vector>

#include "winsim.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID);

namespace {

// True between an attach and its detach, so that the two DllMain calls stay paired. It is a
// constant-initialised static, already false when the constructor of startup reads it.
bool loaded = false;

// The count is asked anew each time, so a module just added is known at once.
bool known(int index) { return index >= 0 && index < winsim::interface_count(); }

void new_machine() {
  winsim::reset();
  winsim::set_real_waits(true);
}

// A new machine and the edition loaded on it, as when a process starts.
struct Startup {
  // Runs as the shared library is loaded, before a test can call into it. The destructor's unload
  // does nothing if the test has already unloaded the edition.
  Startup() {
    new_machine();
    tavrosim_load();
  }
  ~Startup() { tavrosim_unload(); }
} startup;

}  // namespace

extern "C" void tavrosim_load(void) {
  if (loaded) return;
  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
  loaded = true;
}

extern "C" void tavrosim_unload(void) {
  if (!loaded) return;
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  loaded = false;
}

extern "C" void tavrosim_reset(void) {
  // The edition detaches while the machine its handles belong to still exists; only then is that
  // machine replaced. The unload also clears loaded, without which the load below would return at
  // once.
  tavrosim_unload();
  new_machine();
  tavrosim_load();
}

extern "C" int tavrosim_add_module(int present, const char* path) {
  // Modules are numbered from 0, so the count before adding is the new module's index, and the
  // default path is made from it.
  const int n = winsim::interface_count();
  return winsim::add_interface(path ? std::string(path) : winsim::module_path(n), present != 0);
}

extern "C" int tavrosim_set_present(int index, int present) {
  if (!known(index)) return 0;
  winsim::set_present(index, present != 0);
  return 1;
}

extern "C" int tavrosim_module_count(void) { return winsim::interface_count(); }

extern "C" int tavrosim_path(int index, char* out, uint32_t capacity) {
  if (!known(index)) return -1;
  const std::string& path = winsim::interface_path(index);
  // Strictly less leaves room for the terminator: a path of 10 characters needs a capacity of 11.
  // A smaller buffer is left untouched, and the length still comes back, so a caller can ask with
  // NULL first.
  if (out && path.size() < capacity) memcpy(out, path.c_str(), path.size() + 1);
  return static_cast<int>(path.size());
}

extern "C" int tavrosim_send(int index, const uint8_t* bytes, uint32_t n) {
  // NULL is accepted only with n == 0, which sends an empty vector.
  if (!known(index) || (!bytes && n)) return 0;
  winsim::module_send(index, std::vector<uint8_t>(bytes, bytes + n));
  return 1;
}

extern "C" int64_t tavrosim_received(int index, uint8_t* out, uint32_t capacity) {
  if (!known(index)) return -1;
  const std::vector<uint8_t> got = winsim::module_received(index);
  // Unlike the path, this is cut to fit: with 8 bytes received and a capacity of 5, 5 are copied
  // and 8 is returned.
  if (out) memcpy(out, got.data(), got.size() < capacity ? got.size() : capacity);
  return static_cast<int64_t>(got.size());
}

extern "C" int64_t tavrosim_queued(int index) {
  return known(index) ? static_cast<int64_t>(winsim::module_queued(index)) : -1;
}

extern "C" int tavrosim_pipe_open(int index, int pipe) {
  // Other numbers are refused before the cast, so winsim sees only its two pipes. 0 therefore
  // means closed, no such pipe or no such module.
  if (!known(index) || (pipe != winsim::kWritePipe && pipe != winsim::kReadPipe)) return 0;
  return winsim::pipe_open(index, static_cast<winsim::Pipe>(pipe)) ? 1 : 0;
}

extern "C" void tavrosim_fail_call(const char* fn, int nth, uint32_t error, int and_after) {
  if (fn) winsim::fail_call(fn, nth, error, and_after != 0);
}

extern "C" void tavrosim_clear_faults(void) { winsim::clear_faults(); }

extern "C" int tavrosim_open_handles(void) { return winsim::open_handles(); }

extern "C" int tavrosim_violations(char* out, uint32_t capacity) {
  const std::vector<std::string> seen = winsim::violations();
  std::string text;
  for (const std::string& v : seen) text += v + "\n";
  if (out && text.size() < capacity) memcpy(out, text.c_str(), text.size() + 1);
  // This counts descriptions, not characters, so it does not tell how large out must be; text that
  // does not fit leaves out unwritten.
  return static_cast<int>(seen.size());
}

extern "C" void tavrosim_clear_log(void) { winsim::clear_log(); }
