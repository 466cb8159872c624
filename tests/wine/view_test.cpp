// tavro-view as a person uses it, driven by its control ids from another
// process (tools/tavro_view.h) among simulated modules: the list follows
// plugging, choosing a module connects, bytes typed and sent reach the module,
// mistakes get tavro-cli's one-line messages, a stroke the module sends is
// drawn where its coordinates say with the gap of its pen lift, an unplug
// greys the canvas and a replug brings it back, a module held by another
// program says so. Run by view_run.sh on an X server of its own, which also
// turns the screenshot it writes (TAVRO_VIEW_SHOTS) into the docs' picture.
#include <math.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "e2e_fixture.h"
#include "tavro_view.h"

namespace {

using namespace tavro_view;

// Long enough for a loaded machine running other Wine suites beside.
const DWORD kWaitMs = 30000;

// Polls cond until it holds or timeout_ms have passed.
bool wait_for(const std::function<bool()>& cond, DWORD timeout_ms = kWaitMs) {
  const uint64_t end = e2e::now_ms() + timeout_ms;
  for (;;) {
    if (cond()) return true;
    if (e2e::now_ms() >= end) return false;
    Sleep(20);
  }
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string narrow(const std::wstring& w) {
  if (w.empty()) return "";
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
  return s;
}

std::wstring widen(const std::string& s) {
  if (s.empty()) return L"";
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
  return w;
}

std::string hex8(uint32_t v) {
  char s[9];
  snprintf(s, sizeof s, "%08X", v);
  return s;
}

// A screenshot: pixels as COLORREF (0x00BBGGRR), from the screen's (x0, y0).
struct Image {
  int x0 = 0, y0 = 0, w = 0, h = 0;
  std::vector<uint32_t> px;
  uint32_t at(int x, int y) const {
    x -= x0;
    y -= y0;
    if (x < 0 || y < 0 || x >= w || y >= h) return 0xFFFFFFFFu;
    return px[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
  }
  // Some pixel within r of (x, y) has colour c.
  bool shows(int x, int y, int r, uint32_t c) const {
    for (int dy = -r; dy <= r; ++dy)
      for (int dx = -r; dx <= r; ++dx)
        if (at(x + dx, y + dy) == c) return true;
    return false;
  }
};

// The screen's pixels in r (screen coordinates).
Image capture(const RECT& r) {
  Image img;
  img.x0 = r.left;
  img.y0 = r.top;
  img.w = r.right - r.left;
  img.h = r.bottom - r.top;
  if (img.w <= 0 || img.h <= 0) return img;
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = img.w;
  bi.bmiHeader.biHeight = -img.h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bmp && bits) {
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, img.w, img.h, screen, r.left, r.top, SRCCOPY | CAPTUREBLT);
    GdiFlush();
    const uint32_t* p = static_cast<const uint32_t*>(bits);
    img.px.resize(static_cast<size_t>(img.w) * static_cast<size_t>(img.h));
    for (size_t i = 0; i < img.px.size(); ++i) {
      const uint32_t v = p[i];  // 0xAARRGGBB
      img.px[i] = ((v & 0xFF) << 16) | (v & 0xFF00) | ((v >> 16) & 0xFF);
    }
    SelectObject(mem, old);
  }
  if (bmp) DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  return img;
}

// A 24-bit .bmp of the image (view_run.sh makes a .png of it).
bool save_bmp(const Image& img, const std::string& path) {
  const int row = (img.w * 3 + 3) / 4 * 4;
  BITMAPFILEHEADER fh{};
  BITMAPINFOHEADER ih{};
  fh.bfType = 0x4D42;
  fh.bfOffBits = sizeof fh + sizeof ih;
  fh.bfSize = fh.bfOffBits + static_cast<DWORD>(row * img.h);
  ih.biSize = sizeof ih;
  ih.biWidth = img.w;
  ih.biHeight = img.h;
  ih.biPlanes = 1;
  ih.biBitCount = 24;
  ih.biCompression = BI_RGB;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  fwrite(&fh, sizeof fh, 1, f);
  fwrite(&ih, sizeof ih, 1, f);
  std::vector<uint8_t> line(static_cast<size_t>(row), 0);
  for (int y = img.h - 1; y >= 0; --y) {
    for (int x = 0; x < img.w; ++x) {
      const uint32_t c = img.px[static_cast<size_t>(y) * static_cast<size_t>(img.w) + static_cast<size_t>(x)];
      line[static_cast<size_t>(x) * 3 + 0] = static_cast<uint8_t>(c >> 16);
      line[static_cast<size_t>(x) * 3 + 1] = static_cast<uint8_t>(c >> 8);
      line[static_cast<size_t>(x) * 3 + 2] = static_cast<uint8_t>(c);
    }
    fwrite(line.data(), 1, line.size(), f);
  }
  return fclose(f) == 0;
}

// A tavro-view process and its main window.
class View {
 public:
  ~View() { close(); }

