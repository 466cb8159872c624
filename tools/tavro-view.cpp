// tavro-view: a window onto the modules, through tavro_dll.dll.
//
// The list of registered modules follows plugging and unplugging by itself:
// a thread of its own takes the library's list (TAVROGetDeviceList) again
// whenever the library's wait (TAVROWaitForChange) says the attached modules
// changed; the wait hears the system's announcements for the class and looks
// once a second besides, since not every system announces. Choosing a module
// opens a module handle to it (TAVROOpenModule), which reaches that module or
// nothing whatever else comes and goes; a reader thread reads it and a writer
// thread sends what the Send field holds, so no transfer ever holds up the
// window. The window decodes what comes (TAVRODecodeTouches, one stream per
// connection) and draws the strokes on a picture of the panel. What a
// failure means, and its words, are the library's (TAVROErrorKind,
// TAVROGetErrorText); the hex forms and mistakes are tavro-cli's
// (tool_args.h).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#include <windows.h>
// Included after windows.h, which they need.
#include <commctrl.h>
#include <dbt.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "tavro_dll.h"
#include "tavro_view.h"
#include "tool_args.h"

#ifndef TAVRO_VIEW_VERSION
#define TAVRO_VIEW_VERSION "unknown"
#endif

namespace {

using namespace tavro_view;
using tavro_tools::count_of;

// --- timing and sizes -----------------------------------------------------------

// How soon the list is taken again after a wait that failed.
const DWORD kListEveryMs = 1000;
// Each read's wait: it bounds nothing the window waits for (closing a
// connection cancels its read).
const uint32_t kReadMs = 500;
// A write's limit, as tavro-cli send's default.
const uint32_t kWriteMs = 2000;
// How soon a connection looks again for its module after an unplug, and
// after a refusal (in use by another program, ...).
const DWORD kAwayPollMs = 250;
const DWORD kRetryMs = 1000;
// The traffic log keeps its last lines, the canvas its last points.
const int kMaxLogLines = 5000;
const size_t kMaxPoints = 200000;
// Characters the send field takes: 4096 bytes written as "81 " each.
const int kMaxSendChars = 3 * 4096;

const UINT WM_APP_LIST = WM_APP + 1;     // the watcher has a new list
const UINT WM_APP_SESSION = WM_APP + 2;  // wParam: a connection's serial; it has records

// Records shown per turn of the message loop, and the timer for the rest.
const size_t kDrainBatch = 256;
const UINT_PTR kDrainTimer = 1;

const UINT kAboutCommand = 0x0010;  // system menu item (below 0xF000, a multiple of 16)

// Accelerators (control ids as commands, and these of their own).
const WORD kCmdRefresh = 900;

// --- text -----------------------------------------------------------------------

std::wstring widen(const std::string& s) {
  if (s.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
  return w;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
  return s;
}

// The library's line for a reason: "the module was unplugged (109)".
std::string text_of(DWORD code) {
  char line[512];
  const uint32_t n = TAVROGetErrorText(code, line, sizeof line);
  if (n <= sizeof line) return line;
  std::vector<char> longer(n);
  TAVROGetErrorText(code, longer.data(), n);
  return longer.data();
}

std::string id_text(uint32_t id) {
  char s[16];
  snprintf(s, sizeof s, "id:%08X", id);
  return s;
}

std::string clock_text(const SYSTEMTIME& t) {
  char s[16];
  snprintf(s, sizeof s, "%02u:%02u:%02u.%03u", t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  return s;
}

std::wstring window_text(HWND w) {
  const int n = GetWindowTextLengthW(w);
  std::wstring s(static_cast<size_t>(n) + 1, L'\0');
  GetWindowTextW(w, &s[0], n + 1);
  s.resize(static_cast<size_t>(n));
  return s;
}

// --- the list of modules --------------------------------------------------------

struct ModuleRow {
  uint32_t id = ID_NONE;
  uint32_t dev = DEVNO_NONE;  // DEVNO_NONE: registered, not attached
  std::string path;
  bool operator==(const ModuleRow& o) const { return id == o.id && dev == o.dev && path == o.path; }
};

// The device path of a registry row, from the library's table.
std::string path_of(uint32_t id) {
  char path[300];
  const uint32_t n = TAVROGetPath(id, path, sizeof path);
  if (n == 0) return "?";
  if (n <= sizeof path) return path;
  std::vector<char> longer(n);
  return TAVROGetPath(id, longer.data(), n) == n ? longer.data() : "?";
}

// What the library holds after one refresh, as tavro-cli list shows it: its
// registry rows in order, each with its device number when attached; and in
// *attached the ids of the attached modules by device number, for the wait.
std::vector<ModuleRow> take_list(std::vector<uint32_t>* attached) {
  static uint32_t ids[MAX_DEVICES], regs[MAX_DEVICES];
  uint32_t n = TAVROGetDeviceList(ids, regs, MAX_DEVICES);
  if (n > MAX_DEVICES) n = MAX_DEVICES;
  attached->assign(ids, ids + n);
  std::vector<ModuleRow> rows;
  // The registry's rows run from 0 to its count: the first number without
  // an id ends them.
  for (uint32_t r = 0; r < MAX_DEVICES; ++r) {
    const uint32_t id = TAVRORegDevNoToId(r);
    if (id == ID_NONE) break;
    ModuleRow row;
    row.id = id;
    row.path = path_of(id);
    rows.push_back(row);
  }
  for (uint32_t d = 0; d < n; ++d)
    if (regs[d] < rows.size() && rows[regs[d]].dev == DEVNO_NONE) rows[regs[d]].dev = d;
  return rows;
}

// Takes the list on a thread of its own and hands it to the window when it
// changed: at start, whenever the attached modules change, and when poked
// (F5, or an announcement the window heard).
class Watcher {
 public:
  bool start(HWND window) {
    window_ = window;
    wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!wake_) return false;
    thread_ = CreateThread(nullptr, 0, main, this, 0, nullptr);
    return thread_ != nullptr;
  }
  void poke() {
    if (wake_) SetEvent(wake_);
  }
  void stop() {
    if (thread_) {
      InterlockedExchange(&stopping_, 1);
      SetEvent(wake_);
      WaitForSingleObject(thread_, INFINITE);
      CloseHandle(thread_);
      thread_ = nullptr;
    }
    if (wake_) CloseHandle(wake_);
    wake_ = nullptr;
  }

 private:
  static DWORD WINAPI main(void* self) {
    static_cast<Watcher*>(self)->run();
    return 0;
  }
  void run() {
    std::vector<ModuleRow> shown;
    bool first = true;
    while (!InterlockedCompareExchange(&stopping_, 0, 0)) {
      std::vector<uint32_t> attached;
      std::vector<ModuleRow> rows = take_list(&attached);
      if (first || !(rows == shown)) {
        first = false;
        shown = rows;
        auto* copy = new std::vector<ModuleRow>(std::move(rows));
        if (!PostMessageW(window_, WM_APP_LIST, 0, reinterpret_cast<LPARAM>(copy))) delete copy;
      }
      // Until the attached modules differ from these, or a poke. A wait
      // that failed otherwise is not taken again at once.
      if (!TAVROWaitForChange(attached.data(), static_cast<uint32_t>(attached.size()), wake_, INFINITE) &&
          GetLastError() != ERROR_OPERATION_ABORTED)
        WaitForSingleObject(wake_, kListEveryMs);
    }
  }

  HWND window_ = nullptr;
  HANDLE wake_ = nullptr, thread_ = nullptr;
  volatile LONG stopping_ = 0;
};

// --- a connection to one module -------------------------------------------------

// What a connection tells the window.
struct Record {
  enum Kind { kStatus, kRead, kWrite } kind = kStatus;
  SYSTEMTIME time{};
  DWORD code = 0;              // kStatus: 0 connected, else why not; kWrite: 0 sent, else why not
  uint32_t dev = DEVNO_NONE;   // kStatus, connected: the module's device number
  bool was_connected = false;  // kStatus: the connection had reached the module before
  std::vector<uint8_t> bytes;  // kRead: what came; kWrite: what was to be sent
  uint32_t done = 0;           // kWrite: how many of them reached the module
};

// A module handle to the module with one id, kept open while the window
// looks at that module: its reader thread opens it, reads and, while the
// module is away or held by another program, looks again; its writer thread
// sends. Both tell the window through records, which the window takes when
// it gets WM_APP_SESSION with this connection's serial (messages of an
// earlier connection find another serial and are dropped).
class Session {
 public:
  Session(HWND window, uint32_t id, WPARAM serial) : window_(window), id_(id), serial_(serial) {
    InitializeCriticalSection(&lock_);
  }
  ~Session() {
    stop();
    DeleteCriticalSection(&lock_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  uint32_t id() const { return id_; }
  WPARAM serial() const { return serial_; }

  bool start() {
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    poke_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!stop_ || !poke_ || !wake_) return false;
    reader_ = CreateThread(nullptr, 0, reader_main, this, 0, nullptr);
    writer_ = CreateThread(nullptr, 0, writer_main, this, 0, nullptr);
    return reader_ && writer_;
  }

  // Ends both threads and closes the handle. A transfer in flight is
  // cancelled: the window waits for no time-out.
  void stop() {
    EnterCriticalSection(&lock_);
    stopping_ = true;
    LeaveCriticalSection(&lock_);
    if (stop_) SetEvent(stop_);
    HANDLE threads[2];
    DWORD count = 0;
    for (HANDLE t : {reader_, writer_})
      if (t) threads[count++] = t;
    // A transfer that began after the last cancel is ended by the next one.
    while (count) {
      TAVRO_MODULE m = module();
      if (m) TAVROCancelModule(m);
      if (WaitForMultipleObjects(count, threads, TRUE, 20) != WAIT_TIMEOUT) break;
    }
    for (HANDLE* h : {&reader_, &writer_, &stop_, &poke_, &wake_})
      if (*h) {
        CloseHandle(*h);
        *h = nullptr;
      }
    if (module_) TAVROCloseModule(module_);
    module_ = nullptr;
  }

  // Look now: the module may be back.
  void poke() {
    if (poke_) SetEvent(poke_);
  }

  void send(std::vector<uint8_t> bytes) {
    EnterCriticalSection(&lock_);
    writes_.push_back(std::move(bytes));
    LeaveCriticalSection(&lock_);
    SetEvent(wake_);
  }

  std::deque<Record> take() {
    std::deque<Record> r;
    EnterCriticalSection(&lock_);
    r.swap(out_);
    posted_ = false;
    LeaveCriticalSection(&lock_);
    return r;
  }

 private:
  static DWORD WINAPI reader_main(void* self) {
    static_cast<Session*>(self)->read_loop();
    return 0;
  }
  static DWORD WINAPI writer_main(void* self) {
    static_cast<Session*>(self)->write_loop();
    return 0;
  }

  TAVRO_MODULE module() {
    EnterCriticalSection(&lock_);
    TAVRO_MODULE m = module_;
    LeaveCriticalSection(&lock_);
    return m;
  }
  bool stopping() {
    EnterCriticalSection(&lock_);
    const bool s = stopping_;
    LeaveCriticalSection(&lock_);
    return s;
  }

  void tell(Record r) {
    GetLocalTime(&r.time);
    EnterCriticalSection(&lock_);
    if (r.kind == Record::kStatus) told_ = r.code;
    // A window that cannot keep up gets fewer, longer reads, never fewer bytes.
    if (r.kind == Record::kRead && out_.size() > 1024 && out_.back().kind == Record::kRead)
      out_.back().bytes.insert(out_.back().bytes.end(), r.bytes.begin(), r.bytes.end());
    else
      out_.push_back(std::move(r));
    const bool post = !posted_;
    posted_ = true;
    LeaveCriticalSection(&lock_);
    if (post) PostMessageW(window_, WM_APP_SESSION, serial_, 0);
  }

  void tell_status(DWORD code, uint32_t dev, bool was_connected) {
    Record r;
    r.kind = Record::kStatus;
    r.code = code;
    r.dev = dev;
    r.was_connected = was_connected;
    tell(std::move(r));
  }

  // Waits for ms, or less when poked or stopped.
  void pause(DWORD ms) {
    HANDLE events[2] = {stop_, poke_};
    WaitForMultipleObjects(2, events, FALSE, ms);
  }

  void read_loop() {
    DWORD shown = MAXDWORD;  // what the window was last told: 0 connected, else the reason
    bool was_connected = false;
    while (!stopping()) {
      TAVRO_MODULE m = module();
      if (!m) {
        TAVRO_MODULE opened = nullptr;
        if (TAVROOpenModule(id_, &opened)) {
          EnterCriticalSection(&lock_);
          const bool keep = !stopping_;
          if (keep) module_ = opened;
          LeaveCriticalSection(&lock_);
          if (!keep) {
            TAVROCloseModule(opened);
            break;
          }
          shown = 0;
          tell_status(0, TAVROModuleDevNo(opened), was_connected);
          was_connected = true;
          continue;
        }
        const DWORD code = GetLastError();
        if (code != shown) tell_status(code, DEVNO_NONE, was_connected);
        shown = code;
        pause(TAVROErrorKind(code) == TAVRO_ERROR_GONE ? kAwayPollMs : kRetryMs);
        continue;
      }
      uint8_t buf[4096];
      uint32_t n = 0;
      if (TAVROReadModule(m, buf, sizeof buf, &n, kReadMs)) {
        if (shown != 0) {
          shown = 0;
          tell_status(0, TAVROModuleDevNo(m), was_connected);
          was_connected = true;
        }
        if (n) {
          Record r;
          r.kind = Record::kRead;
          r.bytes.assign(buf, buf + n);
          tell(std::move(r));
        }
        continue;
      }
      const DWORD code = GetLastError();
      if (stopping()) break;
      const uint32_t kind = TAVROErrorKind(code);
      if (kind == TAVRO_ERROR_CANCELLED) continue;
      if (code != shown) tell_status(code, DEVNO_NONE, was_connected);
      shown = code;
      // The handle opens the module again by itself once it is back.
      pause(kind == TAVRO_ERROR_GONE ? kAwayPollMs : kRetryMs);
    }
  }

  void write_loop() {
    HANDLE events[2] = {stop_, wake_};
    while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
      for (;;) {
        Record r;
        r.kind = Record::kWrite;
        EnterCriticalSection(&lock_);
        const bool none = stopping_ || writes_.empty();
        if (!none) {
          r.bytes = std::move(writes_.front());
          writes_.pop_front();
        }
        // Without a handle the write fails for the reason the reader met.
        const DWORD away = told_ && told_ != MAXDWORD ? told_ : ERROR_DEVICE_NOT_CONNECTED;
        LeaveCriticalSection(&lock_);
        if (none) break;
        TAVRO_MODULE m = module();
        if (!m)
          r.code = away;
        else if (!TAVROWriteModule(m, r.bytes.data(), static_cast<uint32_t>(r.bytes.size()), &r.done, kWriteMs))
          r.code = GetLastError();
        if (stopping()) break;
        tell(std::move(r));
      }
    }
  }

  HWND window_;
  const uint32_t id_;
  const WPARAM serial_;
  CRITICAL_SECTION lock_;
  // Under lock_:
  bool stopping_ = false;
  TAVRO_MODULE module_ = nullptr;
  std::deque<std::vector<uint8_t>> writes_;
  std::deque<Record> out_;
  bool posted_ = false;
  DWORD told_ = MAXDWORD;  // the reader's last status
  HANDLE stop_ = nullptr, poke_ = nullptr, wake_ = nullptr;
  HANDLE reader_ = nullptr, writer_ = nullptr;
};

// --- DPI ------------------------------------------------------------------------

// Functions of newer Windows versions, looked up at run time so that the
// program starts on older ones.
struct Dpi {
  UINT(WINAPI* for_window)(HWND) = nullptr;
  BOOL(WINAPI* metrics_for_dpi)(UINT, UINT, void*, UINT, UINT) = nullptr;
  BOOL(WINAPI* adjust_for_dpi)(RECT*, DWORD, BOOL, DWORD, UINT) = nullptr;

  template <typename F>
  static void find(HMODULE m, const char* name, F* f) {
    *f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
  }
  void load() {
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    find(user32, "GetDpiForWindow", &for_window);
    find(user32, "SystemParametersInfoForDpi", &metrics_for_dpi);
    find(user32, "AdjustWindowRectExForDpi", &adjust_for_dpi);
    // Per monitor (version 2), as the manifest asks; older systems take the
    // older forms.
    BOOL(WINAPI * context)(HANDLE) = nullptr;
    find(user32, "SetProcessDpiAwarenessContext", &context);
    BOOL(WINAPI * aware)(void) = nullptr;
    find(user32, "SetProcessDPIAware", &aware);
    if (!(context && context(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)))) && aware) aware();
  }
  UINT of(HWND w) const {
    if (for_window) {
      const UINT d = for_window(w);
      if (d) return d;
    }
    HDC dc = GetDC(w);
    const int d = GetDeviceCaps(dc, LOGPIXELSY);
    ReleaseDC(w, dc);
    return d > 0 ? static_cast<UINT>(d) : 96;
  }
};

