// The export table of the real DLL as a Windows application sees it: every
// name under its ordinal, the same entry point both ways, each export
// cleaning its own arguments off the stack, and the pure functions giving
// through the DLL what they give natively.
#include <windows.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <stdint.h>
#include <string>
#include <type_traits>
#include <vector>

#include "../unit/helper_cases.h"
#include "../unit/touch_model.h"
#include "tavro_dll.h"

namespace {

struct Export {
  const char* name;
  WORD ordinal;
};

const Export kExports[] = {
    {"TAVROCloseRd", 1},          {"TAVROCloseWr", 2},          {"TAVROColorFromRGB", 3},
    {"TAVRODecodeTouch", 4},      {"TAVRODevNoToId", 5},        {"TAVRODevNoToRegDevNo", 6},
    {"TAVROGetDeviceCount", 7},   {"TAVROGetMaxDevices", 8},    {"TAVROGetRegDevCount", 9},
    {"TAVROIdToDevNo", 10},       {"TAVROIdToRegDevNo", 11},    {"TAVROOpenByIdRd", 12},
    {"TAVROOpenByIdWr", 13},      {"TAVROOpenRd", 14},          {"TAVROOpenWr", 15},
    {"TAVRORead", 16},            {"TAVRORegDevNoToDevNo", 17}, {"TAVRORegDevNoToId", 18},
    {"TAVROWrite", 19},           {"TAVROWriteByte", 20},       {"GetByteFromDword", 21},
    {"GetByteFromWord", 22},      {"TAVROGetDeviceList", 23},   {"TAVROOpenModule", 24},
    {"TAVROWriteModule", 25},     {"TAVROReadModule", 26},      {"TAVROCancelModule", 27},
    {"TAVROCloseModule", 28},     {"TAVROModuleDevNo", 29},     {"TAVROGetPath", 30},
    {"TAVROErrorKind", 31},       {"TAVROGetErrorText", 32},    {"TAVROGetVersion", 33},
    {"TAVRODecodeTouches", 34},   {"TAVROWaitForChange", 35},
};

// An export as a pointer of its declared type.
template <class F>
F proc(HMODULE dll, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

// The export of the header's declaration of fn.
#define EXPORT_OF(dll, fn) proc<decltype(&fn)>(dll, #fn)

class Exports : public ::testing::Test {
 protected:
  void SetUp() override {
    dll_ = LoadLibraryA("tavro_dll.dll");
    ASSERT_NE(dll_, nullptr) << "error " << GetLastError();
  }
  void TearDown() override {
    if (dll_) {
      EXPECT_TRUE(FreeLibrary(dll_));
    }
  }
  HMODULE dll_ = nullptr;
};

TEST_F(Exports, EveryNameStandsUnderItsOrdinal) {
  for (const Export& e : kExports) {
    FARPROC by_name = GetProcAddress(dll_, e.name);
    FARPROC by_ordinal = GetProcAddress(dll_, MAKEINTRESOURCEA(e.ordinal));
    EXPECT_NE(by_name, nullptr) << e.name;
    EXPECT_EQ(by_name, by_ordinal) << e.name << " @" << e.ordinal;
  }
  EXPECT_EQ(GetProcAddress(dll_, MAKEINTRESOURCEA(36)), nullptr);
}

TEST_F(Exports, ByteHelpersAreOneEntryPoint) {
  FARPROC dword = GetProcAddress(dll_, "GetByteFromDword");
  ASSERT_NE(dword, nullptr);
  EXPECT_EQ(GetProcAddress(dll_, "GetByteFromWord"), dword);
  EXPECT_EQ(GetProcAddress(dll_, MAKEINTRESOURCEA(22)), dword);
}

TEST_F(Exports, NamesAreUndecorated) {
  EXPECT_EQ(GetProcAddress(dll_, "TAVROGetMaxDevices@0"), nullptr);
  EXPECT_EQ(GetProcAddress(dll_, "_TAVROGetMaxDevices@0"), nullptr);
  EXPECT_EQ(GetProcAddress(dll_, "TAVRODecodeTouch@20"), nullptr);
  EXPECT_EQ(GetProcAddress(dll_, "GetByteFromWord@8"), nullptr);
}

// ---- stack cleanup ----------------------------------------------------------
//
// A WINAPI function removes its own arguments (ret N). A caller compiled
// against the header relies on that; if an export left them, or took more,
// the caller's stack would be off by the difference from then on -- often
// unnoticed, since the caller addresses its frame through EBP. So the calls
// here go through a trampoline that pushes the arguments itself, calls, and
// reports how far ESP ended up from where it was before the pushes.
#if defined(__i386__)

// probe_call(fn, words, count, &result): pushes words[count-1] .. words[0],
// calls fn, stores EAX in *result and returns the bytes the callee left on
// the stack (0 for a correct WINAPI function, 4 * count for one that leaves
// its arguments, negative for one that takes too many). EDI and EBP, which
// the callee must preserve, hold the stack pointer across the call; ESP is
// put back from EBP whatever the callee did.
extern "C" __attribute__((naked, used)) int32_t probe_call(const void* /*fn*/, const uint32_t* /*words*/,
                                                            uint32_t /*count*/, uint32_t* /*result*/) {
  asm(R"(
    push %ebp
    mov  %esp, %ebp
    push %ebx
    push %esi
    push %edi
    mov  12(%ebp), %esi
    mov  16(%ebp), %ecx
    mov  %esp, %edi
  1:
    test %ecx, %ecx
    jz   2f
    push -4(%esi,%ecx,4)
    dec  %ecx
    jmp  1b
  2:
    call *8(%ebp)
    mov  20(%ebp), %ecx
    mov  %eax, (%ecx)
    mov  %edi, %eax
    sub  %esp, %eax
    lea  -12(%ebp), %esp
    pop  %edi
    pop  %esi
    pop  %ebx
    pop  %ebp
    ret
  )");
}

struct Probed {
  uint32_t eax;
  int32_t left;  // bytes of arguments the callee left on the stack
};

Probed call_with_words(const void* fn, std::initializer_list<uint32_t> words) {
  Probed p{};
  const std::vector<uint32_t> w(words);
  p.left = probe_call(fn, w.data(), static_cast<uint32_t>(w.size()), &p.eax);
  return p;
}

template <class T>
uint32_t word_of(T v) {
  if constexpr (std::is_pointer_v<T>) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(v));
  } else {
    return static_cast<uint32_t>(v);  // unsigned types widen with zeros, int with its sign
  }
}