  bool start(const std::string& args = "") {
    const std::string exe = e2e::program_dir() + "\\tavro-view.exe";
    std::string line = "\"" + exe + "\"" + (args.empty() ? "" : " " + args);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    if (!CreateProcessA(exe.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_)) {
      error_ = "cannot start " + exe + " (" + std::to_string(GetLastError()) + ")";
      return false;
    }
    CloseHandle(pi_.hThread);
    pi_.hThread = nullptr;
    if (!wait_for([this] { return (main_ = find()) != nullptr; })) {
      error_ = "no tavro-view window appeared";
      return false;
    }
    return true;
  }
  const std::string& error() const { return error_; }

  // Closes the window as its user would; true when the program then ended
  // by itself with status 0.
  bool close() {
    if (!pi_.hProcess) return true;
    if (main_) PostMessageW(main_, WM_CLOSE, 0, 0);
    bool ok = WaitForSingleObject(pi_.hProcess, kWaitMs) == WAIT_OBJECT_0;
    DWORD status = 1;
    if (!ok)
      TerminateProcess(pi_.hProcess, 99);
    else
      ok = GetExitCodeProcess(pi_.hProcess, &status) && status == 0;
    CloseHandle(pi_.hProcess);
    pi_.hProcess = nullptr;
    main_ = nullptr;
    return ok;
  }

  HWND main() const { return main_; }
  // The control that has the keyboard in tavro-view's window.
  HWND focus() const {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    return GetGUIThreadInfo(GetWindowThreadProcessId(main_, nullptr), &info) ? info.hwndFocus : nullptr;
  }
  HWND item(int id) const { return GetDlgItem(main_, id); }

  std::string text(int id) const {
    wchar_t buf[4096] = L"";
    DWORD_PTR n = 0;
    SendMessageTimeoutW(item(id), WM_GETTEXT, sizeof buf / sizeof buf[0], reinterpret_cast<LPARAM>(buf),
                        SMTO_ABORTIFHUNG, kWaitMs, &n);
    return narrow(buf);
  }
  void set_text(int id, const std::string& s) const {
    const std::wstring w = widen(s);
    DWORD_PTR r = 0;
    SendMessageTimeoutW(item(id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(w.c_str()), SMTO_ABORTIFHUNG, kWaitMs, &r);
  }
  void press(int id) const {
    DWORD_PTR r = 0;
    SendMessageTimeoutW(item(id), BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, kWaitMs, &r);
  }
  LRESULT send(int id, UINT msg, WPARAM wp = 0, LPARAM lp = 0) const {
    DWORD_PTR r = 0;
    SendMessageTimeoutW(item(id), msg, wp, lp, SMTO_ABORTIFHUNG, kWaitMs, &r);
    return static_cast<LRESULT>(r);
  }

  // The lines of a list box.
  std::vector<std::string> lines(int id) const {
    std::vector<std::string> v;
    const LRESULT n = send(id, LB_GETCOUNT);
    for (LRESULT i = 0; i < n; ++i) {
      wchar_t buf[1024] = L"";
      const LRESULT len = send(id, LB_GETTEXTLEN, static_cast<WPARAM>(i));
      if (len < 0 || len >= 1024) continue;
      send(id, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(buf));
      v.push_back(narrow(buf));
    }
    return v;
  }
  bool has_line(int id, const std::string& part) const {
    for (const std::string& l : lines(id))
      if (contains(l, part)) return true;
    return false;
  }

  // Chooses row i of the module list, as a click on it does.
  void choose(int i) const {
    send(kModules, LB_SETCURSEL, static_cast<WPARAM>(i));
    DWORD_PTR r = 0;
    SendMessageTimeoutW(main_, WM_COMMAND, MAKEWPARAM(kModules, LBN_SELCHANGE),
                        reinterpret_cast<LPARAM>(item(kModules)), SMTO_ABORTIFHUNG, kWaitMs, &r);
  }

  // The canvas's client area on the screen.
  RECT canvas() const {
    RECT r;
    GetClientRect(item(kCanvas), &r);
    POINT o{0, 0};
    ClientToScreen(item(kCanvas), &o);
    OffsetRect(&r, o.x, o.y);
    return r;
  }
  UINT dpi() const {
    auto f = reinterpret_cast<UINT(WINAPI*)(HWND)>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("user32.dll"), "GetDpiForWindow")));
    const UINT d = f ? f(main_) : 0;
    return d ? d : 96;
  }
  // Where panel coordinates (x, y) land on the screen.
  POINT at(int32_t x, int32_t y) const {
    const RECT c = canvas();
    const PanelRect p = panel_rect(c.right - c.left, c.bottom - c.top, MulDiv(kMargin96, static_cast<int>(dpi()), 96));
    return {c.left + p.left + panel_offset(p, x), c.top + p.top + panel_offset(p, y)};
  }

 private:
  struct Search {
    DWORD pid;
    HWND found;
  };
  static BOOL CALLBACK look(HWND w, LPARAM lp) {
    auto* s = reinterpret_cast<Search*>(lp);
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    wchar_t cls[64] = L"";
    GetClassNameW(w, cls, 64);
    if (pid == s->pid && !wcscmp(cls, TAVRO_VIEW_CLASS) && IsWindowVisible(w)) {
      s->found = w;
      return FALSE;
    }
    return TRUE;
  }
  HWND find() const {
    Search s{pi_.dwProcessId, nullptr};
    EnumWindows(look, reinterpret_cast<LPARAM>(&s));
    return s.found;
  }

  PROCESS_INFORMATION pi_{};
  HWND main_ = nullptr;
  std::string error_;
};

