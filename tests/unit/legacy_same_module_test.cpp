// The legacy edition: a device number never silently means another module
// after an unplug; the read channel remembers its module by path.
#include "fixture.h"
#include "legacy_tables.h"
#include "same_module_cases.h"

namespace {

class LegacySameModule : public Lib, public ::testing::WithParamInterface<same_module::Case> {};

TEST_P(LegacySameModule, ReadOfTheNumber) {
  same_module::machine();
  load();
  same_module::run(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, LegacySameModule, ::testing::ValuesIn(same_module::cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
