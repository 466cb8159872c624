// Host-side check of the module simulator, with plain Win32 calls: what a
// library under test will see of registered, present, unplugged and
// replugged modules.
//
//   modsim_selftest [--modsim PATH] [--control NAME] [--many] [--stress MODULES]
//
// Starts PATH (default: modsim.exe next to this program), drives it through
// its control pipe and prints one line per check and a few measured
// figures. --many adds the large case: 512 registered, 130 attached, all
// 130 opened and written. --stress N streams 100000 bytes each way through N
// modules at once, the host reading with 5 ms time-outs. Exit status:
// number of failed checks.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <dbt.h>
#include <setupapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "modsim_client.h"
#include "tavro_dll.h"

namespace {

// One tally for every part's checks: the exit status.
int failed_checks = 0;

// The detail is printed on a pass as well as on a failure, so a log shows the values behind each
// result. The flush after the line keeps it visible when a later step hangs or the program dies. A
// failure does not stop the run: it only raises failed_checks, which main returns.
void check(bool good, const char* what, const std::string& detail = "") {
  printf("%s %s%s%s\n", good ? "PASS" : "FAIL", what, detail.empty() ? "" : ": ", detail.c_str());
  fflush(stdout);
  if (!good) ++failed_checks;
}

// For values that depend on the machine or the platform, such as times and error codes. They are
// printed but never raise failed_checks.
void figure(const char* what, const std::string& value) {
  printf("INFO %s: %s\n", what, value.c_str());
  fflush(stdout);
}

// Two lower-case digits per byte, with the leading zero kept, so 0x05 gives "05" and the result
// can be compared with a literal of fixed length. The literals must therefore be lower case.
std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// Paths are compared without regard to case. The count is returned instead of a yes or no, so a
// caller can also ask for exactly one entry and catch a path listed twice.
size_t count_of(const std::vector<std::string>& paths, const std::string& path) {
  size_t n = 0;
  for (const auto& p : paths) n += _stricmp(p.c_str(), path.c_str()) == 0;
  return n;
}

// Opens PIPE01 for writing or PIPE02 for reading, in the folder that the device path names. The
// handle must be overlapped, because transfer and the pending read in basic depend on it. *err is
// 0 on success, else the error of CreateFileA, taken before another call can change it.
HANDLE open_pipe(const std::string& path, bool write, DWORD* err) {
  HANDLE h = CreateFileA((path + (write ? "\\PIPE01" : "\\PIPE02")).c_str(), write ? GENERIC_WRITE : GENERIC_READ, 0,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
  *err = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  return h;
}

// One bounded overlapped transfer, the way the library does it.
struct Xfer {
  // At most one of good and timedOut is set. With neither set, error tells why the transfer
  // failed.
  bool good = false;
  bool timedOut = false;
  // Can be above 0 after a time-out too, when bytes arrived before the cancel took effect.
  DWORD done = 0;
  DWORD error = 0;
};

// Starts the transfer, waits up to timeoutMs and leaves nothing pending on return, so the caller
// may reuse buf at once. A time-out is told apart from a failure: timedOut is set and error stays
// 0.
Xfer transfer(HANDLE h, bool write, void* buf, DWORD len, DWORD timeoutMs) {
  Xfer x;
  OVERLAPPED ov;
  memset(&ov, 0, sizeof ov);
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // The byte count is not asked for here but taken from GetOverlappedResult below. A transfer that
  // completes at once also sets the event, so it passes through the same wait as a pending one.
  BOOL r = write ? WriteFile(h, buf, len, nullptr, &ov) : ReadFile(h, buf, len, nullptr, &ov);
  if (!r && GetLastError() != ERROR_IO_PENDING) {
    x.error = GetLastError();
  } else if (WaitForSingleObject(ov.hEvent, timeoutMs) != WAIT_OBJECT_0) {
    x.timedOut = true;
    // CancelIo only asks for the cancel. The GetOverlappedResult after it waits until the request
    // has really ended, because until then the system may still write to ov and buf, and ov lives
    // on this stack frame. That call also fills done with whatever was moved before the cancel.
    CancelIo(h);
    GetOverlappedResult(h, &ov, &x.done, TRUE);
  } else if (GetOverlappedResult(h, &ov, &x.done, FALSE)) {
    x.good = true;
  } else {
    x.error = GetLastError();
  }
  CloseHandle(ov.hEvent);
  return x;
}

// Reads until want bytes arrived or a read gives nothing for quietMs.
std::vector<uint8_t> read_some(HANDLE h, size_t want, DWORD quietMs) {
  std::vector<uint8_t> got;
  uint8_t buf[4096];
  while (got.size() < want) {
    Xfer x = transfer(h, false, buf, sizeof buf, quietMs);
    // A read that timed out may still have brought bytes in the moment before its cancel, so it
    // ends the loop only through the test for done == 0. Dropping those bytes would look like a
    // gap in the stream.
    if (!x.good && !x.timedOut) break;
    if (x.done == 0) break;
    // Each read asks for a full buffer, not for what is still missing, so the result can be longer
    // than want. Callers compare the size for equality and so notice surplus bytes.
    got.insert(got.end(), buf, buf + x.done);
  }
  return got;
}

// Works on modules 0 to 2 and leaves 0 and 1 attached and 2 only registered. Later parts build on
// that: sequences opens module 1, and many counts two modules present besides its own.
void basic(modsim::Client& c) {
  check(c.register_modules(3), "register 3", c.last_answer());
  check(c.attach(0) && c.attach(1), "attach 0 and 1", c.last_answer());
  std::string p0 = c.path(0), p1 = c.path(1), p2 = c.path(2);
  figure("path of module 0", p0);

  // The same three modules are listed with different flags: without DIGCF_PRESENT the detached
  // module 2 must appear, with it only 0 and 1 may.
  auto profile = modsim::list_module_paths(DIGCF_DEVICEINTERFACE | DIGCF_PROFILE);
  auto present = modsim::list_module_paths(DIGCF_DEVICEINTERFACE | DIGCF_PROFILE | DIGCF_PRESENT);
  auto presentOnly = modsim::list_module_paths(DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  check(profile.size() == 3 && count_of(profile, p0) && count_of(profile, p1) && count_of(profile, p2),
        "PROFILE lists the 3 registered", std::to_string(profile.size()) + " listed");
  check(present.size() == 2 && count_of(present, p0) && count_of(present, p1) && !count_of(present, p2),
        "PROFILE|PRESENT lists the 2 attached", std::to_string(present.size()) + " listed");
  check(presentOnly.size() == 2, "PRESENT alone lists the 2 attached", std::to_string(presentOnly.size()));

  // Host to module.
  DWORD err;
  HANDLE wr = open_pipe(p0, true, &err);
  check(wr != INVALID_HANDLE_VALUE, "open PIPE01 of module 0", "error " + std::to_string(err));
  uint8_t cmd[] = {0x55, 0xAA, 0x01, 0x02, 0x03};
  Xfer x = transfer(wr, true, cmd, sizeof cmd, 1000);
  check(x.good && x.done == 5, "write 5 bytes", "done " + std::to_string(x.done) + " error " + std::to_string(x.error));
  std::vector<uint8_t> seen;
  // The record is cleared as it is read, so that each later comparison sees only the bytes written
  // since this one.
  check(c.written(0, &seen, true) && seen == std::vector<uint8_t>(cmd, cmd + 5), "written reports them",
        c.last_answer());
  DWORD err2;
  HANDLE again = open_pipe(p0, true, &err2);
  // ERROR_PIPE_BUSY means that the pipe exists but has no free instance. A missing pipe would give
  // another error, so the code is checked and not just the failed open.
  check(again == INVALID_HANDLE_VALUE && err2 == ERROR_PIPE_BUSY, "second open of PIPE01 is refused",
        "error " + std::to_string(err2));
  if (again != INVALID_HANDLE_VALUE) CloseHandle(again);

  // Module to host: a touch at (261, 400), then pen up.
  HANDLE rd = open_pipe(p0, false, &err);
  check(rd != INVALID_HANDLE_VALUE, "open PIPE02 of module 0", "error " + std::to_string(err));
  uint8_t buf[64];
  x = transfer(rd, false, buf, sizeof buf, 50);
  check(x.timedOut && x.done == 0, "read with nothing sent times out");
  check(c.touch(0, "261,400 up"), "touch 0 261,400 up", c.last_answer());
  x = transfer(rd, false, buf, sizeof buf, 1000);
  // Each coordinate is split into two 7-bit halves, the low one first: 261 = 2 * 128 + 5 appears
  // as 05 02, and 400 = 3 * 128 + 16 as 10 03.
  check(x.good && hex(buf, x.done) == "81050282100383", "read the touch report", hex(buf, x.done));
  uint8_t sent[] = {0x01, 0x7F, 0x80, 0xFF};
  c.send(0, sent, sizeof sent);
  x = transfer(rd, false, buf, sizeof buf, 1000);
  check(x.good && hex(buf, x.done) == "017f80ff", "read scripted bytes", hex(buf, x.done));

  // Host closes and reopens without an unplug.
  CloseHandle(wr);
  // The simulator has to see the close and listen again before the pipe can be opened. Without
  // this wait the open below could find it busy.
  check(c.wait_pipe(0, "wr", "listening", 2000), "simulator notices the host closed PIPE01", c.last_answer());
  wr = open_pipe(p0, true, &err);
  check(wr != INVALID_HANDLE_VALUE, "reopen PIPE01 after a close", "error " + std::to_string(err));
  CloseHandle(rd);
  rd = open_pipe(p0, false, &err);
  // Here the open is tried without waiting first, to see whether a host can reopen at once. A
  // refusal is only reported as a figure; the check below judges the second try, made after the
  // pipe is listening again.
  if (rd == INVALID_HANDLE_VALUE) {
    figure("PIPE02 reopened at once", "error " + std::to_string(err) + ", retried after wait");
    c.wait_pipe(0, "rd", "listening", 2000);
    rd = open_pipe(p0, false, &err);
  }
  check(rd != INVALID_HANDLE_VALUE, "reopen PIPE02 after a close", "error " + std::to_string(err));

  // Unplug with a read pending.
  OVERLAPPED ov;
  memset(&ov, 0, sizeof ov);
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  BOOL r = ReadFile(rd, buf, sizeof buf, nullptr, &ov);
  // The last error is read directly after ReadFile, before check prints and can overwrite it.
  bool pending = !r && GetLastError() == ERROR_IO_PENDING;
  check(pending, "read is pending before the unplug");
  check(c.detach(0), "detach 0", c.last_answer());
  DWORD n = 0;
  bool ended = WaitForSingleObject(ov.hEvent, 2000) == WAIT_OBJECT_0;
  // GetOverlappedResult is called only when the event was set. The check then needs both: the read
  // ended within 2 seconds, and it ended with an error, not with data.
  BOOL res = ended && GetOverlappedResult(rd, &ov, &n, FALSE);
  DWORD readErr = GetLastError();
  check(ended && !res, "pending read fails on unplug", "error " + std::to_string(readErr));
  figure("pending read error on unplug", std::to_string(readErr));
  // A read that outlived the unplug has to be cancelled and waited for, because its event is
  // closed next and buf is used again further down.
  if (!ended) {
    CancelIo(rd);
    GetOverlappedResult(rd, &ov, &n, TRUE);
  }
  CloseHandle(ov.hEvent);
  x = transfer(wr, true, cmd, sizeof cmd, 500);
  // A time-out is not accepted here: the host must learn of the unplug from an error and not by
  // waiting out its own limit.
  check(!x.good && !x.timedOut, "write after unplug fails at once", "error " + std::to_string(x.error));
  figure("write error after unplug", std::to_string(x.error));
  present = modsim::list_module_paths(DIGCF_DEVICEINTERFACE | DIGCF_PROFILE | DIGCF_PRESENT);
  check(present.size() == 1 && !count_of(present, p0), "unplugged module is not present",
        std::to_string(present.size()));
  check(modsim::list_module_paths(DIGCF_DEVICEINTERFACE | DIGCF_PROFILE).size() == 3, "but still registered");
  HANDLE gone = open_pipe(p0, true, &err);
  check(gone == INVALID_HANDLE_VALUE, "open while unplugged fails", "error " + std::to_string(err));
  figure("open error while unplugged", std::to_string(err));
  if (gone != INVALID_HANDLE_VALUE) CloseHandle(gone);

  // Replug while the host still holds its old handles, then reopen.
  check(c.attach(0), "attach 0 again (old host handles still open)", c.last_answer());
  present = modsim::list_module_paths(DIGCF_DEVICEINTERFACE | DIGCF_PROFILE | DIGCF_PRESENT);
  check(present.size() == 2 && count_of(present, p0), "replugged module is present");
  x = transfer(wr, true, cmd, sizeof cmd, 500);
  check(!x.good, "old handle stays dead after replug", "error " + std::to_string(x.error));
  CloseHandle(wr);
  CloseHandle(rd);
  wr = open_pipe(p0, true, &err);
  check(wr != INVALID_HANDLE_VALUE, "reopen PIPE01 after replug", "error " + std::to_string(err));
  rd = open_pipe(p0, false, &err);
  check(rd != INVALID_HANDLE_VALUE, "reopen PIPE02 after replug", "error " + std::to_string(err));
  x = transfer(wr, true, cmd, 3, 1000);
  // Only three of the five bytes are sent, so the record would differ if the writes that failed
  // during the unplug, five bytes each, had reached the module.
  check(x.good && c.written(0, &seen, true) && seen == std::vector<uint8_t>(cmd, cmd + 3), "write after replug arrives",
        c.last_answer());
  c.touch(0, "16383,0");
  x = transfer(rd, false, buf, sizeof buf, 1000);
  // The largest value of two 7-bit halves: 16383 = 127 * 128 + 127 gives 7f 7f, and 0 gives 00 00.
  // There is no pen up in this command, so the report ends after the second coordinate.
  check(x.good && hex(buf, x.done) == "817f7f820000", "read after replug", hex(buf, x.done));

  // Stalls. With the default pipe buffer of 0 a write completes only when
  // the module has taken it, so while PIPE01 is stalled every write waits.
  check(c.stall(0, "wr"), "stall wr", c.last_answer());
  x = transfer(wr, true, cmd, 1, 300);
  check(x.timedOut && x.done == 0, "1-byte write times out while wr stalled");
  std::vector<uint8_t> big(20000, 0x11);
  x = transfer(wr, true, big.data(), static_cast<DWORD>(big.size()), 300);
  check(x.timedOut, "20000-byte write times out while wr stalled");
  // Both writes above were cancelled by transfer when they timed out. Once the module reads again,
  // neither the single byte nor any part of the 20000 may turn up in its record.
  check(c.unstall(0, "wr") && c.written(0, &seen, true) && seen.empty(), "cancelled writes leave nothing behind",
        c.last_answer());
  // More than the 16384 bytes that a module asks for per read by default, so this one write is
  // taken in several reads and must still complete as a whole and in order.
  x = transfer(wr, true, big.data(), static_cast<DWORD>(big.size()), 1000);
  check(x.good && x.done == big.size() && c.written(0, &seen, true) && seen == big, "20000 bytes after unstall",
        std::to_string(seen.size()));

  check(c.stall(0, "rd"), "stall rd", c.last_answer());
  // The command is accepted while PIPE02 is stalled: the two bytes wait in the module's queue and
  // are written after the unstall.
  c.send(0, cmd, 2);
  x = transfer(rd, false, buf, sizeof buf, 200);
  check(x.timedOut && x.done == 0, "read gets nothing while rd stalled");
  c.unstall(0, "rd");
  x = transfer(rd, false, buf, sizeof buf, 1000);
  check(x.good && hex(buf, x.done) == "55aa", "read gets the bytes after unstall", hex(buf, x.done));

  // Bytes sent before the host reads are there at once.
  c.send(0, cmd, 5);
  DWORD avail = 0;
  // Up to 200 rounds of 5 ms, so about a second for the module's thread to write the bytes.
  // Peeking leaves them in the pipe for the read that follows.
  for (int i = 0; i < 200 && avail < 5; ++i) {
    Sleep(5);
    if (!PeekNamedPipe(rd, nullptr, 0, nullptr, &avail, nullptr)) avail = 0;
  }
  check(avail == 5, "PeekNamedPipe on PIPE02 shows bytes sent", std::to_string(avail));
  memset(&ov, 0, sizeof ov);
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Asks for 2 of the 5 bytes. As they are already there, ReadFile returns TRUE and sets n
  // directly, with no wait on the event. The other 3 stay unread, which the close below relies on.
  r = ReadFile(rd, buf, 2, &n, &ov);
  check(r && n == 2, "read of bytes already sent completes at once", std::to_string(n));
  CloseHandle(ov.hEvent);
  // The host closes with 3 bytes of the chunk unread: the rest of that
  // chunk is lost, the chunk behind it stays queued for the next open.
  c.send(0, cmd + 2, 1);
  CloseHandle(rd);
  c.wait_pipe(0, "rd", "listening", 2000);
  rd = open_pipe(p0, false, &err);
  x = transfer(rd, false, buf, sizeof buf, 500);
  check(x.good && hex(buf, x.done) == "01", "close mid-chunk drops its rest, keeps the next chunk", hex(buf, x.done));
  check(c.ok("wait 0 sent 1000"), "nothing left queued", c.last_answer());

  // How long the simulator needs to serve the next open after a close.
  LARGE_INTEGER f, a, b;
  QueryPerformanceFrequency(&f);
  double worst = 0, sum = 0;
  unsigned firstBusy = 0;
  // Each round measures from the close of PIPE01 to the next successful open, so it includes the
  // time the simulator takes to notice the close and listen again.
  for (int i = 0; i < 20; ++i) {
    QueryPerformanceCounter(&a);
    CloseHandle(wr);
    int tries = 0;
    do {
      wr = open_pipe(p0, true, &err);
      // Only a busy pipe is worth another try; any other error ends the loop at once. The limit on
      // tries keeps a pipe that is never served from hanging the test.
      ++tries;
    } while (wr == INVALID_HANDLE_VALUE && err == ERROR_PIPE_BUSY && tries < 1000000);
    QueryPerformanceCounter(&b);
    double ms = (b.QuadPart - a.QuadPart) * 1000.0 / f.QuadPart;
    worst = ms > worst ? ms : worst;
    sum += ms;
    // Adds 1 when the first open of the round failed and 0 when it succeeded.
    firstBusy += tries > 1;
  }
  check(wr != INVALID_HANDLE_VALUE, "close and reopen PIPE01 20 times");
  char text[160];
  snprintf(text, sizeof text, "%u of 20 first opens busy (231); open served after %.2f ms on average, %.2f ms at worst",
           firstBusy, sum / 20, worst);
  figure("reopen right after a close", text);
  CloseHandle(wr);
  CloseHandle(rd);
}

// Needs module 1 attached, as basic leaves it. Stream and check are tested in the plain form first
// and then with lanes, over the same two handles.
void sequences(modsim::Client& c) {
  std::string p1 = c.path(1);
  DWORD err;
  HANDLE rd = open_pipe(p1, false, &err);
  HANDLE wr = open_pipe(p1, true, &err);
  check(rd != INVALID_HANDLE_VALUE && wr != INVALID_HANDLE_VALUE, "open both pipes of module 1");

  const uint64_t total = 200000;
  ULONGLONG t0 = GetTickCount64();
  // Bursts of 1 to 700 bytes never match the host's 4096-byte reads, so the stream arrives cut at
  // places that have nothing to do with its numbering.
  check(c.stream(1, total, "burst=1-700 gap=0-2 seed=5"), "stream 1 200000", c.last_answer());
  std::vector<uint8_t> got = read_some(rd, total, 2000);
  ULONGLONG ms = GetTickCount64() - t0;
  // Starts at the number of bytes read and moves only to a wrong byte. The check therefore passes
  // only when all bytes came and none was wrong; a short read leaves bad below total.
  size_t bad = got.size();
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != i % 251) {
      bad = i;
      break;
    }
  check(got.size() == total && bad == total, "host reads the numbered stream intact",
        std::to_string(got.size()) + " read, first bad " + std::to_string(bad));
  figure("stream of 200000 bytes read in", std::to_string(ms) + " ms");

  check(c.check_start(1), "check 1 start", c.last_answer());
  std::vector<uint8_t> seq(total);
  for (size_t i = 0; i < total; ++i) seq[i] = static_cast<uint8_t>(i % 251);
  size_t off = 0;
  unsigned step = 1;
  while (off < total) {
    // Lengths run from 1 to 3000 and keep changing: step 1 gives 38, step 2 gives 75, step 81
    // gives 2998, and step 82 wraps to 35. The borders between writes thus fall at ever different
    // places of the 251-byte sequence.
    DWORD len = static_cast<DWORD>(step * 37 % 3000 + 1);
    // The last write is cut so that exactly total bytes are sent. The wrong byte below depends on
    // being byte number 200000.
    if (len > total - off) len = static_cast<DWORD>(total - off);
    Xfer x = transfer(wr, true, seq.data() + off, len, 2000);
    if (!x.good) break;
    off += x.done;
    ++step;
  }
  modsim::CheckResult r;
  // received is compared as well as mismatches, since a tail that never arrived would cause no
  // mismatch.
  check(c.check(1, &r) && r.received == total && r.mismatches == 0, "sequence check of 200000 written bytes",
        c.last_answer());
  uint8_t wrong = 0;  // offset 200000 expects 200000 % 251 = 204
  // The check is still running, so this byte continues the sequence that the loop above wrote.
  transfer(wr, true, &wrong, 1, 1000);
  // Positions count from 0, so the first byte after 200000 correct ones has the position total
  // itself.
  check(c.check(1, &r) && r.anyMismatch && r.firstMismatch == total && r.expected == total % 251 && r.got == 0,
        "sequence check reports the first wrong byte", c.last_answer());
  c.ok("check 1 stop");

  // Lanes: a stream of lane 3 holds 8 * (i mod 31) + 3; a check of lane 5
  // counts a byte of lane 3 as foreign and takes up its own sequence after
  // a gap with one mismatch.
  const uint64_t laned = 1000;
  // Lane 3 gives 3, 11, 19 and so on up to 8 * 30 + 3 = 243, then 3 again.
  check(c.stream(1, laned, "burst=1-100 gap=0-1 lane=3"), "stream 1 1000 lane=3", c.last_answer());
  got = read_some(rd, laned, 2000);
  bad = got.size();
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != 8 * (i % 31) + 3) {
      bad = i;
      break;
    }
  check(got.size() == laned && bad == laned, "host reads the stream of lane 3 intact",
        std::to_string(got.size()) + " read, first bad " + std::to_string(bad));
  check(c.ok("check 1 start lane=5"), "check 1 start lane=5", c.last_answer());
  // Lane 5 expects 5, 13, 21, 29. The 3 comes in place of 29 and is both foreign and the first
  // mismatch, at position 3. Then 45 = 8 * 5 + 5 is of the right lane but does not follow, which
  // makes the second mismatch. 53 = 8 * 6 + 5 follows 45 and counts as good.
  uint8_t lane5[] = {5, 13, 21, /* lane 3: */ 3, /* a gap: */ 45, 53};
  transfer(wr, true, lane5, sizeof lane5, 1000);
  std::string answer;
  check(c.ok("check 1", &answer) && answer.find("received=6 mismatches=2 first=3") == 0 &&
            answer.find(" foreign=1") != std::string::npos,
        "laned check counts the foreign byte and the gap", answer);
  c.ok("check 1 stop");
  CloseHandle(rd);
  CloseHandle(wr);
}

// Tries device paths around the 260 characters of MAX_PATH. The modules must be listed with their
// full paths, but whether their pipes can be opened by such a name is only reported, because that
// depends on the platform.
void long_paths(modsim::Client& c) {
  check(c.register_modules(1, 100, 259) && c.register_modules(1, 101, 260), "register paths of 259 and 260",
        c.last_answer());
  std::string p259 = c.path(100), p260 = c.path(101);
  check(p259.size() == 259 && p260.size() == 260, "path lengths",
        std::to_string(p259.size()) + " " + std::to_string(p260.size()));
  c.ok("attach 100-101");
  auto present = modsim::list_module_paths(DIGCF_DEVICEINTERFACE | DIGCF_PROFILE | DIGCF_PRESENT);
  check(count_of(present, p259) == 1 && count_of(present, p260) == 1, "long paths listed as present");
  check(c.register_modules(1, 102, 253) && c.register_modules(1, 103, 254), "register paths of 253 and 254",
        c.last_answer());
  std::string p253 = c.path(102), p254 = c.path(103);
  c.ok("attach 102-103");
  for (const std::string* p : {&p253, &p254, &p259, &p260}) {
    DWORD err;
    HANDLE h = open_pipe(*p, true, &err);
    // open_pipe adds the 7 characters of \PIPE01, so the names opened here have 260, 261, 266 and
    // 267 characters.
    figure(("CreateFileA of a " + std::to_string(p->size()) + "-character path + \\PIPE01").c_str(),
           h != INVALID_HANDLE_VALUE ? "opens" : "fails, error " + std::to_string(err));
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  // Detached first, because a module has to be detached before it is unregistered.
  c.ok("detach 100-103");
  // The difference of two counts is checked and not a fixed total, so modules left registered by
  // other parts do not matter.
  size_t before = modsim::list_module_paths(DIGCF_DEVICEINTERFACE | DIGCF_PROFILE).size();
  check(c.ok("unregister 100-103"), "unregister 4", c.last_answer());
  size_t after = modsim::list_module_paths(DIGCF_DEVICEINTERFACE | DIGCF_PROFILE).size();
  check(after + 4 == before, "unregistered interfaces are no longer listed",
        std::to_string(before) + " -> " + std::to_string(after));
  // Without a length the path has its default 74 characters, which shows that nothing of the
  // earlier 259-character registration of number 100 is left. The module stays registered but not
  // attached.
  check(c.register_modules(1, 100) && c.path(100).size() == 74, "a number can be registered again", c.last_answer());
}

// Commands with bad words are refused and change nothing: no module is
// registered and no byte queued. Module numbers whose sum wraps past 32 bits
// passed the range check once and answered ok with nothing registered.
void refusals(modsim::Client& c) {
  // The module is attached so that the send commands below meet an existing target and are refused
  // for their words alone.
  check(c.register_modules(1, 200) && c.attach(200), "register and attach module 200", c.last_answer());
  std::string listed;
  c.ok("list", &listed);
  // The first two rows wrap in 32 bits: 4294967295 + 2 becomes 1, and 4294967295 + 9999 becomes
  // 9998, both below the limit of 10000, so a test of the sum alone would let them pass. Number
  // 10000 is the first one past the limit.
  static const struct {
    const char* command;
    const char* what;
  } kRefused[] = {
      {"register 2 at=4294967295", "numbers past 32 bits"},
      {"register 4294967295 at=9999", "a count that wraps the numbers"},
      {"register 4294967295", "a count past the last number"},
      {"register 1 at=10000", "a number past the last"},
      {"send 200 8", "an odd number of hex digits"},
      {"send 200 0x", "0x without digits"},
      {"send 200 81 zz", "a word that is not hex after one that is"},
      {"send 200 0x0x81", "0x twice"},
      {"send 200", "no bytes"},
  };
  for (const auto& r : kRefused) {
    const std::string answer = c.command(r.command);
    // rfind with start 0 looks at the beginning only, so the answer must start with "err " and not
    // merely contain it.
    check(answer.rfind("err ", 0) == 0, (std::string("refused: ") + r.what).c_str(),
          std::string(r.command) + " -> " + answer);
  }
  std::string after, status;
  c.ok("list", &after);
  check(after == listed, "the refused commands registered nothing", listed + " -> " + after);
  // The host never opens PIPE02 of this module, so bytes queued by a refused command would still
  // be there. The space after the 0 is part of the search, so a longer number cannot match.
  check(c.ok("status 200", &status) && status.find(" queued=0 ") != std::string::npos,
        "the refused commands queued nothing", status);
  // The forms the tools read: spaced, run together, with 0x.
  check(c.ok("send 200 81 0x05 0203", &status) && status == "queued=4", "hex bytes in each form", status);
  // Removes the module again, because many later counts every module that is present.
  check(c.detach(200) && c.ok("unregister 200"), "detach and unregister module 200", c.last_answer());
}

// What a window registered for the modules' class hears: each
// WM_DEVICECHANGE arrival or removal of the class, with its path.
struct Heard {
  WPARAM code;
  std::string path;
};

LRESULT CALLBACK listener_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // A registered window can also get WM_DEVICECHANGE with other codes or without data, so lp is
  // tested before the header is read. The header's type is then checked before the structure is
  // treated as an interface notice.
  if (msg == WM_DEVICECHANGE && (wp == DBT_DEVICEARRIVAL || wp == DBT_DEVICEREMOVECOMPLETE) && lp) {
    const auto* h = reinterpret_cast<const DEV_BROADCAST_HDR*>(lp);
    if (h->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
      const auto* d = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lp);
      std::string path;
      // The name ends at its null character and not at the declared array size. Narrowing each
      // character is enough because device paths are ASCII.
      for (const wchar_t* p = d->dbcc_name; *p; ++p) path += static_cast<char>(*p);
      // What the window heard goes to the list that announcements() gave it.
      auto* heard = reinterpret_cast<std::vector<Heard>*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
      // The pointer is still null for messages that reach the window before announcements() has
      // set it.
      if (heard) heard->push_back({wp, path});
    }
    return TRUE;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// Pumps the thread's messages until `want` events were heard or ms passed.
void listen(const std::vector<Heard>& heard, size_t want, DWORD ms) {
  ULONGLONG end = GetTickCount64() + ms;
  // want is the total size of the list and not a number of new events. A caller that keeps the
  // arrival in the list has to ask for 2 to wait for the removal.
  while (heard.size() < want) {
    ULONGLONG now = GetTickCount64();
    if (now >= end) break;
    // Sleeps until a message comes or the remaining time is over; end - now cannot wrap, because
    // now >= end has left the loop above. The queue is then emptied completely, since messages
    // already seen would not wake the next wait. PeekMessageW also delivers sent messages straight
    // to the window procedure.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
}

// Attach and detach announced to a message-only window registered for the
// class (arrival, then removal, each with the module's path), and nothing
// heard with the announcements off.
void announcements(modsim::Client& c) {
  WNDCLASSW wc;
  memset(&wc, 0, sizeof wc);
  wc.lpfnWndProc = listener_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"modsim_selftest_listener";
  RegisterClassW(&wc);
  // A message-only window gets no broadcasts, so a device notice can reach it only through the
  // registration below.
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  std::vector<Heard> heard;
  if (hwnd) SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&heard));
  DEV_BROADCAST_DEVICEINTERFACE_W filter;
  memset(&filter, 0, sizeof filter);
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = TAVRO_INTERFACE_CLASS;
  HDEVNOTIFY note = hwnd ? RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE) : nullptr;
  check(note != nullptr, "a window registered for the class", "error " + std::to_string(GetLastError()));
  if (!note) return;

