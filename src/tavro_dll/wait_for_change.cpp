// TAVROWaitForChange: sleeps until the attached modules differ from the
// caller's list, woken by the platform's word that an interface of the
// modules' class came or went, and looking again at least once a second in
// any case, for a platform or driver that says nothing.
//
// Three ways to hear, the first the platform has:
//   - cfgmgr32's CM_Register_Notification: the system's callback, on a
//     thread of the system's, does nothing but set the wait's event;
//   - a message-only window on the calling thread, registered with
//     RegisterDeviceNotificationW; the wait pumps that window's messages
//     only (and the messages sent to the thread, which Windows delivers to
//     any wait that takes messages);
//   - nothing: the look once a second alone.
// No thread of the library's own and no callback into the application.
//
// Every wait registers before it compares the caller's list with the
// platform's, so a change that comes after the caller took its list is seen
// either by that comparison or by the registration: none is lost between
// two calls.
//
// A notification names the interface that came or went. Where that settles
// the question without the platform -- a module of the registry arriving
// that the caller's list lacks, or one of the caller's leaving -- the wait
// returns at once instead of enumerating the modules (tens of milliseconds
// at 64 modules, hundreds at 512 under Wine); the removal of a module the
// list does not hold wakes nothing. Anything else it heard (an unknown
// path, a module of the list arriving, more than it kept) is settled by a
// comparison, as the look once a second is.
//
// What it needs of cfgmgr32 and user32 is looked up at the first wait that
// can use it: the import table stays kernel32, setupapi and the C runtime,
// and a program that never waits loads nothing more. What is loaded stays
// loaded for the life of the process, like the system DLLs it is; nothing
// is freed in DllMain, where the loader forbids it.
#include <string.h>

#include "tables.h"
#include "wait_for_change.h"