// Keeps the arguments from taking part in deducing fn's type.
template <class T>
struct NoDeduce {
  using type = T;
};

// Calls fn with args, passed exactly as a caller of its declared type would:
// one 32-bit slot per argument, last argument pushed first.
template <class R, class... A>
Probed call_probed(R(TAVRO_CALL* fn)(A...), typename NoDeduce<A>::type... args) {
  static_assert(((sizeof(A) <= 4) && ...), "every argument fits one stack slot");
  return call_with_words(reinterpret_cast<const void*>(fn), {word_of<A>(args)...});
}

uint32_t TAVRO_CALL stdcall_pair(uint32_t a, uint32_t b) { return a + b; }
uint32_t __attribute__((cdecl)) cdecl_pair(uint32_t a, uint32_t b) { return a + b; }

TEST(StackProbe, TellsCalleeCleanupFromCallerCleanup) {
  const Probed good = call_with_words(reinterpret_cast<const void*>(&stdcall_pair), {40, 2});
  EXPECT_EQ(good.eax, 42u);
  EXPECT_EQ(good.left, 0);
  const Probed bad = call_with_words(reinterpret_cast<const void*>(&cdecl_pair), {40, 2});
  EXPECT_EQ(bad.eax, 42u);
  EXPECT_EQ(bad.left, 8);
}