  // Wine's listener for the process registers with the service on a
  // thread of its own, just after the first registration returns: an
  // event sent before that is not delivered.
  listen(heard, 1, 500);
  check(c.register_modules(1, 40), "register module 40", c.last_answer());
  const std::string path = c.path(40);
  // Forgets what was heard while the listener was starting, so that the arrival of module 40 is
  // the first entry.
  heard.clear();
  ULONGLONG t0 = GetTickCount64();
  check(c.attach(40), "attach 40", c.last_answer());
  listen(heard, 1, 5000);
  check(heard.size() == 1 && heard[0].code == DBT_DEVICEARRIVAL && _stricmp(heard[0].path.c_str(), path.c_str()) == 0,
        "the window hears the arrival with the path", heard.empty() ? "nothing heard" : heard[0].path);
  figure("attach to arrival heard", std::to_string(GetTickCount64() - t0) + " ms");
  check(c.detach(40), "detach 40", c.last_answer());
  // Asks for 2 because the arrival is still in the list; with 1 it would return at once without
  // waiting for the removal.
  listen(heard, 2, 5000);
  check(heard.size() == 2 && heard[1].code == DBT_DEVICEREMOVECOMPLETE &&
            _stricmp(heard[1].path.c_str(), path.c_str()) == 0,
        "the window hears the removal with the path",
        std::to_string(heard.size()) + " heard" +
            (heard.empty() ? "" : ", first " + std::to_string(heard[0].code) + " " + heard[0].path));
  std::string rest;
  check(c.ok("announce", &rest) && rest.rfind("on sent=", 0) == 0 && rest.find("failed=0") != std::string::npos,
        "announce counts them", rest);