std::string library_text(DWORD code) {
  static e2e::Library lib(e2e::kTavroDll);
  if (!lib.loaded() || !lib.GetErrorText) return "(no library: " + lib.error() + ")";
  char line[512] = "";
  lib.GetErrorText(code, line, sizeof line);
  return line;
}

// Three modules, 0 and 2 attached (so device 1 is module 2), and tavro-view
// started on them.
class ViewTest : public e2e::ModulesTest {
 protected:
  void SetUp() override {
    e2e::ModulesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(sim.add(0, 3)) << sim.error();
    ASSERT_TRUE(sim.attach(0)) << sim.error();
    ASSERT_TRUE(sim.attach(2)) << sim.error();
    for (unsigned m = 0; m < 3; ++m) id[m] = "id:" + hex8(e2e::id_of(sim.path(m)));
  }
  void TearDown() override {
    EXPECT_TRUE(view.close()) << "tavro-view did not end by itself with status 0 when its window was closed";
    e2e::ModulesTest::TearDown();
  }

  // Starts the view and waits for its list of the three modules.
  void start(const std::string& args = "") {
    ASSERT_TRUE(view.start(args)) << view.error();
    ASSERT_TRUE(wait_for([&] { return view.lines(kModules).size() == 3; })) << rows();
  }
  std::string rows() const {
    std::string s;
    for (const std::string& l : view.lines(kModules)) s += "\n  " + l;
    return "rows:" + s;
  }
  // Chooses module m's row and waits until it is connected.
  void connect(int row, unsigned m, const std::string& dev) {
    view.choose(row);
    const std::string want = id[m] + " (device " + dev + "): connected";
    ASSERT_TRUE(wait_for([&] { return view.text(kStatus) == want; }))
        << "status: " << view.text(kStatus) << " (expected: " << want << ")";
  }
  // Waits until module m has received exactly these bytes since the last
  // look, gathering what comes.
  bool received(unsigned m, const std::vector<uint8_t>& want) {
    got_.clear();
    return wait_for([&] {
             const std::vector<uint8_t> more = sim.written(m);
             got_.insert(got_.end(), more.begin(), more.end());
             return got_.size() >= want.size();
           }) &&
           got_ == want;
  }
  std::string got() const {
    std::string s;
    char b[4];
    for (uint8_t v : got_) {
      snprintf(b, sizeof b, " %02X", v);
      s += b;
    }
    return s;
  }

  View view;
  std::string id[3];
  std::vector<uint8_t> got_;
};

// Rows are "id:1A2B3C4D<tab>device N<tab>path" or "...<tab>unplugged<tab>...".
std::string row_of(const std::string& id, const std::string& state, const std::string& path) {
  return id + "\t" + state + "\t" + path;
}

TEST_F(ViewTest, ListFollowsModulesComingAndGoing) {
  start();
  std::vector<std::string> want = {row_of(id[0], "device 0", sim.path(0)), row_of(id[1], "unplugged", sim.path(1)),
                                   row_of(id[2], "device 1", sim.path(2))};
  EXPECT_EQ(view.lines(kModules), want);
  EXPECT_EQ(view.text(kStatus), "no module chosen: pick one in the list");

  // Plugged in: the numbering after it moves along, without a click.
  ASSERT_TRUE(sim.attach(1)) << sim.error();
  want = {row_of(id[0], "device 0", sim.path(0)), row_of(id[1], "device 1", sim.path(1)),
          row_of(id[2], "device 2", sim.path(2))};
  EXPECT_TRUE(wait_for([&] { return view.lines(kModules) == want; })) << rows();

  // A module registered and plugged in for the first time gets a row.
  ASSERT_TRUE(sim.add(3, 1)) << sim.error();
  ASSERT_TRUE(sim.attach(3)) << sim.error();
  const std::string id3 = "id:" + hex8(e2e::id_of(sim.path(3)));
  EXPECT_TRUE(wait_for([&] { return view.has_line(kModules, row_of(id3, "device 3", sim.path(3))); })) << rows();

  // Unplugged.
  ASSERT_TRUE(sim.detach(0)) << sim.error();
  EXPECT_TRUE(wait_for([&] {
    return view.has_line(kModules, row_of(id[0], "unplugged", sim.path(0))) &&
           view.has_line(kModules, row_of(id[1], "device 0", sim.path(1)));
  })) << rows();

  // A system that announces nothing: the list still follows, looked at
  // again once a second.
  ASSERT_TRUE(sim.ok("announce off")) << sim.error();
  ASSERT_TRUE(sim.attach(0)) << sim.error();
  EXPECT_TRUE(wait_for([&] { return view.has_line(kModules, row_of(id[0], "device 0", sim.path(0))); })) << rows();
  ASSERT_TRUE(sim.detach(2)) << sim.error();
  EXPECT_TRUE(wait_for([&] { return view.has_line(kModules, row_of(id[2], "unplugged", sim.path(2))); })) << rows();
}

