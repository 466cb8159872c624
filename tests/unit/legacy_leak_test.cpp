// What the legacy edition tavro holds of the platform across load and
// unload and across 10^4 transfers: see leak_check.h.
#include "leak_check.h"

namespace {

using LegacyLeaks = Lib;

TEST_F(LegacyLeaks, UnloadGivesBackWhatLoadTook) {
  leak::load_and_unload(
      "tavro", [this] { load(); }, [this] { unload(); });
}

TEST_F(LegacyLeaks, TransfersLeaveWhatTheFirstLeft) {
  winsim::add_modules(2);
  load();
  leak::many_transfers("tavro", 10000);
}

}  // namespace
