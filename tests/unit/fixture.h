// Common ground of the native unit tests: a fresh simulated machine per
// test, the library loaded and unloaded the way the loader does it, and the
// checks every test ends with (no platform misuse, nothing left behind).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "winsim.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID);

class Lib : public ::testing::Test {
 protected:
  void SetUp() override { winsim::reset(); }

  void TearDown() override {
    if (attached_) unload();
    EXPECT_EQ(winsim::violations(), std::vector<std::string>{});
    EXPECT_EQ(winsim::pending_operations(), 0);
    EXPECT_EQ(winsim::live_allocations(), 0u) << "path copies left after unload";
  }

  void load() {
    ASSERT_TRUE(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr));
    attached_ = true;
  }

  void unload() {
    attached_ = false;
    EXPECT_TRUE(DllMain(nullptr, DLL_PROCESS_DETACH, nullptr));
    EXPECT_EQ(winsim::open_files(), 0) << "channels left open after unload";
    EXPECT_EQ(winsim::open_events(), 0);
    EXPECT_EQ(winsim::open_sets(), 0);
  }

  // Opens a module pipe behind the library's back, as a channel to plant in a slot.
  static HANDLE raw_open(int module, winsim::Pipe pipe) {
    std::string path = winsim::interface_path(module) + (pipe == winsim::kWritePipe ? "\\PIPE01" : "\\PIPE02");
    return CreateFileA(path.c_str(), pipe == winsim::kWritePipe ? GENERIC_WRITE : GENERIC_READ, 0, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
  }

  bool attached_ = false;
};
