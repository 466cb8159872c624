// GoogleTest fixture for end-to-end tests: a simulator of the test's own,
// started before the test and stopped after it (also when it fails), in a
// prefix that holds no module registrations when the test begins.
//
//   class MyTest : public e2e::ModulesTest {};
//   TEST_F(MyTest, Something) {
//     ASSERT_TRUE(sim.add(0, 2)) << sim.error();
//     ASSERT_TRUE(sim.attach("all")) << sim.error();
//     e2e::Library lib(e2e::kTavroDll);
//     ASSERT_TRUE(lib.loaded()) << lib.error();
//     ...
//   }
//
// The program runs under e2e_run.sh (CMake: tavro_e2e_test), which gives it
// a fresh prefix of its own and ends its wineserver afterwards. A fixture
// that shares its prefix with other modules sets require_empty_prefix_ to
// false in its constructor and uses module numbers of its own.
#pragma once

#include <gtest/gtest.h>

#include <ostream>

#include "e2e_harness.h"

namespace e2e {

// Test parameters that are editions print as their names.
inline void PrintTo(const Edition* edition, std::ostream* os) { *os << edition->name; }

class ModulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.start()) << sim.error();
    if (require_empty_prefix_) {
      const size_t left = registered_paths().size();
      ASSERT_EQ(left, 0u) << "the prefix holds " << left
                          << " module registrations from before this test (an earlier test that "
                             "kept them must run in a prefix of its own)";
    }
  }
  void TearDown() override { EXPECT_TRUE(sim.stop()) << sim.error(); }

  Simulator sim;
  bool require_empty_prefix_ = true;
};

}  // namespace e2e