// --- the window -----------------------------------------------------------------

struct App {
  HINSTANCE instance = nullptr;
  HWND main = nullptr;
  Dpi dpi_api;
  UINT dpi = 96;
  HFONT font = nullptr, mono = nullptr;
  HACCEL accel = nullptr;
  HDEVNOTIFY notify = nullptr;
  Watcher watcher;

  std::vector<ModuleRow> rows;  // the list box's rows
  Session* session = nullptr;
  WPARAM serial = 0;
  uint32_t wanted = ID_NONE;  // the id the window connects to
  uint32_t wanted_dev = DEVNO_NONE;
  bool connected = false;
  TAVRO_TOUCH_STREAM stream = TAVRO_TOUCH_STREAM_INIT;

  // The traffic log: its lines as the list box holds them, and those for it
  // since the last flush.
  std::deque<std::wstring> log_lines;
  std::vector<std::wstring> log_new;
  int mono_width = 8;
  // Records taken from the connection and not yet shown (drain()).
  std::deque<Record> backlog;

  bool message_is_mistake = false;
  bool colour_ok = true;
  uint32_t colour = 0;

  // The canvas: strokes in panel coordinates, the last point, and the
  // picture of the strokes at the canvas's size.
  std::vector<std::vector<POINT>> strokes;
  size_t points = 0;
  bool pen_down = false;
  // The current stroke's last point moved one coordinate only: the other
  // one's group may still come and finish the report (see add_touch).
  bool half = false;
  // What the picture holds: every stroke before painted_strokes, and the
  // first painted_points points of that one; stale: draw it all anew.
  size_t painted_strokes = 0, painted_points = 0;
  bool stale = true;
  bool canvas_dirty = false;  // touches came since the canvas was last shown
  bool has_last = false, last_touched = false;
  POINT last{0, 0};
  HBITMAP picture = nullptr;
  HDC picture_dc = nullptr;
  HGDIOBJ picture_old = nullptr;
  int picture_w = 0, picture_h = 0;
};