namespace {

constexpr DWORD kLookMs = 1000;

// ---- cfgmgr32, as the wait calls it ----------------------------------------
// Declared here: the SDK declares them only for newer targets, and they are
// found at run time anyway.
struct NotifyFilter {
  DWORD cbSize;
  DWORD Flags;
  DWORD FilterType;  // 0: the interfaces of a class
  DWORD Reserved;
  union {
    GUID ClassGuid;
    HANDLE hTarget;
    uint16_t InstanceId[200];
  } u;
};
static_assert(sizeof(NotifyFilter) == 416, "the size cfgmgr32 checks");
constexpr DWORD kInterfaceArrival = 0, kInterfaceRemoval = 1;
// CM_NOTIFY_EVENT_DATA: FilterType, Reserved, the class GUID, then the
// interface's path (UTF-16, with its NUL).
constexpr DWORD kEventPathOffset = 24;
typedef DWORD(CALLBACK* NotifyCallback)(HANDLE notification, PVOID context, DWORD action, const void* data,
                                        DWORD size);
typedef DWORD(WINAPI* RegisterNotificationFn)(NotifyFilter* filter, PVOID context, NotifyCallback callback,
                                              HANDLE* notification);
typedef DWORD(WINAPI* UnregisterNotificationFn)(HANDLE notification);

// ---- user32, as the wait calls it ------------------------------------------
typedef intptr_t LResult;
typedef uintptr_t WParam;
typedef intptr_t LParam;
typedef LResult(CALLBACK* WindowProc)(HWND, uint32_t, WParam, LParam);
struct Message {
  HWND hwnd;
  uint32_t message;
  WParam wParam;
  LParam lParam;
  DWORD time;
  int32_t x, y;
  DWORD priv;  // newer SDKs' lPrivate; room to spare for older ones
};
struct DeviceBroadcastHeader {  // DEV_BROADCAST_HDR
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
};
constexpr DWORD kBroadcastPathOffset = 28;  // dbcc_name of DEV_BROADCAST_DEVICEINTERFACE_W
struct InterfaceFilter {  // DEV_BROADCAST_DEVICEINTERFACE_W with an empty name
  DWORD dbcc_size;
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  uint16_t dbcc_name[1];
};
constexpr DWORD kDevTypeInterface = 5;          // DBT_DEVTYP_DEVICEINTERFACE
constexpr DWORD kNotifyWindowHandle = 0;        // DEVICE_NOTIFY_WINDOW_HANDLE
constexpr uint32_t kDeviceChange = 0x0219;      // WM_DEVICECHANGE
constexpr WParam kArrival = 0x8000, kRemoveComplete = 0x8004;
constexpr uint32_t kQuit = 0x0012;              // WM_QUIT
constexpr DWORD kSendMessage = 0x0040;          // QS_SENDMESSAGE
constexpr uint32_t kRemove = 0x0001;            // PM_REMOVE
constexpr int kWndProcIndex = -4, kUserDataIndex = -21;
HWND const kMessageParent = reinterpret_cast<HWND>(static_cast<intptr_t>(-3));  // HWND_MESSAGE

typedef HWND(WINAPI* CreateWindowExWFn)(DWORD, const wchar_t*, const wchar_t*, DWORD, int, int, int, int, HWND,
                                        HANDLE, HINSTANCE, PVOID);
typedef BOOL(WINAPI* DestroyWindowFn)(HWND);
typedef LONG_PTR(WINAPI* SetWindowLongPtrWFn)(HWND, int, LONG_PTR);
typedef LONG_PTR(WINAPI* GetWindowLongPtrWFn)(HWND, int);
typedef LResult(WINAPI* CallWindowProcWFn)(WindowProc, HWND, uint32_t, WParam, LParam);
typedef HANDLE(WINAPI* RegisterDeviceNotificationWFn)(HANDLE, PVOID, DWORD);
typedef BOOL(WINAPI* UnregisterDeviceNotificationFn)(HANDLE);
typedef DWORD(WINAPI* MsgWaitForMultipleObjectsExFn)(DWORD, const HANDLE*, DWORD, DWORD, DWORD);
typedef BOOL(WINAPI* PeekMessageWFn)(Message*, HWND, uint32_t, uint32_t, uint32_t);
typedef LResult(WINAPI* DispatchMessageWFn)(const Message*);
typedef void(WINAPI* PostQuitMessageFn)(int);

struct Api {
  RegisterNotificationFn register_notification;
  UnregisterNotificationFn unregister_notification;
  CreateWindowExWFn create_window;
  DestroyWindowFn destroy_window;
  SetWindowLongPtrWFn set_window_long;
  GetWindowLongPtrWFn get_window_long;
  CallWindowProcWFn call_window_proc;
  RegisterDeviceNotificationWFn register_device_notification;
  UnregisterDeviceNotificationFn unregister_device_notification;
  MsgWaitForMultipleObjectsExFn msg_wait;
  PeekMessageWFn peek_message;
  DispatchMessageWFn dispatch_message;
  PostQuitMessageFn post_quit_message;
  bool has_cm() const { return register_notification && unregister_notification; }
  bool has_window() const {
    return create_window && destroy_window && set_window_long && get_window_long && call_window_proc &&
           register_device_notification && unregister_device_notification && msg_wait && peek_message &&
           dispatch_message && post_quit_message;
  }
};

SRWLOCK ApiLock = SRWLOCK_INIT;
// Guards every listener's record of what it heard: one lock for all, held
// for a copy, so that a wait needs no lock of its own.
SRWLOCK HeardLock = SRWLOCK_INIT;
bool ApiLoaded = false;
Api Loaded;

template <class F>
F find(HMODULE module, const char* name) {
  // Through void (*)(void), the one cast between function types that is
  // not warned of.
  return module ? reinterpret_cast<F>(reinterpret_cast<void (*)(void)>(GetProcAddress(module, name))) : nullptr;
}

HMODULE load_system(const char* name) { return LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); }

// What the platform has, looked up once per load of the library. user32 is
// looked up only where cfgmgr32 cannot serve.
Api api() {
  AcquireSRWLockExclusive(&ApiLock);
  if (!ApiLoaded) {
    Api a;
    memset(&a, 0, sizeof a);
    const HMODULE cfg = load_system("cfgmgr32.dll");
    a.register_notification = find<RegisterNotificationFn>(cfg, "CM_Register_Notification");
    a.unregister_notification = find<UnregisterNotificationFn>(cfg, "CM_Unregister_Notification");
    if (!a.has_cm()) {
      const HMODULE user = load_system("user32.dll");
      a.create_window = find<CreateWindowExWFn>(user, "CreateWindowExW");
      a.destroy_window = find<DestroyWindowFn>(user, "DestroyWindow");
#if defined(_WIN64) || !defined(_WIN32)
      a.set_window_long = find<SetWindowLongPtrWFn>(user, "SetWindowLongPtrW");
      a.get_window_long = find<GetWindowLongPtrWFn>(user, "GetWindowLongPtrW");
#else
      // 32-bit user32 has the pointer-sized forms under their old names.
      a.set_window_long = find<SetWindowLongPtrWFn>(user, "SetWindowLongW");
      a.get_window_long = find<GetWindowLongPtrWFn>(user, "GetWindowLongW");
#endif
      a.call_window_proc = find<CallWindowProcWFn>(user, "CallWindowProcW");
      a.register_device_notification = find<RegisterDeviceNotificationWFn>(user, "RegisterDeviceNotificationW");
      a.unregister_device_notification = find<UnregisterDeviceNotificationFn>(user, "UnregisterDeviceNotification");
      a.msg_wait = find<MsgWaitForMultipleObjectsExFn>(user, "MsgWaitForMultipleObjectsEx");
      a.peek_message = find<PeekMessageWFn>(user, "PeekMessageW");
      a.dispatch_message = find<DispatchMessageWFn>(user, "DispatchMessageW");
      a.post_quit_message = find<PostQuitMessageFn>(user, "PostQuitMessage");
    }
    Loaded = a;
    ApiLoaded = true;
  }
  const Api a = Loaded;
  ReleaseSRWLockExclusive(&ApiLock);
  return a;
}