  check(c.ok("announce off", &rest) && rest.rfind("off", 0) == 0, "announce off", rest);
  heard.clear();
  c.attach(40);
  c.detach(40);
  // That nothing comes can only be shown by waiting, so in the good case this takes the whole 1.5
  // seconds.
  listen(heard, 1, 1500);
  check(heard.empty(), "nothing heard with the announcements off", std::to_string(heard.size()) + " heard");
  // Switched on again so that the parts that follow run with the default setting.
  check(c.ok("announce on", &rest) && rest.rfind("on", 0) == 0, "announce on", rest);
  check(c.command("announce sideways").rfind("err", 0) == 0, "announce refuses a bad argument");
  UnregisterDeviceNotification(note);
  DestroyWindow(hwnd);
}

void many(modsim::Client& c) {
  // Numbers 1000.. keep clear of the modules above.
  ULONGLONG t0 = GetTickCount64();
  check(c.register_modules(512, 1000), "register 512", c.last_answer());
  figure("register 512 (round trip)", std::to_string(GetTickCount64() - t0) + " ms; " + c.last_answer());
  t0 = GetTickCount64();
  check(c.ok("attach 1000-1129"), "attach 130", c.last_answer());
  figure("attach 130 (round trip)", std::to_string(GetTickCount64() - t0) + " ms; " + c.last_answer());
  t0 = GetTickCount64();
  auto profile = modsim::list_module_paths(DIGCF_DEVICEINTERFACE | DIGCF_PROFILE);
  auto present = modsim::list_module_paths(DIGCF_DEVICEINTERFACE | DIGCF_PROFILE | DIGCF_PRESENT);
  figure("two enumerations", std::to_string(GetTickCount64() - t0) + " ms, " + std::to_string(profile.size()) +
                                 " registered, " + std::to_string(present.size()) + " present");
  // The 2 are modules 0 and 1, which basic left attached. The sum holds only because the other
  // parts detach what they attach.
  check(present.size() == 130 + 2, "130 more present", std::to_string(present.size()));

  t0 = GetTickCount64();
  std::vector<HANDLE> wr, rd;
  unsigned openFail = 0, ioFail = 0;
  // All 260 handles stay open together until everything has been read and compared. With at most
  // 16 modules to a group, 130 modules need at least nine serving threads at once.
  for (unsigned i = 1000; i < 1130; ++i) {
    std::string p = c.path(i);
    DWORD err;
    HANDLE w = open_pipe(p, true, &err), r = open_pipe(p, false, &err);
    if (w == INVALID_HANDLE_VALUE || r == INVALID_HANDLE_VALUE) ++openFail;
    // Stored even when the open failed, so that index i always belongs to module 1000 + i in the
    // read loop below.
    wr.push_back(w);
    rd.push_back(r);
    // The low 8 bits of the number: 1000 gives 232 and 1129 gives 105. 130 numbers in a row give
    // 130 different bytes, so a byte that ends up in another module's record is noticed.
    uint8_t b = static_cast<uint8_t>(i);
    if (w != INVALID_HANDLE_VALUE && !transfer(w, true, &b, 1, 1000).good) ++ioFail;
    c.ok("send " + std::to_string(i) + " 5a");
  }
  uint8_t buf[16];
  for (unsigned i = 0; i < 130; ++i) {
    Xfer x = transfer(rd[i], false, buf, sizeof buf, 1000);
    if (!x.good || x.done != 1 || buf[0] != 0x5a) ++ioFail;
  }
  unsigned wrongRecord = 0;
  for (unsigned i = 1000; i < 1130; ++i) {
    std::vector<uint8_t> seen;
    if (!c.written(i, &seen) || seen.size() != 1 || seen[0] != static_cast<uint8_t>(i)) ++wrongRecord;
  }
  check(openFail == 0 && ioFail == 0 && wrongRecord == 0, "130 modules opened, written and read",
        std::to_string(openFail) + " open failures, " + std::to_string(ioFail) + " transfer failures, " +
            std::to_string(wrongRecord) + " wrong records");
  figure("open+write+read 130 modules", std::to_string(GetTickCount64() - t0) + " ms");
  for (HANDLE h : wr)
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  for (HANDLE h : rd)
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  t0 = GetTickCount64();
  check(c.ok("detach 1000-1129"), "detach 130", c.last_answer());
  figure("detach 130", std::to_string(GetTickCount64() - t0) + " ms");
}