App g;

int S(int v) { return MulDiv(v, static_cast<int>(g.dpi), 96); }
HWND item(int id) { return GetDlgItem(g.main, id); }

// --- canvas ---------------------------------------------------------------------

PanelRect canvas_panel(int w, int h) { return panel_rect(w, h, S(kMargin96)); }

POINT to_canvas(const PanelRect& r, const POINT& p) {
  return {r.left + panel_offset(r, p.x), r.top + panel_offset(r, p.y)};
}

// Points from..end-1 of a stroke, joined to the point before from: a stroke
// of one point is a dot of the pen's width (a touch without a move).
void draw_stroke(HDC dc, const PanelRect& r, const std::vector<POINT>& stroke, size_t from, size_t end) {
  if (end > stroke.size()) end = stroke.size();
  if (from >= end) return;
  if (end == 1) {
    const POINT c = to_canvas(r, stroke[0]);
    MoveToEx(dc, c.x, c.y, nullptr);
    LineTo(dc, c.x + 1, c.y);
    return;
  }
  if (from > 0) --from;
  std::vector<POINT> pts;
  pts.reserve(end - from);
  for (size_t i = from; i < end; ++i) pts.push_back(to_canvas(r, stroke[i]));
  Polyline(dc, pts.data(), static_cast<int>(pts.size()));
}

// How much of the current stroke the picture may hold: not a point that may
// still move.
size_t painted_end(const std::vector<POINT>& s) { return g.half && g.pen_down && !s.empty() ? s.size() - 1 : s.size(); }

HPEN stroke_pen() {
  LOGBRUSH b{BS_SOLID, g.connected ? kStroke : kGreyStroke, 0};
  return ExtCreatePen(PS_GEOMETRIC | PS_SOLID | PS_ENDCAP_ROUND | PS_JOIN_ROUND, static_cast<DWORD>(S(2)), &b, 0,
                      nullptr);
}

// Draws the whole picture anew: the panel, its grid and every stroke.
void repaint_picture() {
  HWND canvas = item(kCanvas);
  if (!canvas) return;
  RECT rc;
  GetClientRect(canvas, &rc);
  const int w = rc.right > 1 ? rc.right : 1, h = rc.bottom > 1 ? rc.bottom : 1;
  if (!g.picture_dc || w != g.picture_w || h != g.picture_h) {
    if (g.picture_dc) {
      SelectObject(g.picture_dc, g.picture_old);
      DeleteObject(g.picture);
      DeleteDC(g.picture_dc);
    }
    HDC screen = GetDC(canvas);
    g.picture_dc = CreateCompatibleDC(screen);
    g.picture = CreateCompatibleBitmap(screen, w, h);
    ReleaseDC(canvas, screen);
    g.picture_old = SelectObject(g.picture_dc, g.picture);
    g.picture_w = w;
    g.picture_h = h;
  }
  HDC dc = g.picture_dc;
  FillRect(dc, &rc, GetSysColorBrush(COLOR_BTNFACE));
  const PanelRect r = canvas_panel(w, h);
  HBRUSH back = CreateSolidBrush(g.connected ? kBackground : kGreyBackground);
  RECT panel{r.left, r.top, r.left + r.side, r.top + r.side};
  FillRect(dc, &panel, back);
  DeleteObject(back);
  // A grid of eighths, faint, for judging where a touch landed.
  HPEN grid = CreatePen(PS_SOLID, 1, g.connected ? RGB(232, 236, 242) : RGB(196, 196, 196));
  HGDIOBJ old_pen = SelectObject(dc, grid);
  for (int i = 1; i < 8; ++i) {
    const int o = panel_offset(r, kPanelMax * i / 8);
    MoveToEx(dc, r.left + o, r.top, nullptr);
    LineTo(dc, r.left + o, r.top + r.side);
    MoveToEx(dc, r.left, r.top + o, nullptr);
    LineTo(dc, r.left + r.side, r.top + o);
  }
  HPEN frame = CreatePen(PS_SOLID, 1, kFrame);
  SelectObject(dc, frame);
  HGDIOBJ old_brush = SelectObject(dc, GetStockObject(NULL_BRUSH));
  Rectangle(dc, r.left - 1, r.top - 1, r.left + r.side + 1, r.top + r.side + 1);
  SelectObject(dc, old_brush);
  HPEN pen = stroke_pen();
  SelectObject(dc, pen);
  HRGN clip = CreateRectRgn(panel.left, panel.top, panel.right, panel.bottom);
  SelectClipRgn(dc, clip);
  for (size_t i = 0; i < g.strokes.size(); ++i) {
    const auto& s = g.strokes[i];
    const size_t end = i + 1 == g.strokes.size() ? painted_end(s) : s.size();
    draw_stroke(dc, r, s, 0, end);
  }
  if (!g.connected) {
    // Why the panel is grey, for whoever has not read the status line.
    RECT t{r.left, r.top + S(8), r.left + r.side, r.top + S(40)};
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(96, 96, 96));
    HGDIOBJ old_font = SelectObject(dc, g.font);
    DrawTextW(dc, g.session ? L"not connected: see the status line below" : L"choose a module in the list above", -1,
              &t, DT_CENTER | DT_SINGLELINE | DT_NOPREFIX);
    SelectObject(dc, old_font);
  }
  g.painted_strokes = g.strokes.empty() ? 0 : g.strokes.size() - 1;
  g.painted_points = g.strokes.empty() ? 0 : painted_end(g.strokes.back());
  g.stale = false;
  SelectClipRgn(dc, nullptr);
  DeleteObject(clip);
  SelectObject(dc, old_pen);
  DeleteObject(pen);
  DeleteObject(frame);
  DeleteObject(grid);
  InvalidateRect(canvas, nullptr, FALSE);
}

// What came since the picture was last brought up to date, onto it; and the
// canvas shown again (the mark of the last point moves).
void flush_picture() {
  if (g.stale || !g.picture_dc) {
    repaint_picture();
    return;
  }
  if (!g.strokes.empty()) {
    const PanelRect r = canvas_panel(g.picture_w, g.picture_h);
    HPEN pen = stroke_pen();
    HGDIOBJ old = SelectObject(g.picture_dc, pen);
    HRGN clip = CreateRectRgn(r.left, r.top, r.left + r.side, r.top + r.side);
    SelectClipRgn(g.picture_dc, clip);
    for (size_t i = g.painted_strokes; i < g.strokes.size(); ++i) {
      const auto& s = g.strokes[i];
      const size_t end = i + 1 == g.strokes.size() ? painted_end(s) : s.size();
      draw_stroke(g.picture_dc, r, s, i == g.painted_strokes ? g.painted_points : 0, end);
    }
    g.painted_strokes = g.strokes.size() - 1;
    g.painted_points = painted_end(g.strokes.back());
    SelectClipRgn(g.picture_dc, nullptr);
    DeleteObject(clip);
    SelectObject(g.picture_dc, old);
    DeleteObject(pen);
  }
  InvalidateRect(item(kCanvas), nullptr, FALSE);
}