// Whether the attached modules, in device-number order, differ from
// ids[0..count): one refresh, as TAVROGetDeviceList makes.
bool differs(const uint32_t* ids, uint32_t count) {
  TableLock lock;
  const uint32_t n = refresh();
  if (n != count) return true;
  for (uint32_t d = 0; d < n; ++d)
    if (RegistryTable[DevNoMap[d]].id != ids[d]) return true;
  return false;
}

bool holds(const uint32_t* ids, uint32_t count, uint32_t id) {
  for (uint32_t d = 0; d < count; ++d)
    if (ids[d] == id) return true;
  return false;
}

bool same_path_any_case(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    const char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a + 32) : *a;
    const char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b + 32) : *b;
    if (x != y) return false;
  }
  return *a == *b;
}

// What one notification tells about the caller's list.
enum class Verdict { kDiffers, kIrrelevant, kCompare };

// From the registry alone (the table lock held, no platform call): the
// path's row, compared without regard to case, since a notification need
// not spell a path as the enumeration does.
Verdict judge(bool arrival, const char* path, const uint32_t* ids, uint32_t count) {
  for (uint32_t r = 0; r < RegDevCount && r < MAX_DEVICES; ++r) {
    const RegistryRow& row = RegistryTable[r];
    if (!row.path || !same_path_any_case(row.path, path)) continue;
    const bool listed = holds(ids, count, row.id);
    if (arrival) return listed ? Verdict::kCompare : Verdict::kDiffers;
    return listed ? Verdict::kDiffers : Verdict::kIrrelevant;
  }
  return Verdict::kCompare;
}

// How one slice of a wait ended.
enum class Woke { kHeard, kLook, kCancelled, kFailed };

// What the notifications said since the last look at them: the paths that
// came and went, as many as fit, and whether some did not.
constexpr int kHeardCapacity = 16;
struct Heard {
  bool arrival;
  char path[sizeof(DetailRecord::path)];
};

