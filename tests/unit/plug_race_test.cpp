// tavro_dll: a reader keeps its module while another thread refreshes,
// translates, lists, rescans and opens, and modules come and go (plug_race.h).
#include "tavro_dll.h"

#include "plug_race.h"

namespace {

using plug_race::kA;
using plug_race::kB;
using plug_race::kC;

std::string join(const uint32_t* v, uint32_t n) {
  std::string s;
  for (uint32_t i = 0; i < n; ++i) s += (i ? " " : "") + std::to_string(v[i]);
  return s;
}

class PlugRace : public plug_race::PlugRace {};

TEST_F(PlugRace, ReaderKeepsItsModuleWhileAnotherThreadRefreshesAndTranslates) {
  uint32_t id[plug_race::kModules] = {};
  run([&, this](long k) -> std::string {
    if (k == 0)
      for (int m = 0; m < plug_race::kModules; ++m) id[m] = TAVRORegDevNoToId(static_cast<uint32_t>(m));
    // One refresh gives one numbering: A B C, or with A or B out the other two.
    uint32_t ids[4] = {}, regs[4] = {};
    const uint32_t n = TAVROGetDeviceList(ids, regs, 4);
    bool one_numbering = false;
    for (const std::vector<int>& in : {std::vector<int>{kA, kB, kC}, {kB, kC}, {kA, kC}}) {
      bool same = n == in.size();
      for (uint32_t d = 0; same && d < n; ++d) same = ids[d] == id[in[d]] && regs[d] == static_cast<uint32_t>(in[d]);
      one_numbering = one_numbering || same;
    }
    if (!one_numbering) return "list of " + std::to_string(n) + ": ids " + join(ids, 4) + ", rows " + join(regs, 4);
    const uint32_t count = TAVROGetDeviceCount();
    if (count != 2 && count != 3) return "count " + std::to_string(count);
    const uint32_t first = TAVRODevNoToId(0);
    if (first != id[kA] && first != id[kB]) return "device 0 has id " + std::to_string(first);
    const uint32_t a = TAVROIdToDevNo(id[kA]), c = TAVROIdToDevNo(id[kC]);
    if (a != 0 && a != DEVNO_NONE) return "A is device " + std::to_string(a);
    if (c != 1 && c != 2) return "C is device " + std::to_string(c);
    if (k % 8 == 7 && TAVROGetRegDevCount() != 3) return "registry count not 3";
    return k % 4 == 3 ? write_to_device1() : "";
  });
  expect_each_reader_kept_its_module();
}

}  // namespace