// No module registered yet: the status line says what to check, and the
// list fills as the first one comes.
class EmptyViewTest : public e2e::ModulesTest {
 protected:
  void TearDown() override {
    EXPECT_TRUE(view.close());
    e2e::ModulesTest::TearDown();
  }
  View view;
};

TEST_F(EmptyViewTest, SaysWhatToCheckUntilAModuleComes) {
  ASSERT_TRUE(view.start()) << view.error();
  const std::string none =
      "no module is registered on this machine: check that the modules' USB driver is installed and that a module "
      "was plugged in once";
  EXPECT_TRUE(wait_for([&] { return view.text(kStatus) == none; })) << view.text(kStatus);
  ASSERT_TRUE(sim.add(0, 1)) << sim.error();
  ASSERT_TRUE(sim.attach(0)) << sim.error();
  EXPECT_TRUE(wait_for([&] { return view.lines(kModules).size() == 1; }));
  EXPECT_TRUE(wait_for([&] { return view.text(kStatus) == "no module chosen: pick one in the list"; }))
      << view.text(kStatus);
  ASSERT_TRUE(sim.detach(0)) << sim.error();
  EXPECT_TRUE(wait_for([&] {
    return view.text(kStatus) == "no module is attached: plug one in, or choose one to connect when it comes";
  })) << view.text(kStatus);
}

struct SendCase {
  const char* field;
  const char* message;  // the whole message line
};

// The mistakes of tavro-cli send, in its words.
const SendCase kBadSends[] = {
    {"", "no bytes to send: type hex bytes, as in 81 05 02"},
    {"   ", "no bytes to send: type hex bytes, as in 81 05 02"},
    {"1", "'1' is not a hex byte: each byte is two hex digits, as in 81 05 02"},
    {"81 0G", "'0G' is not a hex byte: each byte is two hex digits, as in 81 05 02"},
    {"81 123", "'123' is not hex bytes: each byte is two hex digits, as in 81 05 02"},
    {"0x", "'0x' is not a hex byte: each byte is two hex digits, as in 81 05 02"},
    {"81,05", "'81,05' is not hex bytes: each byte is two hex digits, as in 81 05 02"},
};

TEST_F(ViewTest, SendsWhatIsTypedAndRefusesMistakes) {
  start();
  // Before a module is chosen, a valid field has nowhere to go.
  view.set_text(kSendBytes, "01");
  view.press(kSend);
  EXPECT_EQ(view.text(kMessage), "no module chosen: pick one in the list first");

  ASSERT_NO_FATAL_FAILURE(connect(2, 2, "1"));
  EXPECT_EQ(view.send(kModules, LB_GETCURSEL), 2);
  for (const SendCase& c : kBadSends) {
    SCOPED_TRACE(std::string("field: '") + c.field + "'");
    view.set_text(kSendBytes, c.field);
    view.press(kSend);
    EXPECT_EQ(view.text(kMessage), c.message);
  }
  // Every form tavro-cli takes, in one field.
  view.set_text(kSendBytes, "81 0x05 0203\t04");
  view.press(kSend);
  EXPECT_TRUE(received(2, {0x81, 0x05, 0x02, 0x03, 0x04})) << "module 2 received" << got();
  const std::string sent = "sent 5 bytes to " + id[2] + " (device 1): 81 05 02 03 04";
  EXPECT_TRUE(wait_for([&] { return view.text(kMessage) == sent; })) << view.text(kMessage);
  EXPECT_TRUE(view.has_line(kLog, "  sent  81 05 02 03 04"));
  // Nothing of the mistakes reached any module.
  EXPECT_EQ(sim.written(0), std::vector<uint8_t>{});

  // The colour: its RGB565 value, and its two bytes put into the field.
  struct Colour {
    const char *r, *g, *b, *value;
  } colours[] = {{"255", "128", "0", "RGB565 0xFC00, bytes FC 00"},
                 {"0", "0", "255", "RGB565 0x001F, bytes 00 1F"},
                 {"18", "52", "86", "RGB565 0x11AA, bytes 11 AA"}};
  for (const Colour& c : colours) {
    view.set_text(kRed, c.r);
    view.set_text(kGreen, c.g);
    view.set_text(kBlue, c.b);
    EXPECT_EQ(view.text(kColourValue), c.value);
  }
  view.set_text(kSendBytes, "01");
  view.press(kPutColour);
  EXPECT_EQ(view.text(kSendBytes), "01 11 AA");
  view.press(kSend);
  EXPECT_TRUE(received(2, {0x01, 0x11, 0xAA})) << "module 2 received" << got();
  view.set_text(kGreen, "256");
  EXPECT_EQ(view.text(kMessage), "green: '256' is not a number from 0 to 255, as in 255 128 0");
  EXPECT_EQ(view.text(kColourValue), "RGB565 -");
  EXPECT_FALSE(IsWindowEnabled(view.item(kPutColour)));

  // The log on the clipboard.
  view.press(kCopy);
  std::string clip;
  EXPECT_TRUE(wait_for([&] {
    if (!OpenClipboard(nullptr)) return false;
    HANDLE h = GetClipboardData(CF_UNICODETEXT);
    if (h) {
      const wchar_t* p = static_cast<const wchar_t*>(GlobalLock(h));
      if (p) clip = narrow(p);
      GlobalUnlock(h);
    }
    CloseClipboard();
    return contains(clip, "  sent  01 11 AA\r\n");
  })) << clip;
  EXPECT_TRUE(contains(clip, "  sent  81 05 02 03 04\r\n")) << clip;
}