// The wait's registration with the platform, made by start() and undone by
// the destructor, and its sleeps.
class Listener {
 public:
  explicit Listener(HANDLE cancel) : cancel_(cancel) {}
  ~Listener() {
    if (notification_) api_.unregister_notification(notification_);
    if (hwnd_) {
      if (device_notify_) api_.unregister_device_notification(device_notify_);
      api_.set_window_long(hwnd_, kWndProcIndex, reinterpret_cast<LONG_PTR>(previous_));
      api_.destroy_window(hwnd_);
    }
    // A WM_QUIT the pump took is the thread's: it is put back.
    if (quit_) api_.post_quit_message(quit_code_);
    if (event_) CloseHandle(event_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // What the notifications heard since the last call: Verdict::kDiffers as
  // soon as one shows the list differs, kIrrelevant when none concerns it,
  // kCompare when only the platform can tell.
  Verdict judge_heard(const uint32_t* ids, uint32_t count) {
    Heard heard[kHeardCapacity];
    int n;
    bool lost;
    AcquireSRWLockExclusive(&HeardLock);
    n = heard_count_;
    lost = heard_lost_;
    for (int k = 0; k < n; ++k) heard[k] = kept_[k];
    heard_count_ = 0;
    heard_lost_ = false;
    ReleaseSRWLockExclusive(&HeardLock);
    Verdict verdict = lost ? Verdict::kCompare : Verdict::kIrrelevant;
    TableLock lock;
    for (int k = 0; k < n; ++k) {
      const Verdict v = judge(heard[k].arrival, heard[k].path, ids, count);
      if (v == Verdict::kDiffers) return v;
      if (v == Verdict::kCompare) verdict = v;
    }
    return verdict;
  }

  // False with the reason in the last error when the wait cannot go on.
  // A platform that will not register the wait leaves it with its looks.
  bool start() {
    event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!event_) return false;
    api_ = api();
    if (api_.has_cm()) {
      NotifyFilter filter;
      memset(&filter, 0, sizeof filter);
      filter.cbSize = sizeof filter;
      filter.u.ClassGuid = ModuleClass;
      HANDLE h = nullptr;
      if (api_.register_notification(&filter, this, on_notification, &h) == 0 && h) notification_ = h;
    } else if (api_.has_window()) {
      start_window();
    }
    return true;
  }

  // Sleeps at most ms: until the platform tells of a change, the cancel
  // event is signalled or the time passes.
  Woke sleep(DWORD ms) {
    HANDLE handles[2];
    DWORD n = 0;
    if (cancel_) handles[n++] = cancel_;
    handles[n++] = event_;
    if (!hwnd_ || quit_) return outcome(WaitForMultipleObjects(n, handles, FALSE, ms), n);

    const ULONGLONG start = GetTickCount64();
    for (;;) {
      const ULONGLONG spent = GetTickCount64() - start;
      const DWORD left = spent >= ms ? 0 : static_cast<DWORD>(ms - spent);
      const DWORD w = api_.msg_wait(n, handles, left, kSendMessage, 0);
      if (w != WAIT_OBJECT_0 + n) return outcome(w, n);
      // Sent messages are delivered inside the peek, whatever its filter;
      // what is posted to the window is taken and handled, and nothing
      // of the thread's other windows is touched.
      Message msg;
      while (api_.peek_message(&msg, hwnd_, 0, 0, kRemove)) {
        if (msg.message == kQuit) {
          quit_ = true;
          quit_code_ = static_cast<int>(msg.wParam);
          break;
        }
        api_.dispatch_message(&msg);
      }
      if (heard_) {
        heard_ = false;
        return Woke::kHeard;
      }
      if (quit_) return Woke::kLook;
      if (left == 0) return Woke::kLook;
    }
  }

 private:
  void start_window() {
    HWND hwnd = api_.create_window(0, L"STATIC", L"", 0, 0, 0, 0, 0, kMessageParent, nullptr, nullptr, nullptr);
    if (!hwnd) return;
    // The window is the system's class, its procedure ours for the length of
    // the call: no class of the library's outlives an unload.
    api_.set_window_long(hwnd, kUserDataIndex, reinterpret_cast<LONG_PTR>(this));
    previous_ = reinterpret_cast<WindowProc>(api_.set_window_long(hwnd, kWndProcIndex,
                                                                  reinterpret_cast<LONG_PTR>(&window_proc)));
    if (!previous_) {
      api_.destroy_window(hwnd);
      return;
    }
    hwnd_ = hwnd;
    InterfaceFilter filter;
    memset(&filter, 0, sizeof filter);
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = kDevTypeInterface;
    filter.dbcc_classguid = ModuleClass;
    device_notify_ = api_.register_device_notification(hwnd, &filter, kNotifyWindowHandle);
  }

  // Keeps what a notification said: the path (UTF-16, of `units` code
  // units at most, ending at its NUL) and whether it came or went. A path
  // that is not ASCII, too long or missing is kept as unknown.
  void hear(bool arrival, const uint16_t* path, size_t units) {
    Heard h;
    h.arrival = arrival;
    bool known = path != nullptr;
    size_t n = 0;
    for (; known && n < units && path[n] != 0; ++n) {
      if (path[n] >= 0x80 || n + 1 >= sizeof h.path) known = false;
      else h.path[n] = static_cast<char>(path[n]);
    }
    if (known && n < units) h.path[n] = '\0';
    else known = false;
    AcquireSRWLockExclusive(&HeardLock);
    if (!known || heard_count_ == kHeardCapacity) heard_lost_ = true;
    else kept_[heard_count_++] = h;
    ReleaseSRWLockExclusive(&HeardLock);
  }

  // On a thread of the system's; the unregister waits for it to return.
  static DWORD CALLBACK on_notification(HANDLE, PVOID context, DWORD action, const void* data, DWORD size) {
    if (action != kInterfaceArrival && action != kInterfaceRemoval) return 0;
    auto* self = static_cast<Listener*>(context);
    const bool named = data && size > kEventPathOffset;
    self->hear(action == kInterfaceArrival,
               named ? reinterpret_cast<const uint16_t*>(static_cast<const uint8_t*>(data) + kEventPathOffset) : nullptr,
               named ? (size - kEventPathOffset) / 2 : 0);
    SetEvent(self->event_);
    return 0;
  }

  static LResult CALLBACK window_proc(HWND hwnd, uint32_t msg, WParam wp, LParam lp) {
    auto* self = reinterpret_cast<Listener*>(Loaded.get_window_long(hwnd, kUserDataIndex));
    if (msg == kDeviceChange && self) {
      if (wp == kArrival || wp == kRemoveComplete) {
        const auto* header = reinterpret_cast<const DeviceBroadcastHeader*>(lp);
        const bool named = header && header->dbch_devicetype == kDevTypeInterface &&
                           header->dbch_size > kBroadcastPathOffset;
        self->hear(wp == kArrival,
                   named ? reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(lp) + kBroadcastPathOffset)
                         : nullptr,
                   named ? (header->dbch_size - kBroadcastPathOffset) / 2 : 0);
        self->heard_ = true;
      }
      return 1;
    }
    return self && self->previous_ ? Loaded.call_window_proc(self->previous_, hwnd, msg, wp, lp) : 0;
  }

