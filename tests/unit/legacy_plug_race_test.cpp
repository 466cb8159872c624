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
    if (k % 4 == 3) {
      // Device 1 is B or C, never A (see the dll edition's case).
      uint32_t sent = 0;
      if (TAVROOpenWr(1) != 1) return "device 1 does not open";
      if (TAVROWriteByte(1, 0x5A, &sent, 10) == 1 && sent == 1) ++writes_taken_;
      if (TAVROCloseWr(1) != 1) return "device 1 does not close";
    }
    return "";
  });
  expect_each_reader_kept_its_module();
}

}  // namespace