// Both directions of many modules at once, the host reading with short
// time-outs (each one cancels a pending read) the way the library does.
struct StressLane {
  HANDLE rd = INVALID_HANDLE_VALUE, wr = INVALID_HANDLE_VALUE;
  uint64_t bytes = 0;
  // got, firstBad, timeouts and readError belong to the reading thread, wrote and writeError to
  // the writing one. The main thread looks at them only after both have ended, so no lock is
  // needed.
  uint64_t got = 0, firstBad = UINT64_MAX, timeouts = 0;
  uint64_t wrote = 0;
  DWORD readError = 0, writeError = 0;
};

DWORD WINAPI stress_reader(LPVOID arg) {
  StressLane* l = static_cast<StressLane*>(arg);
  uint8_t buf[64];
  // The main thread waits for this one without a limit, so a lost byte must not keep it reading
  // forever. After 60 seconds it ends with got below bytes, which counts as a bad read.
  ULONGLONG end = GetTickCount64() + 60000;
  while (l->got < l->bytes && GetTickCount64() < end) {
    Xfer x = transfer(l->rd, false, buf, sizeof buf, 5);
    // A time-out is expected here and does not end the loop. The bytes that a cancelled read still
    // brought are compared and counted below like any others.
    if (x.timedOut)
      ++l->timeouts;
    else if (!x.good) {
      l->readError = x.error;
      break;
    }
    // got is both the count of bytes read and the place of the next one in the sequence. firstBad
    // keeps the first wrong place, since it is set only while it still has its starting value.
    for (DWORD i = 0; i < x.done; ++i, ++l->got)
      if (buf[i] != l->got % 251 && l->firstBad == UINT64_MAX) l->firstBad = l->got;
  }
  return 0;
}