void show_coords() {
  std::wstring s;
  if (!g.has_last) {
    s = L"no touch yet";
  } else {
    char b[96];
    snprintf(b, sizeof b, "x=%ld  y=%ld  %s", static_cast<long>(g.last.x), static_cast<long>(g.last.y),
             g.last_touched ? "touched" : "pen lifted");
    s = widen(b);
    // The panel cannot report beyond its range; should a coordinate come
    // from there all the same, it is named, and drawn at the edge.
    if (g.last.x < 0 || g.last.x > kPanelMax || g.last.y < 0 || g.last.y > kPanelMax) s += L"  (off the panel)";
  }
  SetWindowTextW(item(kCoords), s.c_str());
}

// What a touch event did to the drawing.
enum TouchEffect { kAdded, kMoved, kSame, kLifted };

// A touch event into the strokes. The library gives an event for every
// coordinate group that completes once both have come (TAVRODecodeTouches),
// so a report of both coordinates, x group then y group, gives two: the new
// x with the old y, then both new. Drawn as they come, every diagonal move
// would be a staircase through points never touched. So when an event moves
// only the coordinate that the one before it did not, it finishes that
// report: the last point moves there instead of a point being added. A
// repeated point adds nothing and finishes the report it repeats.
TouchEffect add_touch(const TAVRO_TOUCH& t) {
  if (!t.touched) {
    g.pen_down = false;
    g.half = false;
    if (g.has_last) g.last_touched = false;
    return kLifted;
  }
  const POINT p{static_cast<LONG>(t.x), static_cast<LONG>(t.y)};
  TouchEffect effect = kAdded;
  if (!g.pen_down || g.strokes.empty()) {
    g.strokes.emplace_back();
    g.half = false;
  } else {
    auto& s = g.strokes.back();
    const POINT l = s.back();
    if (p.x == l.x && p.y == l.y) {
      g.half = false;
      effect = kSame;
    } else if (g.half && s.size() >= 2) {
      const bool x_moved = l.x != s[s.size() - 2].x;
      if (x_moved ? p.x == l.x : p.y == l.y) {
        s.back() = p;
        g.half = false;
        effect = kMoved;
      }
    }
  }
  g.pen_down = true;
  if (effect == kAdded) {
    auto& s = g.strokes.back();
    g.half = !s.empty() && ((p.x == s.back().x) != (p.y == s.back().y));
    s.push_back(p);
    ++g.points;
  }
  g.has_last = true;
  g.last_touched = true;
  g.last = p;
  if (g.points > kMaxPoints) {
    // The oldest strokes go first; a stroke that long alone loses its start.
    while (g.points > kMaxPoints * 3 / 4 && g.strokes.size() > 1) {
      g.points -= g.strokes.front().size();
      g.strokes.erase(g.strokes.begin());
    }
    if (g.points > kMaxPoints * 3 / 4) {
      auto& s = g.strokes.front();
      const size_t drop = g.points - kMaxPoints * 3 / 4;
      s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(drop));
      g.points -= drop;
    }
    g.stale = true;
  }
  return effect;
}

void clear_canvas() {
  g.strokes.clear();
  g.points = 0;
  g.pen_down = false;
  g.half = false;
  g.has_last = false;
  repaint_picture();
  show_coords();
}

LRESULT CALLBACK canvas_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_SIZE:
      repaint_picture();
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(w, &ps);
      if (!g.picture_dc) repaint_picture();
      RECT rc;
      GetClientRect(w, &rc);
      // The picture and, on a copy, the mark of the last point.
      HDC mem = CreateCompatibleDC(dc);
      HBITMAP bmp = CreateCompatibleBitmap(dc, rc.right, rc.bottom);
      HGDIOBJ old_bmp = SelectObject(mem, bmp);
      BitBlt(mem, 0, 0, rc.right, rc.bottom, g.picture_dc, 0, 0, SRCCOPY);
      if (g.has_last) {
        const PanelRect r = canvas_panel(rc.right, rc.bottom);
        const POINT c = to_canvas(r, g.last);
        HPEN pen = CreatePen(PS_SOLID, S(2), g.connected ? kLastPoint : kGreyStroke);
        HGDIOBJ old_pen = SelectObject(mem, pen);
        HGDIOBJ old_brush = SelectObject(mem, GetStockObject(NULL_BRUSH));
        const int k = S(6);
        Ellipse(mem, c.x - k, c.y - k, c.x + k + 1, c.y + k + 1);
        SelectObject(mem, old_brush);
        SelectObject(mem, old_pen);
        DeleteObject(pen);
      }
      BitBlt(dc, 0, 0, rc.right, rc.bottom, mem, 0, 0, SRCCOPY);
      SelectObject(mem, old_bmp);
      DeleteObject(bmp);
      DeleteDC(mem);
      EndPaint(w, &ps);
      return 0;
    }
    case WM_DESTROY:
      if (g.picture_dc) {
        SelectObject(g.picture_dc, g.picture_old);
        DeleteObject(g.picture);
        DeleteDC(g.picture_dc);
        g.picture_dc = nullptr;
        g.picture = nullptr;
      }
      return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

// --- the traffic log ------------------------------------------------------------

// A line for the log: it reaches the list box with the others of its batch
// (flush_log), so that a flood of reads costs one redraw per batch.
void log_line(const SYSTEMTIME& t, const char* what, const std::string& text) {
  g.log_new.push_back(widen(clock_text(t) + "  " + what + "  " + text));
}

