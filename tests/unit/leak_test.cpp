// What tavro_dll holds of the platform across load and unload and across
// 10^4 transfers: see leak_check.h.
#include "leak_check.h"

namespace {

using Leaks = Lib;

TEST_F(Leaks, UnloadGivesBackWhatLoadTook) {
  leak::load_and_unload(
      "tavro_dll", [this] { load(); }, [this] { unload(); });
}

TEST_F(Leaks, TransfersLeaveWhatTheFirstLeft) {
  winsim::add_modules(2);
  load();
  leak::many_transfers("tavro_dll", 10000);
}

}  // namespace