DWORD WINAPI stress_writer(LPVOID arg) {
  StressLane* l = static_cast<StressLane*>(arg);
  std::vector<uint8_t> chunk(600);
  // The address of the lane serves as the seed, so each writer cuts its data into different
  // lengths.
  uint32_t rng = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
  while (l->wrote < l->bytes) {
    rng = rng * 1103515245u + 12345u;
    // Gives 1 to 600, the size of chunk. The lowest 8 bits are left out because in a generator of
    // this kind they repeat after short periods.
    DWORD len = 1 + (rng >> 8) % 600;
    if (len > l->bytes - l->wrote) len = static_cast<DWORD>(l->bytes - l->wrote);
    for (DWORD i = 0; i < len; ++i) chunk[i] = static_cast<uint8_t>((l->wrote + i) % 251);
    Xfer x = transfer(l->wr, true, chunk.data(), len, 2000);
    if (!x.good) {
      // transfer leaves error at 0 on a time-out, so WAIT_TIMEOUT is stored instead; otherwise the
      // lane would seem to have no write error.
      l->writeError = x.timedOut ? WAIT_TIMEOUT : x.error;
      break;
    }
    l->wrote += x.done;
  }
  return 0;
}

void stress(modsim::Client& c, unsigned modules, uint64_t bytes) {
  check(c.register_modules(modules, 3000) && c.ok("attach 3000-" + std::to_string(3000 + modules - 1)),
        "stress: register and attach", c.last_answer());
  // Sized once and never grown, because the threads hold pointers to its elements.
  std::vector<StressLane> lanes(modules);
  DWORD err;
  for (unsigned i = 0; i < modules; ++i) {
    std::string p = c.path(3000 + i);
    lanes[i].rd = open_pipe(p, false, &err);
    lanes[i].wr = open_pipe(p, true, &err);
    lanes[i].bytes = bytes;
    // The check has to run before the writer starts, or its count would miss the first bytes.
    c.check_start(3000 + i);
  }
  ULONGLONG t0 = GetTickCount64();
  std::vector<HANDLE> threads;
  for (unsigned i = 0; i < modules; ++i) {
    // A seed of its own for each module gives each stream different bursts and gaps.
    c.stream(3000 + i, bytes, "burst=1-300 gap=0-3 seed=" + std::to_string(i + 1));
    threads.push_back(CreateThread(nullptr, 0, stress_reader, &lanes[i], 0, nullptr));
    threads.push_back(CreateThread(nullptr, 0, stress_writer, &lanes[i], 0, nullptr));
  }
  // Waited for one by one: WaitForMultipleObjects takes at most 64 handles, and 33 modules already
  // have 66 threads. The pipe handles are closed only after this loop, when no thread uses them
  // any more.
  for (HANDLE t : threads) {
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
  }
  ULONGLONG ms = GetTickCount64() - t0;
  unsigned badRead = 0, badWrite = 0;
  uint64_t timeouts = 0;
  std::string first;
  for (unsigned i = 0; i < modules; ++i) {
    StressLane& l = lanes[i];
    timeouts += l.timeouts;
    modsim::CheckResult r;
    bool readOk = l.got == bytes && l.firstBad == UINT64_MAX && !l.readError;
    // The order matters: the simulator is asked only when the writes themselves went well, and r
    // is read only after the check command has filled it.
    bool writeOk =
        l.wrote == bytes && !l.writeError && c.check(3000 + i, &r) && r.received == bytes && r.mismatches == 0;
    badRead += !readOk;
    badWrite += !writeOk;
    // Details are kept for the first bad module only; the others show in the two counts.
    if ((!readOk || !writeOk) && first.empty())
      first = "module " + std::to_string(3000 + i) + ": read " + std::to_string(l.got) + " first bad " +
              std::to_string(l.firstBad) + " error " + std::to_string(l.readError) + "; wrote " +
              std::to_string(l.wrote) + " error " + std::to_string(l.writeError) + "; " + c.last_answer();
    CloseHandle(l.rd);
    CloseHandle(l.wr);
  }
  check(badRead == 0 && badWrite == 0,
        ("stress: " + std::to_string(modules) + " modules, " + std::to_string(bytes) + " bytes each way").c_str(),
        std::to_string(badRead) + " bad reads, " + std::to_string(badWrite) + " bad writes " + first);
  figure("stress", std::to_string(ms) + " ms, " + std::to_string(timeouts) + " read time-outs (each cancels a read)");
  c.ok("detach 3000-" + std::to_string(3000 + modules - 1));
}

}  // namespace

