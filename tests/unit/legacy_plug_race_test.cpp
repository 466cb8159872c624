// The legacy edition: a reader keeps its module while another thread counts
// and opens, and modules come and go (plug_race.h).
#include "tavro.h"

#include "plug_race.h"

namespace {

class LegacyPlugRace : public plug_race::PlugRace {};

TEST_F(LegacyPlugRace, ReaderKeepsItsModuleWhileAnotherThreadCountsAndOpens) {
  run([this](long k) -> std::string {
    const uint32_t count = TAVROGetDeviceCount();
    if (count != 2 && count != 3) return "count " + std::to_string(count);
    return k % 4 == 3 ? write_to_device1() : "";
  });
  expect_each_reader_kept_its_module();
}

}  // namespace