// A stroke as a module sends it: points, and a pen lift after each stroke.
struct Stroke {
  std::vector<std::pair<int, int>> points;
};

std::string touch_arg(const std::vector<Stroke>& strokes) {
  std::string s;
  for (const Stroke& st : strokes) {
    for (const auto& p : st.points) s += std::to_string(p.first) + "," + std::to_string(p.second) + " ";
    s += "up ";
  }
  return s;
}

// A wave across the upper half and a spiral below it.
std::vector<Stroke> drawing() {
  std::vector<Stroke> v(2);
  for (int i = 0; i < 40; ++i)
    v[0].points.push_back({1200 + i * 14000 / 39, static_cast<int>(lround(4200 + 2600 * sin(i * 6.2831853 / 13)))});
  for (int i = 0; i < 60; ++i) {
    const double a = i * 0.35, r = 600 + i * 45;
    v[1].points.push_back({static_cast<int>(lround(8200 + r * cos(a))), static_cast<int>(lround(11600 + r * sin(a)))});
  }
  return v;
}

// Distance from p to the segment a-b.
double distance(POINT p, POINT a, POINT b) {
  const double dx = b.x - a.x, dy = b.y - a.y, len2 = dx * dx + dy * dy;
  double t = len2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2 : 0;
  t = std::max(0.0, std::min(1.0, t));
  const double ex = a.x + t * dx - p.x, ey = a.y + t * dy - p.y;
  return sqrt(ex * ex + ey * ey);
}

// What the screenshot shows of the strokes: a stroke pixel near every point
// along every segment, none along the pen lift's gap away from the strokes,
// the mark of the last point.
void expect_drawn(const View& view, const Image& img, const std::vector<Stroke>& strokes, uint32_t stroke,
                  uint32_t mark) {
  std::vector<std::pair<POINT, POINT>> segments;
  for (const Stroke& s : strokes)
    for (size_t i = 1; i < s.points.size(); ++i)
      segments.push_back(
          {view.at(s.points[i - 1].first, s.points[i - 1].second), view.at(s.points[i].first, s.points[i].second)});
  const auto& lastp = strokes.back().points.back();
  const POINT last = view.at(lastp.first, lastp.second);
  int missing = 0, checked = 0;
  std::string where;
  for (const auto& seg : segments)
    for (int k = 0; k <= 4; ++k) {
      const POINT p{seg.first.x + (seg.second.x - seg.first.x) * k / 4,
                    seg.first.y + (seg.second.y - seg.first.y) * k / 4};
      if (std::abs(p.x - last.x) <= 10 && std::abs(p.y - last.y) <= 10) continue;  // under the mark
      ++checked;
      if (!img.shows(p.x, p.y, 2, stroke)) {
        if (++missing <= 5) where += " (" + std::to_string(p.x) + "," + std::to_string(p.y) + ")";
      }
    }
  EXPECT_GT(checked, 300);
  EXPECT_EQ(missing, 0) << "points of the strokes without a stroke pixel near them:" << where;

  // The gaps between strokes: from a stroke's last point to the next one's
  // first, nothing is drawn (where the line passes clear of the strokes).
  int gap_checked = 0, gap_drawn = 0;
  for (size_t s = 1; s < strokes.size(); ++s) {
    const auto& a = strokes[s - 1].points.back();
    const auto& b = strokes[s].points.front();
    const POINT pa = view.at(a.first, a.second), pb = view.at(b.first, b.second);
    for (int k = 1; k < 40; ++k) {
      const POINT p{pa.x + (pb.x - pa.x) * k / 40, pa.y + (pb.y - pa.y) * k / 40};
      bool clear = true;
      for (const auto& seg : segments) clear = clear && distance(p, seg.first, seg.second) > 6;
      if (!clear) continue;
      ++gap_checked;
      if (img.shows(p.x, p.y, 1, stroke)) ++gap_drawn;
    }
  }
  EXPECT_GT(gap_checked, 10);
  EXPECT_EQ(gap_drawn, 0) << "the pen lift's gap is drawn over";
  EXPECT_TRUE(img.shows(last.x, last.y, 8, mark)) << "no mark at the last point";
}