  Woke outcome(DWORD w, DWORD n) const {
    if (w == WAIT_TIMEOUT) return Woke::kLook;
    if (cancel_ && w == WAIT_OBJECT_0) return Woke::kCancelled;
    if (w == WAIT_OBJECT_0 + n - 1) return Woke::kHeard;
    return Woke::kFailed;
  }

  HANDLE cancel_;
  HANDLE event_ = nullptr;
  Api api_{};
  HANDLE notification_ = nullptr;
  HWND hwnd_ = nullptr;
  HANDLE device_notify_ = nullptr;
  WindowProc previous_ = nullptr;
  bool heard_ = false;
  Heard kept_[kHeardCapacity];
  int heard_count_ = 0;
  bool heard_lost_ = false;
  bool quit_ = false;
  int quit_code_ = 0;
};

// The wait itself: 0 once the modules differ from the list, else the
// reason it ended. The listener is gone when it returns, so its clean-up
// calls cannot overwrite the reason the caller reads.
DWORD wait_for_change(const uint32_t* ids, uint32_t count, HANDLE cancel, uint32_t timeoutMs) {
  const ULONGLONG start = GetTickCount64();
  Listener listener(cancel);
  if (!listener.start()) return GetLastError() ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
  // Registered first, then compared: see the top of this file. What was
  // heard meanwhile is judged at the first wake, against the same list.
  if (differs(ids, count)) return 0;
  ULONGLONG last_look = GetTickCount64();
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    const ULONGLONG since = now - last_look;
    DWORD slice = since >= kLookMs ? 0 : static_cast<DWORD>(kLookMs - since);
    if (timeoutMs != INFINITE) {
      const ULONGLONG spent = now - start;
      if (spent >= timeoutMs) return ERROR_TIMEOUT;
      if (timeoutMs - spent < slice) slice = static_cast<DWORD>(timeoutMs - spent);
    }
    const Woke woke = listener.sleep(slice);
    if (woke == Woke::kCancelled) return ERROR_OPERATION_ABORTED;
    if (woke == Woke::kFailed) return GetLastError() ? GetLastError() : ERROR_INVALID_HANDLE;
    if (woke == Woke::kHeard) {
      const Verdict v = listener.judge_heard(ids, count);
      if (v == Verdict::kDiffers) return 0;
      // Nothing of the caller's: asleep again until the look is due.
      if (v == Verdict::kIrrelevant && GetTickCount64() - last_look < kLookMs) continue;
    }
    if (differs(ids, count)) return 0;
    last_look = GetTickCount64();
  }
}

}  // namespace

extern "C" int TAVRO_CALL TAVROWaitForChange(const uint32_t* ids, uint32_t count, void* cancelEvent,
                                             uint32_t timeoutMs) {
  if ((!ids && count > 0) || count > MAX_DEVICES) return fail_with(ERROR_INVALID_PARAMETER, 0);
  const HANDLE cancel = cancelEvent;
  if (cancel) {
    const DWORD w = WaitForSingleObject(cancel, 0);
    if (w == WAIT_OBJECT_0) return fail_with(ERROR_OPERATION_ABORTED, 0);
    if (w != WAIT_TIMEOUT) return fail_with(ERROR_INVALID_HANDLE, 0);
  }
  // 0 only compares: nothing to register for.
  if (timeoutMs == 0) return differs(ids, count) ? 1 : fail_with(ERROR_TIMEOUT, 0);
  const DWORD error = wait_for_change(ids, count, cancel, timeoutMs);
  return error ? fail_with(error, 0) : 1;
}

void forget_wait_api() {
  AcquireSRWLockExclusive(&ApiLock);
  ApiLoaded = false;
  memset(&Loaded, 0, sizeof Loaded);
  ReleaseSRWLockExclusive(&ApiLock);
}