void flush_log() {
  if (g.log_new.empty()) return;
  HWND log = item(kLog);
  // Follows the newest line unless the reader scrolled away from it.
  const LRESULT count = SendMessageW(log, LB_GETCOUNT, 0, 0);
  RECT rc;
  GetClientRect(log, &rc);
  const LRESULT height = SendMessageW(log, LB_GETITEMHEIGHT, 0, 0);
  const LRESULT top = SendMessageW(log, LB_GETTOPINDEX, 0, 0);
  const LRESULT visible = height > 0 && rc.bottom / height > 0 ? rc.bottom / height : 1;
  const bool follow = count == 0 || top + visible >= count;
  size_t longest = 0;
  for (std::wstring& line : g.log_new) {
    longest = std::max(longest, line.size());
    g.log_lines.push_back(std::move(line));
  }
  const size_t old = g.log_lines.size() - g.log_new.size();
  g.log_new.clear();
  size_t excess = g.log_lines.size() > static_cast<size_t>(kMaxLogLines) ? g.log_lines.size() - kMaxLogLines : 0;
  for (size_t i = 0; i < excess; ++i) g.log_lines.pop_front();
  SendMessageW(log, WM_SETREDRAW, FALSE, 0);
  if (excess > static_cast<size_t>(kMaxLogLines) / 8 || excess > old) {
    // Many lines go: the list anew, rather than one deletion at a time.
    SendMessageW(log, LB_RESETCONTENT, 0, 0);
    for (const std::wstring& l : g.log_lines) SendMessageW(log, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(l.c_str()));
  } else {
    for (size_t i = 0; i < excess; ++i) SendMessageW(log, LB_DELETESTRING, 0, 0);
    for (size_t i = old - excess; i < g.log_lines.size(); ++i)
      SendMessageW(log, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(g.log_lines[i].c_str()));
  }
  const LRESULT n = static_cast<LRESULT>(g.log_lines.size());
  if (follow) SendMessageW(log, LB_SETTOPINDEX, static_cast<WPARAM>(n > visible ? n - visible : 0), 0);
  // Wide enough to scroll to the end of the longest line (the font's
  // characters are all of one width).
  const LRESULT extent = static_cast<LRESULT>(longest) * g.mono_width + S(8);
  if (extent > SendMessageW(log, LB_GETHORIZONTALEXTENT, 0, 0))
    SendMessageW(log, LB_SETHORIZONTALEXTENT, static_cast<WPARAM>(extent), 0);
  SendMessageW(log, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(log, nullptr, TRUE);
}

// The touch events of one read, for its log line.
std::string events_text(const std::vector<TAVRO_TOUCH>& events) {
  if (events.empty()) return "";
  auto one = [](const TAVRO_TOUCH& e) {
    return e.touched ? "x=" + std::to_string(e.x) + " y=" + std::to_string(e.y) : std::string("pen lifted");
  };
  std::string s = "  | ";
  const size_t shown = events.size() <= 4 ? events.size() : 3;
  for (size_t i = 0; i < shown; ++i) s += (i ? ", " : "") + one(events[i]);
  if (shown < events.size()) {
    unsigned positions = 0, lifts = 0;
    for (const auto& e : events) e.touched ? ++positions : ++lifts;
    s += ", ... (" + count_of(positions, "position") + ", " + count_of(lifts, "pen lift") + "; the last " +
         one(events.back()) + ")";
  }
  return s;
}

void copy_log() {
  HWND log = item(kLog);
  const LRESULT selected = SendMessageW(log, LB_GETSELCOUNT, 0, 0);
  std::vector<int> which;
  if (selected > 0) {
    which.resize(static_cast<size_t>(selected));
    SendMessageW(log, LB_GETSELITEMS, static_cast<WPARAM>(selected), reinterpret_cast<LPARAM>(which.data()));
  } else {
    for (size_t i = 0; i < g.log_lines.size(); ++i) which.push_back(static_cast<int>(i));
  }
  std::wstring text;
  for (int i : which)
    if (i >= 0 && static_cast<size_t>(i) < g.log_lines.size()) text += g.log_lines[static_cast<size_t>(i)] + L"\r\n";
  if (!OpenClipboard(g.main)) return;
  EmptyClipboard();
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
  if (mem) {
    void* p = GlobalLock(mem);
    memcpy(p, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(mem);
    if (!SetClipboardData(CF_UNICODETEXT, mem)) GlobalFree(mem);
  }
  CloseClipboard();
}

// --- status and messages --------------------------------------------------------

void set_message(const std::string& text, bool mistake) {
  g.message_is_mistake = mistake;
  SetWindowTextW(item(kMessage), widen(text).c_str());
  InvalidateRect(item(kMessage), nullptr, TRUE);
}

void set_status(const std::string& text) { SetWindowTextW(item(kStatus), widen(text).c_str()); }

void set_title() {
  std::string t = "tavro-view";
  if (g.wanted != ID_NONE) t += " - " + id_text(g.wanted);
  SetWindowTextW(g.main, widen(t).c_str());
}

// A module by the window's name for it: "id:1A2B3C4D (device 0)".
std::string module_name(uint32_t id, uint32_t dev) {
  std::string s = id_text(id);
  if (dev != DEVNO_NONE) s += " (device " + std::to_string(dev) + ")";
  return s;
}

// What a reason means, in the words of the status line.
std::string state_words(DWORD code, bool was_connected, std::string* then) {
  switch (TAVROErrorKind(code)) {
    case TAVRO_ERROR_GONE:
      *then = was_connected ? "waiting for it to come back" : "waiting for it";
      return was_connected ? "module unplugged" : "not attached";
    case TAVRO_ERROR_IN_USE:
      *then = "trying again every second";
      return "in use by another program";
    case TAVRO_ERROR_TIMED_OUT:
      *then = "";
      return "timed out";
    default:
      *then = "trying again every second";
      return "cannot connect";
  }
}

void set_connected(bool connected) {
  if (g.connected == connected) return;
  g.connected = connected;
  repaint_picture();
}

// --- the module list ------------------------------------------------------------

std::wstring row_text(const ModuleRow& r) {
  std::string s =
      id_text(r.id) + "\t" + (r.dev == DEVNO_NONE ? "unplugged" : "device " + std::to_string(r.dev)) + "\t" + r.path;
  return widen(s);
}

// The status line before a module is chosen: what to do next.
std::string idle_status() {
  if (g.rows.empty())
    return "no module is registered on this machine: check that the modules' USB driver is installed and that a "
           "module was plugged in once";
  for (const ModuleRow& r : g.rows)
    if (r.dev != DEVNO_NONE) return "no module chosen: pick one in the list";
  return "no module is attached: plug one in, or choose one to connect when it comes";
}

void select_wanted_row() {
  HWND list = item(kModules);
  int sel = -1;
  for (size_t i = 0; i < g.rows.size(); ++i)
    if (g.rows[i].id == g.wanted) sel = static_cast<int>(i);
  SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(sel), 0);
}

void show_list(std::vector<ModuleRow> rows) {
  HWND list = item(kModules);
  const LRESULT top = SendMessageW(list, LB_GETTOPINDEX, 0, 0);
  g.rows = std::move(rows);
  SendMessageW(list, WM_SETREDRAW, FALSE, 0);
  SendMessageW(list, LB_RESETCONTENT, 0, 0);
  for (const ModuleRow& r : g.rows) SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(row_text(r).c_str()));
  select_wanted_row();
  SendMessageW(list, LB_SETTOPINDEX, static_cast<WPARAM>(top), 0);
  SendMessageW(list, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(list, nullptr, TRUE);
  // A module that came back is looked for at once.
  if (g.session)
    g.session->poke();
  else
    set_status(idle_status());
}

void draw_row(const DRAWITEMSTRUCT* d) {
  if (d->itemID == static_cast<UINT>(-1)) return;
  const bool selected = (d->itemState & ODS_SELECTED) != 0;
  HDC dc = d->hDC;
  RECT rc = d->rcItem;
  FillRect(dc, &rc, GetSysColorBrush(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW));
  if (d->itemID < g.rows.size()) {
    const ModuleRow& r = g.rows[d->itemID];
    const bool attached = r.dev != DEVNO_NONE;
    // A filled green dot for an attached module, a ring for one unplugged.
    const int k = S(4), cx = rc.left + S(9), cy = (rc.top + rc.bottom) / 2;
    HPEN pen = CreatePen(PS_SOLID, 1, attached ? RGB(0, 140, 0) : RGB(140, 140, 140));
    HBRUSH brush = attached ? CreateSolidBrush(RGB(0, 170, 0)) : nullptr;
    HGDIOBJ old_pen = SelectObject(dc, pen);
    HGDIOBJ old_brush = SelectObject(dc, brush ? static_cast<HGDIOBJ>(brush) : GetStockObject(NULL_BRUSH));
    Ellipse(dc, cx - k, cy - k, cx + k + 1, cy + k + 1);
    SelectObject(dc, old_brush);
    SelectObject(dc, old_pen);
    DeleteObject(pen);
    if (brush) DeleteObject(brush);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : attached ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
    const std::wstring id = widen(id_text(r.id));
    const std::wstring dev = widen(attached ? "device " + std::to_string(r.dev) : "unplugged");
    const std::wstring path = widen(r.path);
    RECT t = rc;
    t.left = rc.left + S(22);
    DrawTextW(dc, id.c_str(), -1, &t, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    t.left = rc.left + S(122);
    DrawTextW(dc, dev.c_str(), -1, &t, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    t.left = rc.left + S(202);
    DrawTextW(dc, path.c_str(), -1, &t, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_PATH_ELLIPSIS);
  }
  if (d->itemState & ODS_FOCUS) DrawFocusRect(dc, &rc);
}

// --- connecting -----------------------------------------------------------------

void on_record(Record& r);

void disconnect() {
  if (g.session) {
    g.session->stop();
    // What it had told and the window had not shown yet.
    for (Record& r : g.session->take()) g.backlog.push_back(std::move(r));
    delete g.session;
    g.session = nullptr;
  }
  while (!g.backlog.empty()) {
    on_record(g.backlog.front());
    g.backlog.pop_front();
  }
  flush_log();
  set_connected(false);
}

void connect(uint32_t id) {
  if (g.session && g.session->id() == id) return;
  disconnect();
  g.wanted = id;
  g.wanted_dev = DEVNO_NONE;
  g.stream = TAVRO_TOUCH_STREAM_INIT;
  set_title();
  select_wanted_row();
  set_status(id_text(id) + ": connecting");
  g.session = new Session(g.main, id, ++g.serial);
  if (!g.session->start()) {
    const DWORD code = GetLastError();
    delete g.session;
    g.session = nullptr;
    set_status(id_text(id) + ": cannot start the connection's threads: " + text_of(code));
  }
  repaint_picture();
}

void on_record(Record& r) {
  switch (r.kind) {
    case Record::kStatus: {
      if (r.code == 0) {
        g.wanted_dev = r.dev;
        set_status(module_name(g.wanted, r.dev) + ": connected");
        log_line(r.time, "----",
                 r.was_connected ? "back, as " + module_name(g.wanted, r.dev)
                                 : "connected to " + module_name(g.wanted, r.dev));
        set_connected(true);
        return;
      }
      std::string then;
      const std::string words = state_words(r.code, r.was_connected, &then);
      set_status(id_text(g.wanted) + ": " + words + ": " + text_of(r.code) + (then.empty() ? "" : "; " + then));
      log_line(r.time, "----", id_text(g.wanted) + ": " + words + ": " + text_of(r.code));
      // A report cut short by an unplug is not finished by bytes after it.
      g.stream = TAVRO_TOUCH_STREAM_INIT;
      g.wanted_dev = DEVNO_NONE;
      g.pen_down = false;
      set_connected(false);
      return;
    }
    case Record::kRead: {
      std::vector<TAVRO_TOUCH> events;
      const uint32_t n = static_cast<uint32_t>(r.bytes.size());
      for (uint32_t used = 0; used < n;) {
        TAVRO_TOUCH batch[64];
        uint32_t consumed = 0;
        const uint32_t k = TAVRODecodeTouches(&g.stream, r.bytes.data() + used, n - used, batch, 64, &consumed);
        events.insert(events.end(), batch, batch + k);
        if (consumed == 0) break;
        used += consumed;
      }
      // The log shows the points as the canvas draws them.
      std::vector<TAVRO_TOUCH> shown;
      for (const TAVRO_TOUCH& e : events) {
        const TouchEffect effect = add_touch(e);
        const bool repeat =
            !shown.empty() && shown.back().touched && e.touched && shown.back().x == e.x && shown.back().y == e.y;
        if (effect == kMoved && !shown.empty() && shown.back().touched)
          shown.back() = e;
        else if (!repeat)
          shown.push_back(e);
      }
      log_line(r.time, "recv", tavro_tools::hex(r.bytes.data(), r.bytes.size()) + events_text(shown));
      if (!events.empty()) {
        show_coords();
        g.canvas_dirty = true;
      }
      return;
    }
    case Record::kWrite: {
      const std::string name = module_name(g.wanted, g.wanted_dev);
      const std::string bytes = tavro_tools::hex(r.bytes.data(), r.bytes.size());
      if (r.code == 0) {
        log_line(r.time, "sent", bytes);
        set_message("sent " + count_of(r.done, "byte") + " to " + name + ": " + bytes, false);
        // A write that went through after a time-out: connected again.
        if (g.connected) set_status(name + ": connected");
        return;
      }
      const bool timed_out = TAVROErrorKind(r.code) == TAVRO_ERROR_TIMED_OUT;
      const std::string in = timed_out ? " in " + std::to_string(kWriteMs) + " ms" : "";
      const std::string failed = "write failed, " + std::to_string(r.done) + " of " + count_of(r.bytes.size(), "byte") +
                                 " sent" + in + ": " + text_of(r.code);
      log_line(r.time, "fail", bytes + "  | " + failed);
      set_message(name + ": " + failed, true);
      if (timed_out) set_status(name + ": timed out: " + text_of(r.code));
      return;
    }
  }
}

// Shows a batch of the records taken; what is left waits for a timer, whose
// message comes after the keyboard's and the mouse's, so that a flood of
// reads never holds up the window.
void drain() {
  for (size_t i = 0; i < kDrainBatch && !g.backlog.empty(); ++i) {
    on_record(g.backlog.front());
    g.backlog.pop_front();
  }
  flush_log();
  if (g.canvas_dirty) flush_picture();
  g.canvas_dirty = false;
  if (!g.backlog.empty()) SetTimer(g.main, kDrainTimer, 0, nullptr);
}

// --- sending --------------------------------------------------------------------

// The send field's words as tavro-cli send takes its arguments; on a mistake
// *why says what is wrong in the same words.
bool read_send_field(std::vector<uint8_t>* bytes, std::string* why) {
  const std::string text = narrow(window_text(item(kSendBytes)));
  std::vector<std::string> words;
  std::string w;
  for (char c : text + " ") {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!w.empty()) words.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  if (words.empty()) {
    *why = "no bytes to send: type hex bytes, as in 81 05 02";
    return false;
  }
  for (const std::string& word : words)
    if (!tavro_tools::parse_hex(word.c_str(), bytes)) {
      // A long word is named by its start.
      *why = tavro_tools::not_hex(word.size() > 40 ? (word.substr(0, 32) + "...").c_str() : word.c_str());
      return false;
    }
  return true;
}

void do_send() {
  std::vector<uint8_t> bytes;
  std::string why;
  if (!read_send_field(&bytes, &why)) {
    set_message(why, true);
    return;
  }
  if (!g.session) {
    set_message("no module chosen: pick one in the list first", true);
    return;
  }
  set_message("sending " + count_of(bytes.size(), "byte") + "...", false);
  g.session->send(std::move(bytes));
}

// --- colour ---------------------------------------------------------------------

void update_colour() {
  const int ids[3] = {kRed, kGreen, kBlue};
  const char* names[3] = {"red", "green", "blue"};
  uint32_t c[3] = {0, 0, 0};
  std::string why;
  for (int i = 0; i < 3; ++i) {
    const std::string text = narrow(window_text(item(ids[i])));
    if (!tavro_tools::parse_u32(text.c_str(), &c[i], 255) && why.empty())
      why = std::string(names[i]) + ": " + tavro_tools::not_component(text.c_str()) + ", as in 255 128 0";
  }
  g.colour_ok = why.empty();
  if (g.colour_ok) {
    g.colour = TAVROColorFromRGB(static_cast<uint8_t>(c[0]), static_cast<uint8_t>(c[1]), static_cast<uint8_t>(c[2]));
    char s[64];
    snprintf(s, sizeof s, "RGB565 0x%04X, bytes %02X %02X", static_cast<unsigned>(g.colour),
             GetByteFromDword(g.colour, 1), GetByteFromDword(g.colour, 0));
    SetWindowTextW(item(kColourValue), widen(s).c_str());
    if (g.message_is_mistake && window_text(item(kMessage)).find(L"from 0 to 255") != std::wstring::npos)
      set_message("", false);
  } else {
    SetWindowTextW(item(kColourValue), L"RGB565 -");
    set_message(why, true);
  }
  EnableWindow(item(kPutColour), g.colour_ok);
  InvalidateRect(item(kSwatch), nullptr, TRUE);
}

// The colour as the module shows it: 5, 6 and 5 bits widened to 8.
COLORREF swatch_colour() {
  const uint32_t r5 = (g.colour >> 11) & 31, g6 = (g.colour >> 5) & 63, b5 = g.colour & 31;
  return RGB((r5 << 3) | (r5 >> 2), (g6 << 2) | (g6 >> 4), (b5 << 3) | (b5 >> 2));
}

void put_colour() {
  if (!g.colour_ok) return;
  HWND edit = item(kSendBytes);
  std::wstring text = window_text(edit);
  char b[8];
  snprintf(b, sizeof b, "%02X %02X", GetByteFromDword(g.colour, 1), GetByteFromDword(g.colour, 0));
  if (!text.empty() && text.back() != L' ') text += L' ';
  text += widen(b);
  SetWindowTextW(edit, text.c_str());
  SendMessageW(edit, EM_SETSEL, text.size(), text.size());
  SetFocus(edit);
}

// --- building and laying out the window -----------------------------------------

struct Control {
  int id;
  const wchar_t* cls;
  const wchar_t* text;
  DWORD style;
  DWORD ex;
};

// In tab order.
const Control kControls[] = {
    {kModulesLabel, L"STATIC", L"&Modules (choose one to connect):", SS_LEFT, 0},
    {kModules, L"LISTBOX", L"",
     WS_TABSTOP | WS_VSCROLL | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | LBS_OWNERDRAWFIXED | LBS_HASSTRINGS |
         LBS_USETABSTOPS,
     WS_EX_CLIENTEDGE},
    {kCanvas, L"TavroViewCanvas", L"", 0, WS_EX_CLIENTEDGE},
    {kCoords, L"STATIC", L"no touch yet", SS_LEFT | SS_NOPREFIX | SS_CENTERIMAGE, 0},
    {kClear, L"BUTTON", L"C&lear", WS_TABSTOP | BS_PUSHBUTTON, 0},
    {kLogLabel, L"STATIC", L"&Traffic:", SS_LEFT, 0},
    {kLog, L"LISTBOX", L"",
     WS_TABSTOP | WS_VSCROLL | WS_HSCROLL | LBS_NOINTEGRALHEIGHT | LBS_EXTENDEDSEL | LBS_HASSTRINGS, WS_EX_CLIENTEDGE},
    {kCopy, L"BUTTON", L"&Copy log", WS_TABSTOP | BS_PUSHBUTTON, 0},
    {kSendLabel, L"STATIC", L"&Bytes:", SS_LEFT | SS_CENTERIMAGE, 0},
    {kSendBytes, L"EDIT", L"", WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE},
    {kSend, L"BUTTON", L"&Send", WS_TABSTOP | BS_PUSHBUTTON, 0},
    {kMessage, L"STATIC", L"", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, 0},
    {kColourLabel, L"STATIC", L"C&olour R G B:", SS_LEFT | SS_CENTERIMAGE, 0},
    {kRed, L"EDIT", L"255", WS_TABSTOP | ES_NUMBER, WS_EX_CLIENTEDGE},
    {kGreen, L"EDIT", L"128", WS_TABSTOP | ES_NUMBER, WS_EX_CLIENTEDGE},
    {kBlue, L"EDIT", L"0", WS_TABSTOP | ES_NUMBER, WS_EX_CLIENTEDGE},
    {kSwatch, L"STATIC", L"", SS_OWNERDRAW, WS_EX_CLIENTEDGE},
    {kColourValue, L"STATIC", L"", SS_LEFT | SS_NOPREFIX | SS_CENTERIMAGE, 0},
    {kPutColour, L"BUTTON", L"&Put bytes", WS_TABSTOP | BS_PUSHBUTTON, 0},
    {kStatus, L"STATIC", L"no module chosen: pick one in the list", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS | SS_SUNKEN,
     0},
};

// The up-down controls beside the colour edits (ids of their own).
const int kUpDownBase = 160;

void make_fonts() {
  NONCLIENTMETRICSW m{};
  m.cbSize = sizeof m;
  LOGFONTW lf{};
  if (g.dpi_api.metrics_for_dpi && g.dpi_api.metrics_for_dpi(SPI_GETNONCLIENTMETRICS, sizeof m, &m, 0, g.dpi)) {
    lf = m.lfMessageFont;
  } else if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof m, &m, 0)) {
    lf = m.lfMessageFont;
    HDC dc = GetDC(nullptr);
    lf.lfHeight = MulDiv(lf.lfHeight, static_cast<int>(g.dpi), GetDeviceCaps(dc, LOGPIXELSY));
    ReleaseDC(nullptr, dc);
  } else {
    lf.lfHeight = -S(12);
    wcscpy(lf.lfFaceName, L"MS Shell Dlg 2");
  }
  if (g.font) DeleteObject(g.font);
  if (g.mono) DeleteObject(g.mono);
  g.font = CreateFontIndirectW(&lf);
  LOGFONTW mono = lf;
  mono.lfPitchAndFamily = FIXED_PITCH | FF_MODERN;
  wcscpy(mono.lfFaceName, L"Consolas");
  g.mono = CreateFontIndirectW(&mono);
}

int font_height(HFONT f) {
  HDC dc = GetDC(g.main);
  HGDIOBJ old = SelectObject(dc, f);
  TEXTMETRICW tm;
  GetTextMetricsW(dc, &tm);
  SelectObject(dc, old);
  ReleaseDC(g.main, dc);
  return tm.tmHeight;
}

void apply_fonts() {
  make_fonts();
  for (const Control& c : kControls)
    SendMessageW(item(c.id), WM_SETFONT, reinterpret_cast<WPARAM>(c.id == kLog ? g.mono : g.font), FALSE);
  SendMessageW(item(kModules), LB_SETITEMHEIGHT, 0, font_height(g.font) + S(6));
  SendMessageW(item(kLog), LB_SETITEMHEIGHT, 0, font_height(g.mono) + S(1));
  {
    HDC dc = GetDC(g.main);
    HGDIOBJ old = SelectObject(dc, g.mono);
    TEXTMETRICW tm;
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(g.main, dc);
    g.mono_width = tm.tmAveCharWidth > 0 ? tm.tmAveCharWidth : 8;
  }
  SendMessageW(item(kLog), LB_SETHORIZONTALEXTENT, 0, 0);
  // Tab stops of the module rows' text (their copies, LB_GETTEXT).
  int stops[2] = {60, 100};
  SendMessageW(item(kModules), LB_SETTABSTOPS, 2, reinterpret_cast<LPARAM>(stops));
}

void layout() {
  RECT rc;
  GetClientRect(g.main, &rc);
  const int w = rc.right, h = rc.bottom;
  const int pad = S(8), line = S(20), row = S(26), button = S(88);
  HDWP dwp = BeginDeferWindowPos(32);
  auto place = [&](int id, int x, int y, int cx, int cy) {
    if (cx < 0) cx = 0;
    if (cy < 0) cy = 0;
    dwp = DeferWindowPos(dwp, item(id), nullptr, x, y, cx, cy, SWP_NOZORDER | SWP_NOACTIVATE);
  };
  int y = pad;
  place(kModulesLabel, pad, y, w - 2 * pad, line);
  y += line;
  const int list_h = S(116);
  place(kModules, pad, y, w - 2 * pad, list_h);
  y += list_h + pad;

  // From the bottom up: status, colour, message, send.
  int b = h - pad;
  place(kStatus, pad, b - line, w - 2 * pad, line);
  b -= line + S(6);
  const int colour_y = b - row;
  int x = pad;
  place(kColourLabel, x, colour_y, S(92), row);
  x += S(92);
  for (int i = 0; i < 3; ++i) {
    const int id = kRed + i;
    place(id, x, colour_y, S(56), row);
    // The up-down control sits at the right end of its edit.
    dwp = DeferWindowPos(dwp, GetDlgItem(g.main, kUpDownBase + i), nullptr, x + S(56) - S(18), colour_y + S(2), S(16),
                         row - S(4), SWP_NOZORDER | SWP_NOACTIVATE);
    x += S(60);
  }
  place(kSwatch, x + S(4), colour_y, S(40), row);
  x += S(52);
  place(kPutColour, w - pad - button, colour_y, button, row);
  place(kColourValue, x, colour_y, w - pad - button - S(8) - x, row);
  b = colour_y - S(6);
  place(kMessage, pad, b - line, w - 2 * pad, line);
  b -= line + S(2);
  const int send_y = b - row;
  place(kSendLabel, pad, send_y, S(48), row);
  place(kSendBytes, pad + S(48), send_y, w - 3 * pad - S(48) - button, row);
  place(kSend, w - pad - button, send_y, button, row);
  const int middle_bottom = send_y - pad;

  // The middle: the canvas on the left, as square as it can be; the log on
  // the right.
  const int middle_h = middle_bottom - y;
  int canvas_w = middle_h - row - S(4);
  const int max_canvas = (w - 3 * pad) * 3 / 5;
  if (canvas_w > max_canvas) canvas_w = max_canvas;
  if (canvas_w < S(160)) canvas_w = S(160);
  place(kCanvas, pad, y, canvas_w, middle_h - row - S(4));
  place(kCoords, pad, middle_bottom - row, canvas_w - button - S(8), row);
  place(kClear, pad + canvas_w - button, middle_bottom - row, button, row);
  const int log_x = pad + canvas_w + pad;
  place(kLogLabel, log_x, y, w - pad - log_x, line);
  place(kLog, log_x, y + line, w - pad - log_x, middle_h - line - row - S(4));
  place(kCopy, w - pad - button, middle_bottom - row, button, row);
  EndDeferWindowPos(dwp);
}

bool create_controls() {
  for (const Control& c : kControls) {
    HWND w = CreateWindowExW(c.ex, c.cls, c.text, WS_CHILD | WS_VISIBLE | c.style, 0, 0, 10, 10, g.main,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(c.id)), g.instance, nullptr);
    if (!w) return false;
    if (c.id == kRed || c.id == kGreen || c.id == kBlue) {
      SendMessageW(w, EM_LIMITTEXT, 3, 0);
      HWND ud = CreateWindowExW(
          0, UPDOWN_CLASSW, L"", WS_CHILD | WS_VISIBLE | UDS_SETBUDDYINT | UDS_ARROWKEYS | UDS_NOTHOUSANDS, 0, 0, 10,
          10, g.main, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kUpDownBase + (c.id - kRed))), g.instance, nullptr);
      if (!ud) return false;
      SendMessageW(ud, UDM_SETBUDDY, reinterpret_cast<WPARAM>(w), 0);
      SendMessageW(ud, UDM_SETRANGE32, 0, 255);
      SendMessageW(ud, UDM_SETPOS32, 0, _wtoi(c.text));
    }
  }
  SendMessageW(item(kSendBytes), EM_LIMITTEXT, kMaxSendChars, 0);
  return true;
}

