// The export table of the real DLL as a Windows application sees it: every
// name under its ordinal, the same entry point both ways, each export
// cleaning its own arguments off the stack, and the pure functions giving
// through the DLL what they give natively.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <stdint.h>
#include <string.h>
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
    {"TAVROCloseRd", 1},          {"TAVROCloseWr", 2},         {"TAVROColorFromRGB", 3},   {"TAVRODecodeTouch", 4},
    {"TAVRODevNoToId", 5},        {"TAVRODevNoToRegDevNo", 6}, {"TAVROGetDeviceCount", 7}, {"TAVROGetMaxDevices", 8},
    {"TAVROGetRegDevCount", 9},   {"TAVROIdToDevNo", 10},      {"TAVROIdToRegDevNo", 11},  {"TAVROOpenByIdRd", 12},
    {"TAVROOpenByIdWr", 13},      {"TAVROOpenRd", 14},         {"TAVROOpenWr", 15},        {"TAVRORead", 16},
    {"TAVRORegDevNoToDevNo", 17}, {"TAVRORegDevNoToId", 18},   {"TAVROWrite", 19},         {"TAVROWriteByte", 20},
    {"GetByteFromDword", 21},     {"GetByteFromWord", 22},     {"TAVROGetDeviceList", 23}, {"TAVROOpenModule", 24},
    {"TAVROWriteModule", 25},     {"TAVROReadModule", 26},     {"TAVROCancelModule", 27},  {"TAVROCloseModule", 28},
    {"TAVROModuleDevNo", 29},     {"TAVROGetPath", 30},        {"TAVROErrorKind", 31},     {"TAVROGetErrorText", 32},
    {"TAVROGetVersion", 33},      {"TAVRODecodeTouches", 34},  {"TAVROWaitForChange", 35}, {"TAVROCreateQueue", 36},
    {"TAVROStartRead", 37},       {"TAVROStartWrite", 38},     {"TAVROGetCompletion", 39}, {"TAVROCancelTransfer", 40},
    {"TAVROPostCompletion", 41},  {"TAVROCloseQueue", 42},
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
  EXPECT_EQ(GetProcAddress(dll_, MAKEINTRESOURCEA(43)), nullptr);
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
  EXPECT_EQ(GetProcAddress(dll_, "TAVROOpenModule@8"), nullptr);
  EXPECT_EQ(GetProcAddress(dll_, "_TAVROReadModule@20"), nullptr);
  EXPECT_EQ(GetProcAddress(dll_, "TAVRODecodeTouches@24"), nullptr);
  EXPECT_EQ(GetProcAddress(dll_, "TAVROGetVersion@0"), nullptr);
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
  TAVRO_MODULE module = reinterpret_cast<TAVRO_MODULE>(uintptr_t{0x5A5A});
  const TAVRO_MODULE none = nullptr;
  char text[128] = {};
  TAVRO_TOUCH_STREAM stream = TAVRO_TOUCH_STREAM_INIT;
  TAVRO_TOUCH events[4] = {};
  uint32_t consumed = 0;
  const TAVRO_QUEUE no_queue = nullptr;
  TAVRO_COMPLETION completion{};
  HMODULE dll = dll_;
  struct Call {
    const char* name;
    bool found;
    Probed probed;
  };
