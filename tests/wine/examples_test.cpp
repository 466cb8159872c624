// The examples of examples/ as their readers run them: built from the same
// sources against tavro_dll.dll, started as programs of their own, while the
// simulated modules are plugged in and out around them. What each module
// received shows that every example kept talking to the module it meant and
// to no other.
#include <cstdio>
#include <cstring>

#include <objbase.h>
#include <setupapi.h>

#include "e2e_fixture.h"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string hex_id(uint32_t id) {
  char s[16];
  snprintf(s, sizeof s, "%08X", id);
  return s;
}

class Examples : public e2e::ModulesTest {
 protected:
  // Starts examples/NAME.c's program with args.
  void start(const std::string& name, const std::string& args) {
    const std::string exe = e2e::program_dir() + "\\example_" + name + ".exe";
    ASSERT_TRUE(program.start(exe, args)) << "cannot start " << exe;
  }
  // What the module received since the last call, also kept in received[].
  size_t take(unsigned module) {
    const std::vector<uint8_t> bytes = sim.written(module);
    received[module] += bytes.size();
    return bytes.size();
  }
  // Waits until the module has received something new, at most ms.
  bool receives(unsigned module, DWORD ms = 5000) {
    const uint64_t end = e2e::now_ms() + ms;
    do {
      if (take(module) > 0) return true;
      Sleep(100);
    } while (e2e::now_ms() < end);
    return false;
  }
  std::string output() { return "output:\n" + program.out() + program.err(); }

  e2e::Program program;
  size_t received[8] = {};
};

// by_id.c: module 1 named by its id; module 0 goes and comes back, so module
// 1 is device 1, then device 0, then device 1 again.
TEST_F(Examples, ByIdKeepsTalkingToItsModuleAcrossARenumbering) {
  ASSERT_TRUE(sim.add(0, 3)) << sim.error();
  ASSERT_TRUE(sim.attach("all")) << sim.error();
  const uint32_t id = e2e::id_of(sim.path(1));
  start("by_id", hex_id(id) + " 10");
  ASSERT_TRUE(sim.wait_pipe(1, "wr", "open")) << sim.error();
  EXPECT_TRUE(receives(1));

  ASSERT_TRUE(sim.detach(0)) << sim.error();
  take(1);
  EXPECT_TRUE(receives(1)) << "nothing reached module 1 once it was device 0";
  ASSERT_TRUE(sim.attach(0)) << sim.error();
  take(1);
  EXPECT_TRUE(receives(1)) << "nothing reached module 1 once it was device 1 again";

  EXPECT_EQ(program.finish(), 0) << output();
  take(0);
  take(2);
  EXPECT_EQ(received[0], 0u) << "module 0 received bytes meant for module 1";
  EXPECT_EQ(received[2], 0u) << "module 2 received bytes meant for module 1";
  const std::string name = "module " + hex_id(id);
  EXPECT_TRUE(contains(program.out(), name + " is device 1\n" + name + " is device 0\n" + name + " is device 1\n"))
      << output();
}

// threads.c: the module echoes what it receives, so the reader thread reads
// every byte the writer thread wrote, while it writes.
TEST_F(Examples, ThreadsReadAndWriteOnOneModuleAtOnce) {
  ASSERT_TRUE(sim.add(0, 1)) << sim.error();
  ASSERT_TRUE(sim.attach("all")) << sim.error();
  ASSERT_TRUE(sim.ok("echo 0 on")) << sim.error();
  start("threads", "30");
  EXPECT_EQ(program.finish(), 0) << output();
  EXPECT_TRUE(contains(program.out(), "wrote 90 bytes, read 90 bytes")) << output();
  EXPECT_EQ(take(0), 90u);
}

// hotplug.c, in each of its forms: the window that hears WM_DEVICECHANGE,
// TAVROWaitForChange, and TAVROWaitForChange with the simulator's
// announcements off (its look once a second). It wants module 2 (device
// 1). Module 0 is unplugged (module 2 becomes device 0), then module 2
// itself; module 1 is plugged in (device 0 now, the number module 2 had
// last), and then module 2 comes back as device 1: the example closes and
// reopens by id, and talks to module 2 throughout, never to another. Only
// the announcements or the wait tell it of the changes: the window form
// has no timer that looks.
struct HotplugForm {
  const char* name;
  const char* args;
  bool announced;
  const char* hears;
};

void PrintTo(const HotplugForm& f, std::ostream* os) { *os << f.name; }

class Hotplug : public Examples, public ::testing::WithParamInterface<HotplugForm> {};