void show_about() {
  const uint32_t v = TAVROGetVersion();
  char text[256];
  snprintf(text, sizeof text,
           "tavro-view %s\n\nA window onto the modules: their list, the touches on the panel drawn as they come, "
           "and the bytes sent and received.\n\ntavro_dll.dll %u.%u.%u",
           TAVRO_VIEW_VERSION, static_cast<unsigned>(v / 10000), static_cast<unsigned>(v / 100 % 100),
           static_cast<unsigned>(v % 100));
  MessageBoxW(g.main, widen(text).c_str(), L"About tavro-view", MB_OK | MB_ICONINFORMATION);
}

void on_command(int id, int code, HWND from) {
  switch (id) {
    case kModules:
      if (code == LBN_SELCHANGE) {
        const LRESULT sel = SendMessageW(from, LB_GETCURSEL, 0, 0);
        if (sel >= 0 && static_cast<size_t>(sel) < g.rows.size()) connect(g.rows[static_cast<size_t>(sel)].id);
      }
      return;
    case kClear:
      clear_canvas();
      return;
    case kCopy:
      copy_log();
      return;
    case kSend:
      do_send();
      return;
    case kPutColour:
      put_colour();
      return;
    case kRed:
    case kGreen:
    case kBlue:
      if (code == EN_CHANGE) update_colour();
      return;
    case kCmdRefresh:
      g.watcher.poke();
      if (g.session) g.session->poke();
      return;
    case IDOK: {
      // Enter: sends from the field or its button, connects from the list.
      HWND focus = GetFocus();
      if (focus == item(kSendBytes) || focus == item(kSend))
        do_send();
      else if (focus == item(kPutColour))
        put_colour();
      else if (focus == item(kClear))
        clear_canvas();
      else if (focus == item(kCopy))
        copy_log();
      return;
    }
  }
}