#define CALL(fn, ...)                                                             \
  [&] {                                                                           \
    auto f = EXPORT_OF(dll, fn);                                                  \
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
      CALL(TAVROOpenModule, 0u, &module),
      CALL(TAVROWriteModule, none, buffer, 1u, &transferred, 0u),
      CALL(TAVROReadModule, none, buffer, 64u, &transferred, 0u),
      CALL(TAVROCancelModule, none),
      CALL(TAVROCloseModule, none),
      CALL(TAVROModuleDevNo, none),
      CALL(TAVROGetPath, 0u, text, static_cast<uint32_t>(sizeof text)),
      CALL(TAVROErrorKind, 1167u),
      CALL(TAVROGetErrorText, 1167u, text, static_cast<uint32_t>(sizeof text)),
      CALL(TAVROGetVersion),
      CALL(TAVRODecodeTouches, &stream, buffer, 6u, events, 4u, &consumed),
      // No modules in the prefix and an empty list: it only compares.
      CALL(TAVROWaitForChange, static_cast<const uint32_t*>(nullptr), 0u, nullptr, 0u),
      CALL(TAVROCreateQueue, static_cast<TAVRO_QUEUE*>(nullptr)),
      CALL(TAVROStartRead, none, buffer, 64u, 0u, no_queue, uintptr_t{1}),
      CALL(TAVROStartWrite, none, buffer, 1u, 0u, no_queue, uintptr_t{1}),
      CALL(TAVROGetCompletion, no_queue, &completion, 0u),
      CALL(TAVROCancelTransfer, no_queue, uintptr_t{1}),
      CALL(TAVROPostCompletion, no_queue, uintptr_t{1}),
      CALL(TAVROCloseQueue, no_queue),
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
  EXPECT_EQ(eax_of("TAVROOpenModule"), 0u);
  EXPECT_EQ(module, nullptr) << "a failed open leaves no handle";
  EXPECT_EQ(eax_of("TAVROModuleDevNo"), DEVNO_NONE);
  EXPECT_EQ(eax_of("TAVROErrorKind"), TAVRO_ERROR_GONE);
  EXPECT_EQ(eax_of("TAVROGetErrorText"), strlen(text) + 1);
  EXPECT_EQ(eax_of("TAVROGetVersion"), static_cast<uint32_t>(TAVRO_VERSION_NUMBER));
  EXPECT_EQ(eax_of("TAVRODecodeTouches"), 1u);
  EXPECT_EQ(consumed, 6u);
  EXPECT_EQ(events[0].touched, 1);
  EXPECT_EQ(events[0].x, 261);
  EXPECT_EQ(events[0].y, 400);
  EXPECT_EQ(eax_of("TAVROWaitForChange"), 0u) << "the same empty list: a time-out";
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

// The stream decoder through the DLL, on random streams: the bytes split at
// random points and taken a few events at a time give the events of one
// call over the whole buffer, and the last of those is the state that
// TAVRODecodeTouch gives for the buffer.
TEST_F(Exports, StreamDecoderThroughTheDll) {
  auto decode = EXPORT_OF(dll_, TAVRODecodeTouch);
  auto decode_stream = EXPORT_OF(dll_, TAVRODecodeTouches);
  ASSERT_NE(decode, nullptr);
  ASSERT_NE(decode_stream, nullptr);
  struct Event {
    int32_t touched, x, y;
    bool operator==(const Event& o) const { return touched == o.touched && x == o.x && y == o.y; }
  };
  // Feeds data in pieces of at most `piece` bytes, taking at most `capacity`
  // events per call and passing again what a full call did not consume.
  auto run = [decode_stream](const std::vector<uint8_t>& data, size_t piece, uint32_t capacity) {
    TAVRO_TOUCH_STREAM state = TAVRO_TOUCH_STREAM_INIT;
    std::vector<Event> out;
    TAVRO_TOUCH ev[8];
    for (size_t at = 0; at < data.size();) {
      const uint32_t len = static_cast<uint32_t>(std::min(piece, data.size() - at));
      uint32_t used = 0xFFFFFFFF;
      const uint32_t n = decode_stream(&state, data.data() + at, len, ev, capacity, &used);
      if (n > capacity || used > len || (n < capacity && used != len) || (n == 0 && used == 0)) {
        ADD_FAILURE() << "at " << at << ": " << n << " events, " << used << " of " << len << " bytes";
        break;
      }
      for (uint32_t i = 0; i < n; ++i) out.push_back({ev[i].touched, ev[i].x, ev[i].y});
      at += used;
    }
    return out;
  };
  std::mt19937 rng(19);
  uint64_t events = 0;
  for (int i = 0; i < 5000; ++i) {
    std::vector<uint8_t> bytes;
    for (int k = 0; k < 4; ++k) {
      const std::vector<uint8_t> more = touch::random_stream(rng);
      bytes.insert(bytes.end(), more.begin(), more.end());
    }
    const std::vector<Event> whole = run(bytes, bytes.size() + 1, 8);
    ASSERT_EQ(run(bytes, 1 + rng() % 7, 1 + rng() % 3), whole) << "stream " << i;
    events += whole.size();
    int32_t touched = touch::kNotWritten, x = touch::kNotWritten, y = touch::kNotWritten;
    const int any = decode(bytes.data(), static_cast<uint32_t>(bytes.size()), &touched, &x, &y);
    ASSERT_EQ(any, whole.empty() ? 0 : 1) << "stream " << i;
    if (whole.empty()) continue;
    ASSERT_EQ(touched, whole.back().touched) << "stream " << i;
    if (touched) {
      ASSERT_EQ(x, whole.back().x) << "stream " << i;
      ASSERT_EQ(y, whole.back().y) << "stream " << i;
    }
  }
  EXPECT_GT(events, 1000u) << "the random streams hold few events";
}

// Reasons and their texts on the real platform: the library's words for its
// own codes, the platform's message for the others, each one line ending in
// its code; the length query and a short buffer write nothing.
TEST_F(Exports, ErrorKindsAndTextsThroughTheDll) {
  auto kind = EXPORT_OF(dll_, TAVROErrorKind);
  auto text = EXPORT_OF(dll_, TAVROGetErrorText);
  auto version = EXPORT_OF(dll_, TAVROGetVersion);
  ASSERT_NE(kind, nullptr);
  ASSERT_NE(text, nullptr);
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), static_cast<uint32_t>(TAVRO_VERSION_NUMBER));
  struct Reason {
    uint32_t code, kind;
  };
  const Reason reasons[] = {
      {0, TAVRO_ERROR_NONE},
      {ERROR_FILE_NOT_FOUND, TAVRO_ERROR_GONE},
      {ERROR_PATH_NOT_FOUND, TAVRO_ERROR_GONE},
      {ERROR_BROKEN_PIPE, TAVRO_ERROR_GONE},
      {ERROR_NO_DATA, TAVRO_ERROR_GONE},
      {ERROR_PIPE_NOT_CONNECTED, TAVRO_ERROR_GONE},
      {ERROR_DEVICE_NOT_CONNECTED, TAVRO_ERROR_GONE},
      {ERROR_NOT_FOUND, TAVRO_ERROR_GONE},
      {ERROR_ACCESS_DENIED, TAVRO_ERROR_IN_USE},
      {ERROR_SHARING_VIOLATION, TAVRO_ERROR_IN_USE},
      {ERROR_PIPE_BUSY, TAVRO_ERROR_IN_USE},
      {ERROR_TIMEOUT, TAVRO_ERROR_TIMED_OUT},
      {ERROR_OPERATION_ABORTED, TAVRO_ERROR_CANCELLED},
      {ERROR_INVALID_PARAMETER, TAVRO_ERROR_BAD_ARGUMENT},
      {ERROR_INVALID_HANDLE, TAVRO_ERROR_BAD_ARGUMENT},
      {ERROR_NOT_ENOUGH_MEMORY, TAVRO_ERROR_OTHER},
      {0x2345678u, TAVRO_ERROR_OTHER},
  };
  for (const Reason& r : reasons) {
    SCOPED_TRACE("reason " + std::to_string(r.code));
    EXPECT_EQ(kind(r.code), r.kind);
    const uint32_t n = text(r.code, nullptr, 0);
    ASSERT_GT(n, 1u);
    std::string buf(n + 8, '#');
    EXPECT_EQ(text(r.code, &buf[0], n - 1), n);
    EXPECT_EQ(buf, std::string(n + 8, '#')) << "a short buffer was written";
    EXPECT_EQ(text(r.code, &buf[0], n), n);
    EXPECT_EQ(buf[n - 1], '\0');
    EXPECT_EQ(buf[n], '#') << "written beyond the length";
    const std::string line = buf.substr(0, n - 1);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << "\"" << line << "\"";
    const std::string tail = "(" + std::to_string(r.code) + ")";
    ASSERT_GE(line.size(), tail.size() + 2) << "\"" << line << "\"";
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << "\"" << line << "\"";
    EXPECT_NE(line[0], ' ') << "\"" << line << "\"";
  }
  char buf[128];
  ASSERT_GT(text(ERROR_DEVICE_NOT_CONNECTED, buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "no attached module has that id (1167)");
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