TEST_P(Hotplug, FollowsTheModuleItWantsInAndOut) {
  const HotplugForm& form = GetParam();
  ASSERT_TRUE(sim.add(0, 3)) << sim.error();
  ASSERT_TRUE(sim.attach(0)) << sim.error();
  ASSERT_TRUE(sim.attach(2)) << sim.error();
  if (!form.announced) {
    ASSERT_TRUE(sim.ok("announce off")) << sim.error();
  }
  const uint32_t id = e2e::id_of(sim.path(2)), id1 = e2e::id_of(sim.path(1));
  const std::string name = "module " + hex_id(id);
  start("hotplug", std::string(form.args) + "12 " + hex_id(id));
  ASSERT_TRUE(sim.wait_pipe(2, "wr", "open")) << sim.error();
  EXPECT_TRUE(receives(2));

  ASSERT_TRUE(sim.detach(0)) << sim.error();
  EXPECT_TRUE(program.wait_for_output("unplugged\n", 5000)) << "module 0's removal was not heard";
  take(2);
  EXPECT_TRUE(receives(2)) << "nothing reached module 2 once module 0 was unplugged";

  ASSERT_TRUE(sim.detach(2)) << sim.error();
  EXPECT_TRUE(program.wait_for_output(name + " unplugged\n", 5000)) << "module 2's removal was not heard";
  take(2);
  ASSERT_TRUE(sim.attach(1)) << sim.error();
  EXPECT_TRUE(program.wait_for_output("module " + hex_id(id1) + " plugged in: device 0\n", 5000))
      << "module 1's arrival was not heard";
  ASSERT_TRUE(sim.attach(2)) << sim.error();
  EXPECT_TRUE(sim.wait_pipe(2, "wr", "open")) << "module 2 was not opened again: " << sim.error();
  take(2);
  EXPECT_TRUE(receives(2)) << "nothing reached module 2 once it was back";

  EXPECT_EQ(program.finish(), 0) << output();
  take(0);
  take(1);
  EXPECT_EQ(received[0], 0u) << "module 0 received bytes meant for module 2";
  EXPECT_EQ(received[1], 0u) << "module 1 received bytes meant for module 2";
  EXPECT_TRUE(contains(program.out(), std::string("hearing of modules through ") + form.hears + "\n")) << output();
  EXPECT_TRUE(contains(program.out(), name + " opened as device 1\n")) << output();
  EXPECT_TRUE(contains(program.out(), name + " unplugged\n")) << output();
  EXPECT_TRUE(contains(program.out(), name + " plugged in: device 1\n")) << output();
}

INSTANTIATE_TEST_SUITE_P(Forms, Hotplug,
                         ::testing::Values(HotplugForm{"Window", "", true, "WM_DEVICECHANGE"},
                                           HotplugForm{"Wait", "--wait ", true, "TAVROWaitForChange"},
                                           HotplugForm{"WaitUnannounced", "--wait ", false, "TAVROWaitForChange"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The headers' interface class is the one the modules' interfaces are
// registered under: hotplug.c hands it to RegisterDeviceNotification, and
// SetupAPI lists exactly the attached modules by it.
TEST_F(Examples, TheHeadersInterfaceClassListsTheModules) {
  ASSERT_TRUE(sim.add(0, 3)) << sim.error();
  ASSERT_TRUE(sim.attach(0)) << sim.error();
  ASSERT_TRUE(sim.attach(2)) << sim.error();
  static const GUID init = TAVRO_INTERFACE_CLASS_INIT;
  EXPECT_EQ(memcmp(&init, &TAVRO_INTERFACE_CLASS, sizeof init), 0);
  wchar_t text[40];
  char narrow[40];
  ASSERT_EQ(StringFromGUID2(TAVRO_INTERFACE_CLASS, text, 40), 39);
  WideCharToMultiByte(CP_ACP, 0, text, -1, narrow, sizeof narrow, nullptr, nullptr);
  EXPECT_STREQ(narrow, TAVRO_INTERFACE_CLASS_STRING);

  std::vector<std::string> listed;
  HDEVINFO set = SetupDiGetClassDevsA(&TAVRO_INTERFACE_CLASS, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVICE_INTERFACE_DATA data;
  data.cbSize = sizeof data;
  for (DWORD m = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &TAVRO_INTERFACE_CLASS, m, &data); ++m) {
    char buffer[512];
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer);
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof buffer, nullptr, nullptr))
      listed.push_back(detail->DevicePath);
  }
  SetupDiDestroyDeviceInfoList(set);
  EXPECT_EQ(listed, (std::vector<std::string>{sim.path(0), sim.path(2)}));
}

}  // namespace