int main(int argc, char** argv) {
  // The process id in the name keeps two runs at the same time from meeting on one control pipe.
  std::string exe, control = "tavrosim-selftest-" + std::to_string(GetCurrentProcessId());
  bool withMany = false;
  unsigned stressModules = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option that needs a value matches only if another argument follows. As the last word it
    // falls through to the usage text.
    if (a == "--modsim" && i + 1 < argc)
      exe = argv[++i];
    else if (a == "--control" && i + 1 < argc)
      control = argv[++i];
    else if (a == "--many")
      withMany = true;
    else if (a == "--stress" && i + 1 < argc)
      stressModules = static_cast<unsigned>(atoi(argv[++i]));
    else {
      fprintf(stderr, "usage: modsim_selftest [--modsim PATH] [--control NAME] [--many] [--stress MODULES]\n");
      return 100;
    }
  }
  if (exe.empty()) {
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string s(self, n);
    // When the path has no separator, find_last_of gives npos and npos + 1 wraps to 0. The folder
    // is then empty and plain "modsim.exe" is left.
    exe = s.substr(0, s.find_last_of("\\/") + 1) + "modsim.exe";
  }
  modsim::Simulator sim;
  ULONGLONG t0 = GetTickCount64();
  // Without a simulator no other part can run, so this is the one failed check that ends the
  // program early, with the status 1 that it counts for.
  if (!modsim::launch(exe, control, "--quiet", &sim)) {
    check(false, "start the simulator", exe + ": " + sim.error);
    return 1;
  }
  figure("simulator started and connected", std::to_string(GetTickCount64() - t0) + " ms");
  // The order matters: basic registers and attaches the modules that sequences and many rely on.
  basic(sim.client);
  sequences(sim.client);
  long_paths(sim.client);
  refusals(sim.client);
  announcements(sim.client);
  if (withMany) many(sim.client);
  // A value of 0, which atoi also gives for a word that is not a number, leaves this part out.
  if (stressModules) stress(sim.client, stressModules, 100000);
  // A simulator that does not quit properly counts as a failure too, so it is stopped before the
  // total is printed and returned.
  check(modsim::stop(&sim), "quit");
  printf("%d failed\n", failed_checks);
  return failed_checks;
}