LRESULT CALLBACK main_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CREATE: {
      g.main = w;
      g.dpi = g.dpi_api.of(w);
      if (!create_controls()) return -1;
      apply_fonts();
      HMENU sys = GetSystemMenu(w, FALSE);
      AppendMenuW(sys, MF_SEPARATOR, 0, nullptr);
      AppendMenuW(sys, MF_STRING, kAboutCommand, L"&About tavro-view...");
      // Windows announces modules of the class to the window.
      DEV_BROADCAST_DEVICEINTERFACE_W filter{};
      filter.dbcc_size = sizeof filter;
      filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
      filter.dbcc_classguid = TAVRO_INTERFACE_CLASS;
      g.notify = RegisterDeviceNotificationW(w, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
      return 0;
    }
    case WM_SIZE:
      layout();
      return 0;
    case WM_GETMINMAXINFO: {
      auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
      mm->ptMinTrackSize.x = S(660);
      mm->ptMinTrackSize.y = S(560);
      return 0;
    }
    case WM_DPICHANGED: {
      g.dpi = HIWORD(wp);
      apply_fonts();
      const RECT* r = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(w, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top, SWP_NOZORDER | SWP_NOACTIVATE);
      layout();
      repaint_picture();
      return 0;
    }
    case WM_DEVICECHANGE:
      if (wp == DBT_DEVICEARRIVAL || wp == DBT_DEVICEREMOVECOMPLETE || wp == DBT_DEVNODES_CHANGED) {
        g.watcher.poke();
        if (g.session) g.session->poke();
      }
      return TRUE;
    case WM_APP_LIST: {
      auto* rows = reinterpret_cast<std::vector<ModuleRow>*>(lp);
      show_list(std::move(*rows));
      delete rows;
      return 0;
    }
    case WM_APP_SESSION:
      if (g.session && g.session->serial() == wp) {
        std::deque<Record> records = g.session->take();
        for (Record& r : records) g.backlog.push_back(std::move(r));
        drain();
      }
      return 0;
    case WM_TIMER:
      if (wp == kDrainTimer) {
        KillTimer(w, kDrainTimer);
        drain();
      }
      return 0;
    case WM_COMMAND:
      on_command(LOWORD(wp), HIWORD(wp), reinterpret_cast<HWND>(lp));
      return 0;
    case WM_NEXTDLGCTL: {
      // The keyboard's way between controls, as a dialog box has it: the
      // message loop's IsDialogMessage sends this for a label's mnemonic
      // (Alt+B: the field after "&Bytes:"), and only a dialog box's own
      // procedure would answer it.
      HWND to = LOWORD(lp) ? reinterpret_cast<HWND>(wp) : GetNextDlgTabItem(w, GetFocus(), wp != 0);
      if (to) {
        SetFocus(to);
        if (SendMessageW(to, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) SendMessageW(to, EM_SETSEL, 0, -1);
      }
      return 0;
    }
    case WM_MEASUREITEM: {
      auto* m = reinterpret_cast<MEASUREITEMSTRUCT*>(lp);
      m->itemHeight = static_cast<UINT>(S(22));
      return TRUE;
    }
    case WM_DRAWITEM: {
      auto* d = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
      if (d->CtlID == static_cast<UINT>(kModules)) {
        draw_row(d);
      } else if (d->CtlID == static_cast<UINT>(kSwatch)) {
        HBRUSH b = CreateSolidBrush(g.colour_ok ? swatch_colour() : GetSysColor(COLOR_BTNFACE));
        FillRect(d->hDC, &d->rcItem, b);
        DeleteObject(b);
      }
      return TRUE;
    }
    case WM_CTLCOLORSTATIC:
      if (reinterpret_cast<HWND>(lp) == item(kMessage) && g.message_is_mistake) {
        HDC dc = reinterpret_cast<HDC>(wp);
        SetTextColor(dc, RGB(190, 0, 0));
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
      }
      break;
    case WM_SYSCOMMAND:
      if ((wp & 0xFFF0) == kAboutCommand) {
        show_about();
        return 0;
      }
      break;
    case WM_CLOSE:
      DestroyWindow(w);
      return 0;
    case WM_DESTROY:
      if (g.notify) UnregisterDeviceNotification(g.notify);
      g.notify = nullptr;
      disconnect();
      g.watcher.stop();
      // Lists the watcher posted that the window has not taken.
      for (MSG m; PeekMessageW(&m, w, WM_APP_LIST, WM_APP_LIST, PM_REMOVE);)
        delete reinterpret_cast<std::vector<ModuleRow>*>(m.lParam);
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

// --- the command line -----------------------------------------------------------

// --module id:1A2B3C4D (or --module=id:1A2B3C4D). On a mistake *why says
// what is wrong.
bool read_command_line(int argc, char** argv, uint32_t* id, std::string* why) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::string value;
    if (a == "--module") {
      if (i + 1 >= argc) {
        *why = "--module needs a module's id, as in --module id:1A2B3C4D";
        return false;
      }
      value = argv[++i];
    } else if (a.compare(0, 9, "--module=") == 0) {
      value = a.substr(9);
    } else {
      *why = "unknown argument '" + a + "' (tavro-view takes --module id:1A2B3C4D)";
      return false;
    }
    const tavro_tools::IdForm form = tavro_tools::parse_id(value.c_str(), id);
    if (form != tavro_tools::kIdOk) {
      *why = "--module: " + tavro_tools::not_id(value.c_str(), form);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  g.instance = GetModuleHandleW(nullptr);
  g.dpi_api.load();
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_STANDARD_CLASSES | ICC_UPDOWN_CLASS};
  InitCommonControlsEx(&icc);

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = canvas_proc;
  wc.hInstance = g.instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_CROSS);
  wc.lpszClassName = L"TavroViewCanvas";
  if (!RegisterClassExW(&wc)) return 1;
  wc.lpfnWndProc = main_proc;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
  wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  wc.lpszClassName = TAVRO_VIEW_CLASS;
  if (!RegisterClassExW(&wc)) return 1;

  HWND w = CreateWindowExW(WS_EX_CONTROLPARENT, TAVRO_VIEW_CLASS, L"tavro-view", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                           CW_USEDEFAULT, CW_USEDEFAULT, 10, 10, nullptr, nullptr, g.instance, nullptr);
  if (!w) return 1;
  // 960 x 720 at the window's DPI.
  RECT r{0, 0, S(960), S(720)};
  if (g.dpi_api.adjust_for_dpi)
    g.dpi_api.adjust_for_dpi(&r, WS_OVERLAPPEDWINDOW, FALSE, WS_EX_CONTROLPARENT, g.dpi);
  else
    AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, FALSE, WS_EX_CONTROLPARENT);
  SetWindowPos(w, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  layout();
  update_colour();
  show_coords();

  uint32_t id = ID_NONE;
  std::string why;
  if (!read_command_line(argc, argv, &id, &why)) set_message("command line: " + why, true);

  ACCEL keys[] = {
      {FCONTROL | FVIRTKEY, VK_RETURN, static_cast<WORD>(kSend)},
      {FCONTROL | FVIRTKEY, 'L', static_cast<WORD>(kClear)},
      {FCONTROL | FSHIFT | FVIRTKEY, 'C', static_cast<WORD>(kCopy)},
      {FVIRTKEY, VK_F5, kCmdRefresh},
  };
  g.accel = CreateAcceleratorTableW(keys, sizeof keys / sizeof keys[0]);

  ShowWindow(w, SW_SHOWDEFAULT);
  UpdateWindow(w);
  if (!g.watcher.start(w)) set_status("cannot start the thread that lists the modules: " + text_of(GetLastError()));
  if (id != ID_NONE) connect(id);
  SetFocus(item(id != ID_NONE ? kSendBytes : kModules));

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (g.accel && TranslateAcceleratorW(w, g.accel, &msg)) continue;
    if (IsDialogMessageW(w, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (g.accel) DestroyAcceleratorTable(g.accel);
  if (g.font) DeleteObject(g.font);
  if (g.mono) DeleteObject(g.mono);
  return static_cast<int>(msg.wParam);
}