TEST_F(Exports, EachExportRemovesItsOwnArguments) {
  // Arguments that make every call quick and harmless: device and registry
  // numbers out of range, id 0, no modules in the prefix.
  uint8_t buffer[64] = {0x81, 0x05, 0x02, 0x82, 0x10, 0x03};
  uint32_t transferred = 0;
  int32_t touched = 0, x = 0, y = 0;
  HMODULE dll = dll_;
  struct Call {
    const char* name;
    bool found;
    Probed probed;
  };
#define CALL(fn, ...)                                                         \
  [&] {                                                                       \
    auto f = EXPORT_OF(dll, fn);                                              \
    return Call{#fn, f != nullptr, f ? call_probed(f, ##__VA_ARGS__) : Probed{}}; \
  }()
  const Call calls[] = {
      CALL(TAVROCloseRd, 512u),
      CALL(TAVROCloseWr, 512u),
      CALL(TAVROColorFromRGB, 255, 0, 0),
      CALL(TAVRODecodeTouch, buffer, 6u, &touched, &x, &y),
      CALL(TAVRODevNoToId, 512u),
      CALL(TAVRODevNoToRegDevNo, 512u),
      CALL(TAVROGetDeviceCount),
      CALL(TAVROGetMaxDevices),
      CALL(TAVROGetRegDevCount),
      CALL(TAVROIdToDevNo, 0u),
      CALL(TAVROIdToRegDevNo, 0u),
      CALL(TAVROOpenByIdRd, 0u),
      CALL(TAVROOpenByIdWr, 0u),
      CALL(TAVROOpenRd, 512u),
      CALL(TAVROOpenWr, 512u),
      CALL(TAVRORead, 512u, buffer, 64u, &transferred, 0u),
      CALL(TAVRORegDevNoToDevNo, 512u),
      CALL(TAVRORegDevNoToId, 512u),
      CALL(TAVROWrite, 512u, buffer, 1u, &transferred, 0u),
      CALL(TAVROWriteByte, 512u, 0x55, &transferred, 0u),
      CALL(GetByteFromDword, 0x40000080u, 3),
      CALL(GetByteFromWord, 0x07E0, 1),
      CALL(TAVROGetDeviceList, static_cast<uint32_t*>(nullptr), static_cast<uint32_t*>(nullptr), 0u),
      CALL(TAVROOpenModule, 0u, nullptr),
      CALL(TAVROWriteModule, nullptr, buffer, 1u, &transferred, 0u),
      CALL(TAVROReadModule, nullptr, buffer, 64u, &transferred, 0u),
      CALL(TAVROCancelModule, nullptr),
      CALL(TAVROCloseModule, nullptr),
      CALL(TAVROModuleDevNo, nullptr),
      CALL(TAVROGetPath, 0u, nullptr, 0u),
      CALL(TAVROErrorKind, 5u),
      CALL(TAVROGetErrorText, 5u, reinterpret_cast<char*>(buffer + 32), 32u),
      CALL(TAVROGetVersion),
      CALL(TAVRODecodeTouches, nullptr, buffer, 0u, nullptr, 0u, nullptr),
      // No modules in the prefix and an empty list: it only compares.
      CALL(TAVROWaitForChange, nullptr, 0u, nullptr, 0u),
  };
#undef CALL
  // One call for every export of the table, in its order.
  ASSERT_EQ(sizeof calls / sizeof calls[0], sizeof kExports / sizeof kExports[0]);
  for (size_t i = 0; i < sizeof calls / sizeof calls[0]; ++i) {
    const Call& c = calls[i];
    EXPECT_STREQ(c.name, kExports[i].name);
    EXPECT_TRUE(c.found) << c.name;
    EXPECT_EQ(c.probed.left, 0) << c.name;
  }
  // The calls did reach the functions: results only they give.
  auto eax_of = [&calls](const std::string& name) {
    for (const Call& c : calls) {
      if (name == c.name) return c.probed.eax;
    }
    return 0xDEADu;
  };
  EXPECT_EQ(eax_of("TAVROColorFromRGB"), 0xF800u);
  EXPECT_EQ(eax_of("TAVRODecodeTouch"), 1u);
  EXPECT_EQ(touched, 1);
  EXPECT_EQ(x, 261);
  EXPECT_EQ(y, 400);
  EXPECT_EQ(eax_of("TAVROGetMaxDevices"), 512u);
  EXPECT_EQ(eax_of("GetByteFromDword") & 0xFF, 0x40u);
  EXPECT_EQ(eax_of("GetByteFromWord") & 0xFF, 0x07u);
  EXPECT_EQ(eax_of("TAVROGetVersion"), static_cast<uint32_t>(TAVRO_VERSION_NUMBER));
  EXPECT_EQ(eax_of("TAVROErrorKind"), TAVRO_ERROR_IN_USE);
}

TEST_F(Exports, ColourTakesOnlyTheLowByteOfEachArgument) {
  // A caller may leave anything in the upper bytes of a BYTE argument's slot.
  auto color = EXPORT_OF(dll_, TAVROColorFromRGB);
  ASSERT_NE(color, nullptr);
  for (const helpers::ColorCase& c : helpers::kColorCases) {
    const Probed p = call_with_words(reinterpret_cast<const void*>(color),
                                     {0xA5A5A500u | c.red, 0xFFFFFF00u | c.green, 0x12345600u | c.blue});
    EXPECT_EQ(p.eax, c.expected) << c;
  }
}

TEST_F(Exports, WordHelperReadsTheWholeArgumentSlot) {
  // One entry point with GetByteFromDword: what the header warns callers of.
  auto word = EXPORT_OF(dll_, GetByteFromWord);
  ASSERT_NE(word, nullptr);
  EXPECT_EQ(call_with_words(reinterpret_cast<const void*>(word), {0xDDCC07E0u, 1}).eax & 0xFF, 0x07u);
  EXPECT_EQ(call_with_words(reinterpret_cast<const void*>(word), {0xDDCC07E0u, 2}).eax & 0xFF, 0xCCu);
}

#else

TEST(StackProbe, CallerCleansUpOnX64) {
  GTEST_SKIP() << "the x64 convention leaves no arguments for the callee to remove";
}

#endif

// ---- the pure functions through the DLL --------------------------------------

TEST_F(Exports, DecoderCasesThroughTheDll) {
  auto decode = EXPORT_OF(dll_, TAVRODecodeTouch);
  ASSERT_NE(decode, nullptr);
  auto run = [decode](const std::vector<uint8_t>& bytes) {
    touch::Outcome out;
    out.result = decode(bytes.data(), static_cast<uint32_t>(bytes.size()), &out.touched, &out.x, &out.y);
    return out;
  };
  for (const touch::Case& c : touch::cases()) {
    EXPECT_EQ(run(c.bytes), c.expected) << c.name;
  }
  std::mt19937 rng(11);
  for (int i = 0; i < 20000; ++i) {
    const std::vector<uint8_t> bytes = touch::random_stream(rng);
    ASSERT_EQ(run(bytes), touch::model(bytes)) << "stream " << i;
  }
}

TEST_F(Exports, HelperCasesThroughTheDll) {
  auto color = EXPORT_OF(dll_, TAVROColorFromRGB);
  auto dword = EXPORT_OF(dll_, GetByteFromDword);
  auto word = EXPORT_OF(dll_, GetByteFromWord);
  ASSERT_NE(color, nullptr);
  ASSERT_NE(dword, nullptr);
  ASSERT_NE(word, nullptr);
  for (const helpers::ColorCase& c : helpers::kColorCases) EXPECT_EQ(color(c.red, c.green, c.blue), c.expected) << c;
  for (const helpers::ByteCase& c : helpers::kDwordCases) EXPECT_EQ(dword(c.value, c.index), c.expected) << c;
  for (const helpers::ByteCase& c : helpers::kWordCases) {
    EXPECT_EQ(word(static_cast<uint16_t>(c.value), c.index), c.expected) << c;
  }
}

TEST_F(Exports, MaxDevicesThroughTheExport) {
  auto get_max = proc<uint32_t(TAVRO_CALL*)(void)>(dll_, "TAVROGetMaxDevices");
  ASSERT_NE(get_max, nullptr);
  EXPECT_EQ(get_max(), 512u);
}

TEST_F(Exports, CloseOutOfRangeAndClosedSlots) {
  auto close_wr = proc<int(TAVRO_CALL*)(uint32_t)>(dll_, "TAVROCloseWr");
  auto close_rd = proc<int(TAVRO_CALL*)(uint32_t)>(dll_, "TAVROCloseRd");
  ASSERT_NE(close_wr, nullptr);
  ASSERT_NE(close_rd, nullptr);
  EXPECT_EQ(close_wr(0), 1);
  EXPECT_EQ(close_rd(511), 1);
  EXPECT_EQ(close_wr(512), 0);
  EXPECT_EQ(close_rd(0xFFFFFFFFu), 0);
}

TEST_F(Exports, NoModulesRegisteredInAFreshPrefix) {
  auto reg_count = proc<uint32_t(TAVRO_CALL*)(void)>(dll_, "TAVROGetRegDevCount");
  auto id_to_reg = proc<uint32_t(TAVRO_CALL*)(uint32_t)>(dll_, "TAVROIdToRegDevNo");
  ASSERT_NE(reg_count, nullptr);
  ASSERT_NE(id_to_reg, nullptr);
  EXPECT_EQ(reg_count(), 0u);
  EXPECT_EQ(id_to_reg(0), 513u);
}

}  // namespace