TEST_F(ViewTest, DrawsStrokesWhereTheModuleSaysWithThePenLiftsGaps) {
  start();
  // Its size is 960 x 720 at 96 dpi, scaled to the screen's.
  const char* dpi = getenv("TAVRO_VIEW_DPI");
  const UINT want_dpi = dpi ? static_cast<UINT>(atoi(dpi)) : 96;
  EXPECT_EQ(view.dpi(), want_dpi);
  RECT client;
  GetClientRect(view.main(), &client);
  EXPECT_EQ(client.right, MulDiv(960, static_cast<int>(want_dpi), 96));
  EXPECT_EQ(client.bottom, MulDiv(720, static_cast<int>(want_dpi), 96));
  ASSERT_NO_FATAL_FAILURE(connect(0, 0, "0"));
  // A command, as a person would send one before drawing.
  view.set_text(kSendBytes, "01 FC 00");
  view.press(kSend);
  ASSERT_TRUE(received(0, {0x01, 0xFC, 0x00})) << got();

  const std::vector<Stroke> strokes = drawing();
  // One write per report, 5 ms apart, as a panel sends them: the reads cut
  // reports anywhere.
  ASSERT_TRUE(sim.ok("touch 0 gap=5 " + touch_arg(strokes))) << sim.error();
  const auto& last = strokes.back().points.back();
  const std::string coords = "x=" + std::to_string(last.first) + "  y=" + std::to_string(last.second) + "  pen lifted";
  ASSERT_TRUE(wait_for([&] { return view.text(kCoords) == coords; })) << view.text(kCoords);
  EXPECT_TRUE(view.has_line(kLog, "  recv  81 "));
  EXPECT_TRUE(view.has_line(kLog, "| x=1200 y=4200")) << "the first report decoded in the log";

  // The screen shows it once Wine has put the window's pixels there.
  Image img;
  const POINT first = view.at(strokes[0].points[5].first, strokes[0].points[5].second);
  ASSERT_TRUE(wait_for([&] {
    img = capture(view.canvas());
    return img.shows(first.x, first.y, 2, kStroke) &&
           img.shows(view.at(last.first, last.second).x, view.at(last.first, last.second).y, 8, kLastPoint);
  })) << "the stroke never reached the screen";
  expect_drawn(view, img, strokes, kStroke, kLastPoint);

  // The picture for the docs: the whole window, frame and all.
  if (const char* dir = getenv("TAVRO_VIEW_SHOTS")) {
    RECT w;
    GetWindowRect(view.main(), &w);
    EXPECT_TRUE(save_bmp(capture(w), std::string("Z:") + dir + "/tavro-view.bmp"));
  }

  // Resized, taller than wide: the panel keeps its aspect and the strokes
  // follow it.
  const RECT before = view.canvas();
  SetWindowPos(view.main(), nullptr, 0, 0, 760, 840, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  ASSERT_TRUE(wait_for([&] {
    const RECT c = view.canvas();
    return c.right - c.left != before.right - before.left || c.bottom - c.top != before.bottom - before.top;
  })) << "the canvas kept its size";
  const POINT moved = view.at(strokes[0].points[5].first, strokes[0].points[5].second);
  ASSERT_TRUE(wait_for([&] {
    img = capture(view.canvas());
    return img.shows(moved.x, moved.y, 2, kStroke);
  })) << "the stroke was not drawn anew at the canvas's new size";
  expect_drawn(view, img, strokes, kStroke, kLastPoint);

  // Clear empties the canvas; the next touch starts a stroke of its own.
  view.press(kClear);
  EXPECT_EQ(view.text(kCoords), "no touch yet");
  EXPECT_TRUE(wait_for([&] { return !capture(view.canvas()).shows(first.x, first.y, 3, kStroke); }));
  ASSERT_TRUE(sim.ok("touch 0 8192,8192 up")) << sim.error();
  EXPECT_TRUE(wait_for([&] { return view.text(kCoords) == "x=8192  y=8192  pen lifted"; })) << view.text(kCoords);
}

TEST_F(ViewTest, AnUnplugGreysTheCanvasAndAReplugBringsItBack) {
  start();
  ASSERT_NO_FATAL_FAILURE(connect(0, 0, "0"));
  ASSERT_TRUE(sim.ok("touch 0 4000,4000 12000,4000 up")) << sim.error();
  ASSERT_TRUE(wait_for([&] { return view.text(kCoords) == "x=12000  y=4000  pen lifted"; })) << view.text(kCoords);
  // A spot of the panel that no stroke covers.
  const POINT spot = view.at(8000, 12000);
  auto colour_at_spot = [&] { return capture(view.canvas()).at(spot.x, spot.y); };
  EXPECT_TRUE(wait_for([&] { return colour_at_spot() == kBackground; })) << std::hex << colour_at_spot();

  ASSERT_TRUE(sim.detach(0)) << sim.error();
  const std::string away = id[0] + ": module unplugged: ";
  ASSERT_TRUE(wait_for([&] { return view.text(kStatus).compare(0, away.size(), away) == 0; })) << view.text(kStatus);
  EXPECT_TRUE(contains(view.text(kStatus), "; waiting for it to come back")) << view.text(kStatus);
  EXPECT_TRUE(wait_for([&] { return colour_at_spot() == kGreyBackground; })) << std::hex << colour_at_spot();
  EXPECT_TRUE(view.has_line(kLog, "  ----  " + id[0] + ": module unplugged: "));
  EXPECT_TRUE(wait_for([&] { return view.has_line(kModules, row_of(id[0], "unplugged", sim.path(0))); })) << rows();
  // A write while it is away says why it failed, in the library's words.
  view.set_text(kSendBytes, "02");
  view.press(kSend);
  EXPECT_TRUE(wait_for([&] { return contains(view.text(kMessage), ": write failed, 0 of 1 byte sent: "); }))
      << view.text(kMessage);

  ASSERT_TRUE(sim.attach(0)) << sim.error();
  ASSERT_TRUE(wait_for([&] { return view.text(kStatus) == id[0] + " (device 0): connected"; })) << view.text(kStatus);
  EXPECT_TRUE(wait_for([&] { return colour_at_spot() == kBackground; })) << std::hex << colour_at_spot();
  EXPECT_TRUE(view.has_line(kLog, "  ----  back, as " + id[0] + " (device 0)"));
  // Reads and writes go on by themselves.
  ASSERT_TRUE(sim.ok("touch 0 5000,6000 up")) << sim.error();
  EXPECT_TRUE(wait_for([&] { return view.text(kCoords) == "x=5000  y=6000  pen lifted"; })) << view.text(kCoords);
  view.set_text(kSendBytes, "03");
  view.press(kSend);
  EXPECT_TRUE(received(0, {0x03})) << got();
}

TEST_F(ViewTest, AWriteThatTimesOutSaysSo) {
  start();
  ASSERT_NO_FATAL_FAILURE(connect(2, 2, "1"));
  // The module takes nothing in: the write gives up after its 2000 ms.
  ASSERT_TRUE(sim.ok("stall 2 wr")) << sim.error();
  view.set_text(kSendBytes, "81 05 02");
  view.press(kSend);
  const std::string timed_out = id[2] + " (device 1): timed out: " + library_text(ERROR_TIMEOUT);
  EXPECT_TRUE(wait_for([&] { return view.text(kStatus) == timed_out; })) << view.text(kStatus);
  EXPECT_EQ(view.text(kMessage),
            id[2] + " (device 1): write failed, 0 of 3 bytes sent in 2000 ms: " + library_text(ERROR_TIMEOUT));
  EXPECT_TRUE(view.has_line(kLog, "  fail  81 05 02  | write failed, 0 of 3 bytes sent in 2000 ms: "));
  // Taking bytes in again, it is connected again at the next write.
  ASSERT_TRUE(sim.ok("unstall 2 wr")) << sim.error();
  view.set_text(kSendBytes, "06");
  view.press(kSend);
  EXPECT_TRUE(received(2, {0x06})) << got();
  EXPECT_TRUE(wait_for([&] { return view.text(kStatus) == id[2] + " (device 1): connected"; })) << view.text(kStatus);
}

TEST_F(ViewTest, AModuleInUseSaysSoAndConnectsOnceItIsFree) {
  // Another program holds module 2's write pipe.
  const std::string pipe = sim.path(2) + "\\PIPE01";
  HANDLE held = CreateFileA(pipe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
  start();
  view.choose(2);
  const std::string busy = id[2] + ": in use by another program: ";
  EXPECT_TRUE(wait_for([&] { return view.text(kStatus).compare(0, busy.size(), busy) == 0; })) << view.text(kStatus);
  const std::string status = view.text(kStatus);
  EXPECT_TRUE(contains(status, library_text(ERROR_PIPE_BUSY)) || contains(status, library_text(ERROR_ACCESS_DENIED)))
      << status;
  EXPECT_TRUE(contains(status, "; trying again every second")) << status;
  CloseHandle(held);
  EXPECT_TRUE(wait_for([&] { return view.text(kStatus) == id[2] + " (device 1): connected"; })) << view.text(kStatus);
}

TEST_F(ViewTest, CommandLineConnectsAtStartOrSaysWhatIsWrong) {
  start("--module " + id[2]);
  EXPECT_TRUE(wait_for([&] { return view.text(kStatus) == id[2] + " (device 1): connected"; })) << view.text(kStatus);
  EXPECT_TRUE(wait_for([&] { return view.send(kModules, LB_GETCURSEL) == 2; }));
  view.set_text(kSendBytes, "7F");
  view.press(kSend);
  EXPECT_TRUE(received(2, {0x7F})) << got();
  ASSERT_TRUE(view.close());

  const struct {
    const char* args;
    const char* message;
  } bad[] = {
      {"--module id:1234",
       "command line: --module: 'id:1234' is not an id: id: and eight hex digits, as in id:1A2B3C4D"},
      {"--module=id:00000000", "command line: --module: 'id:00000000' is not an id: no module has id 0"},
      {"--module", "command line: --module needs a module's id, as in --module id:1A2B3C4D"},
      {"--frob", "command line: unknown argument '--frob' (tavro-view takes --module id:1A2B3C4D)"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.args);
    start(c.args);
    EXPECT_EQ(view.text(kMessage), c.message);
    EXPECT_EQ(view.text(kStatus), "no module chosen: pick one in the list");
    EXPECT_TRUE(view.close());
  }
  // A module that is not there yet: it says so, and connects when it comes.
  start("--module " + id[1]);
  const std::string waiting =
      id[1] + ": not attached: " + library_text(ERROR_DEVICE_NOT_CONNECTED) + "; waiting for it";
  EXPECT_TRUE(wait_for([&] { return view.text(kStatus) == waiting; })) << view.text(kStatus);
  ASSERT_TRUE(sim.attach(1)) << sim.error();
  EXPECT_TRUE(wait_for([&] { return view.text(kStatus) == id[1] + " (device 1): connected"; })) << view.text(kStatus);
}

// Key presses and releases through the system's input, to the window in
// front, as a keyboard makes them.
void keys(const std::vector<std::pair<WORD, bool>>& presses) {
  std::vector<INPUT> in;
  for (const auto& p : presses) {
    INPUT i{};
    i.type = INPUT_KEYBOARD;
    i.ki.wVk = p.first;
    i.ki.wScan = static_cast<WORD>(MapVirtualKeyW(p.first, MAPVK_VK_TO_VSC));
    i.ki.dwFlags = p.second ? 0 : KEYEVENTF_KEYUP;
    in.push_back(i);
  }
  const UINT n = SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
  EXPECT_EQ(n, in.size()) << "SendInput: " << GetLastError();
}

void type(const std::string& text) {
  std::vector<INPUT> in;
  for (char c : text)
    for (bool down : {true, false}) {
      INPUT i{};
      i.type = INPUT_KEYBOARD;
      i.ki.wScan = static_cast<WORD>(static_cast<unsigned char>(c));
      i.ki.dwFlags = KEYEVENTF_UNICODE | (down ? 0 : KEYEVENTF_KEYUP);
      in.push_back(i);
    }
  SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
}

// The keyboard: every control that takes input is reached by Tab in the
// order of the window, and the keys do what the buttons do.
TEST_F(ViewTest, KeyboardReachesEveryControl) {
  start();
  const int order[] = {kModules, kClear, kLog, kCopy, kSendBytes, kSend, kRed, kGreen, kBlue, kPutColour};
  HWND w = view.item(order[0]);
  for (size_t i = 1; i < sizeof order / sizeof order[0]; ++i) {
    w = GetNextDlgTabItem(view.main(), w, FALSE);
    EXPECT_EQ(GetDlgCtrlID(w), order[i]) << "after " << order[i - 1];
  }
  EXPECT_EQ(GetDlgCtrlID(GetNextDlgTabItem(view.main(), w, FALSE)), order[0]) << "Tab wraps round";

  // Keys as a person presses them, into the window in front.
  ASSERT_NO_FATAL_FAILURE(connect(0, 0, "0"));
  SetForegroundWindow(view.main());
  ASSERT_TRUE(wait_for([&] { return GetForegroundWindow() == view.main(); })) << "tavro-view never came to the front";
  // Alt+B: the field of bytes; typing and Enter send them.
  keys({{VK_MENU, true}, {'B', true}, {'B', false}, {VK_MENU, false}});
  EXPECT_TRUE(wait_for([&] { return view.focus() == view.item(kSendBytes); })) << "Alt+B did not reach the field";
  type("81 05");
  keys({{VK_RETURN, true}, {VK_RETURN, false}});
  EXPECT_TRUE(received(0, {0x81, 0x05})) << "module 0 received" << got();
  // Ctrl+Enter sends from anywhere.
  keys({{VK_TAB, true}, {VK_TAB, false}});
  EXPECT_TRUE(wait_for([&] { return view.focus() == view.item(kSend); }));
  keys({{VK_TAB, true},
        {VK_TAB, false},
        {VK_CONTROL, true},
        {VK_RETURN, true},
        {VK_RETURN, false},
        {VK_CONTROL, false}});
  EXPECT_TRUE(received(0, {0x81, 0x05})) << "module 0 received" << got();
  // Ctrl+L clears the canvas.
  ASSERT_TRUE(sim.ok("touch 0 100,200 up")) << sim.error();
  ASSERT_TRUE(wait_for([&] { return view.text(kCoords) == "x=100  y=200  pen lifted"; })) << view.text(kCoords);
  keys({{VK_CONTROL, true}, {'L', true}, {'L', false}, {VK_CONTROL, false}});
  EXPECT_TRUE(wait_for([&] { return view.text(kCoords) == "no touch yet"; })) << view.text(kCoords);
}

}  // namespace
