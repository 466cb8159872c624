// The simulator's commands: the words of each checked, then carried out on
// the table's modules through modsim_module.h.
#include "modsim_commands.h"

#include <psapi.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "modsim_plug.h"
#include "modsim_words.h"

namespace modsim {

namespace {

// Turns one command line into one answer. execute() splits the line into words and picks a
// handler, which checks its arguments, acts on the module table or on one module, and returns an
// Answer that answer_line() turns into the reply text. Commands run while holding a
// ModuleTable::Turn, except that wait holds it only to look up its module. A module's own state is
// shared with its worker and is touched under m->cs; handlers then wake the worker, or sync with
// it where the answer depends on its progress.
Answer ok(const std::string& s = "") { return {true, s}; }
Answer err(const std::string& s) { return {false, s}; }

// Returns null with the reason in *why, which is left alone on success. The number is held against
// kMaxModules before it is used to index the table.
Module* module_arg(const ModuleTable& table, const std::vector<std::string>& t, size_t i, std::string* why) {
  DWORD n;
  if (i >= t.size() || !parse_u32(t[i], &n) || n >= kMaxModules) {
    *why = "module number expected";
    return nullptr;
  }
  Module* m = table.at(n);
  if (!m) *why = "module " + std::to_string(n) + " is not registered";
  return m;
}

// "I", "I-J" or "all": the registered modules among them.
bool select_modules(const ModuleTable& table, const std::string& s, std::vector<Module*>* out, std::string* why) {
  // "all" spans the whole table and skips the gaps, so it succeeds even with no module registered.
  // A written range has to be complete: "2-4" fails if 3 is missing.
  DWORD lo = 0, hi = kMaxModules - 1;
  if (s != "all" && (!parse_range(s, &lo, &hi) || hi >= kMaxModules)) {
    *why = "module number, range I-J or all expected";
    return false;
  }
  for (DWORD i = lo; i <= hi; ++i) {
    if (Module* m = table.at(i))
      out->push_back(m);
    else if (s != "all") {
      *why = "module " + std::to_string(i) + " is not registered";
      // *out may already hold the modules before the gap, so callers must not use it after a
      // failure.
      return false;
    }
  }
  return true;
}

// "wr" = PIPE01 (the host writes), "rd" = PIPE02 (the host reads).
bool which_pipes(const std::string& s, bool* in, bool* out) {
  *in = s == "wr" || s == "pipe01" || s == "both";
  *out = s == "rd" || s == "pipe02" || s == "both";
  // An unknown word sets neither flag, and that is how it is reported as wrong.
  return *in || *out;
}

Answer cmd_register(ModuleTable& table, std::vector<std::string>& t) {
  std::string v, prefix = "tavrosim";
  // Without at= the numbering starts at the table's next_first(); a refLen or pathLen of 0 stands
  // for "not given".
  DWORD first = table.next_first(), refLen = 0, pathLen = 0, count;
  if (take_option(t, 1, "at", &v) && !parse_u32(v, &first)) return err("at=K expected");
  if (take_option(t, 1, "reflen", &v) && !parse_u32(v, &refLen)) return err("reflen=L expected");
  if (take_option(t, 1, "pathlen", &v) && !parse_u32(v, &pathLen)) return err("pathlen=P expected");
  take_option(t, 1, "prefix", &prefix);
  // The options have to be taken out before this test, which expects just the command and N to be
  // left.
  if (t.size() != 2 || !parse_u32(t[1], &count) || count == 0)
    return err("usage: register N [at=K] [reflen=L|pathlen=P] [prefix=S]");
  // Without first + count, which wraps past 32 bits for an at= or N near
  // 4294967295 and let a register that registered nothing answer ok.
  if (first >= kMaxModules || count > kMaxModules - first)
    return err("module numbers run to " + std::to_string(kMaxModules - 1));
  // A backslash or # in the prefix would be mistaken for a separator in the device path and in the
  // registry key made from it.
  if (prefix.empty() || prefix.find_first_of("\\/#:*?\"<>|") != std::string::npos) return err("bad prefix");
  // The shortest reference string is the prefix and four more characters: 12 for the default
  // "tavrosim".
  size_t natural = prefix.size() + 4;
  if (pathLen) {
    if (pathLen < path_len_for_ref(natural)) return err("pathlen below " + std::to_string(path_len_for_ref(natural)));
    // path_len_for_ref(0) is the part of the path outside the reference string. If that were 70
    // characters, pathlen=100 would give a refLen of 30. A pathlen replaces any reflen, and the
    // result still has to pass the limits below.
    refLen = static_cast<DWORD>(pathLen - path_len_for_ref(0));
  }
  if (refLen && refLen < natural) return err("reflen below " + std::to_string(natural));
  // \\.\pipe\REF\PIPE01 must stay within the 256 characters of a pipe name.
  if (refLen > 240) return err("reflen above 240 (pipe name limit)");
  // The sum cannot wrap, since the limits were checked above. The whole range is looked at before
  // add(), so a number already taken leaves the table unchanged.
  for (DWORD i = first; i < first + count; ++i)
    if (table.at(i)) return err("module " + std::to_string(i) + " is registered already");

  // add() can fail part of the way, so the error answer also says how many modules were
  // registered.
  const ModuleTable::Added added = table.add(first, count, prefix, refLen);
  if (!added.error.empty()) return err(added.error + " (" + std::to_string(added.done) + " registered)");
  return ok("first=" + std::to_string(first) + " count=" + std::to_string(count) + " ms=" + std::to_string(added.ms));
}

Answer cmd_attach_detach(ModuleTable& table, std::vector<std::string>& t, bool attach) {
  std::vector<Module*> mods;
  std::string why;
  if (t.size() != 2) return err(attach ? "usage: attach I|I-J|all" : "usage: detach I|I-J|all");
  if (!select_modules(table, t[1], &mods, &why)) return err(why);
  ULONGLONG t0 = GetTickCount64();
  unsigned n = 0;
  for (Module* m : mods) {
    // A module already in the wanted state is passed over, so repeating the command is no error
    // and answers with a count of 0.
    if (is_attached(m) == attach) continue;
    std::string e = attach ? table.attach(m) : table.detach(m);
    // The first failure ends the command; modules handled before it keep their new state.
    if (!e.empty()) return err("module " + std::to_string(m->num) + ": " + e);
    ++n;
  }
  return ok((attach ? "attached=" : "detached=") + std::to_string(n) + " ms=" + std::to_string(GetTickCount64() - t0));
}

// announce [on|off]: arrival and removal announcements on or off; with no
// argument, whether they are on and how many were sent and failed.
Answer cmd_announce(Announcer& announcer, std::vector<std::string>& t) {
  if (t.size() == 2 && (t[1] == "on" || t[1] == "off"))
    announcer.set_on(t[1] == "on");
  else if (t.size() != 1)
    return err("usage: announce [on|off]");
  // Setting on or off also arrives here, so both forms give the same answer, with the state after
  // the change.
  const AnnounceCounts n = announcer.counts();
  return ok(std::string(announcer.on() ? "on" : "off") + " sent=" + std::to_string(n.sent) +
            " failed=" + std::to_string(n.failed));
}

Answer cmd_status(Module* m) {
  // Gives the worker up to 2 s to catch up. The result is ignored on purpose of the answer: the
  // status is still reported when the worker does not respond.
  sync_worker(m, 2000);
  // All fields are read under one hold of the lock, so the counters belong to the same moment. In
  // pairs such as opens=2/1 the first number is for wr and the second for rd.
  EnterCriticalSection(&m->cs);
  std::string s = "attached=" + std::to_string(m->attached ? 1 : 0);
  s += std::string(" wr=") + pipe_state_name(m->in) + " rd=" + pipe_state_name(m->out);
  s += std::string(" stall=") + (m->stallIn ? (m->stallOut ? "both" : "wr") : (m->stallOut ? "rd" : "none"));
  s += std::string(" echo=") + (m->echo ? "on" : "off");
  s += " opens=" + std::to_string(m->opensIn) + "/" + std::to_string(m->opensOut);
  s += " closes=" + std::to_string(m->closesIn) + "/" + std::to_string(m->closesOut);
  s += " received=" + std::to_string(m->receivedTotal) + " recorded=" + std::to_string(m->record.size());
  s += " sent=" + std::to_string(m->sentTotal) + " queued=" + std::to_string(m->queuedBytes);
  s += " dropped=" + std::to_string(m->dropped) + " attaches=" + std::to_string(m->attaches);
  LeaveCriticalSection(&m->cs);
  return ok(s);
}

void queue_chunk(Module* m, std::vector<uint8_t>&& bytes, DWORD delayMs) {
  Chunk c;
  c.data = std::move(bytes);
  c.delayMs = delayMs;
  EnterCriticalSection(&m->cs);
  // The size has to be added before c is moved from. It changes together with the queue under the
  // lock, because cmd_wait takes queuedBytes == 0 as a sign that the queue is empty.
  m->queuedBytes += c.data.size();
  m->queue.push_back(std::move(c));
  LeaveCriticalSection(&m->cs);
  // Woken after the lock is released, so the worker does not run straight into it.
  wake_worker(m);
}

// A separate look at the counter: the worker may have sent something since the chunk was queued,
// so the number in the answer can be smaller than what was just added.
uint64_t queued(Module* m) {
  EnterCriticalSection(&m->cs);
  uint64_t q = m->queuedBytes;
  LeaveCriticalSection(&m->cs);
  return q;
}

Answer cmd_send(std::vector<std::string>& t, Module* m) {
  std::string v;
  DWORD delay = 0;
  if (take_option(t, 2, "delay", &v) && !parse_u32(v, &delay)) return err("delay=MS expected");
  std::vector<uint8_t> bytes;
  // All hex words together make up one chunk, and the delay applies to that chunk as a whole.
  if (!parse_hex_words(t, 2, &bytes) || bytes.empty()) return err("usage: send I [delay=MS] HEX...");
  if (!is_attached(m)) return err("not attached");
  queue_chunk(m, std::move(bytes), delay);
  return ok("queued=" + std::to_string(queued(m)));
}

// Touch reports: a position is 81 xlo xhi 82 ylo yhi (7 bits each, low
// first), a pen lift is 83.
Answer cmd_touch(std::vector<std::string>& t, Module* m) {
  std::string v;
  DWORD gap = 0;
  if (take_option(t, 2, "gap", &v) && !parse_u32(v, &gap)) return err("gap=MS expected");
  if (t.size() < 3) return err("usage: touch I [gap=MS] x,y|up ...");
  // Every word is turned into a report before anything is queued, so a mistake in the last one
  // sends nothing.
  std::vector<std::vector<uint8_t>> reports;
  for (size_t i = 2; i < t.size(); ++i) {
    if (t[i] == "up") {
      reports.push_back({0x83});
      continue;
    }
    size_t comma = t[i].find(',');
    DWORD x, y;
    // 16383 is 127 * 128 + 127, the largest value two 7-bit halves can carry.
    if (comma == std::string::npos || !parse_u32(t[i].substr(0, comma), &x) || !parse_u32(t[i].substr(comma + 1), &y) ||
        x > 16383 || y > 16383)
      return err("position x,y (0..16383) or up expected: " + t[i]);
    // For "300,5", x splits into 300 & 0x7F = 44 and 300 >> 7 = 2, so the report is 81 2c 02 82 05
    // 00.
    reports.push_back({0x81, static_cast<uint8_t>(x & 0x7F), static_cast<uint8_t>(x >> 7), 0x82,
                       static_cast<uint8_t>(y & 0x7F), static_cast<uint8_t>(y >> 7)});
  }
  if (!is_attached(m)) return err("not attached");
  // Without a gap the reports are joined into one chunk. With gap=10, three reports become three
  // chunks with delays of 0, 10 and 10, so the first is not held back.
  if (gap == 0) {
    std::vector<uint8_t> all;
    for (auto& r : reports) all.insert(all.end(), r.begin(), r.end());
    queue_chunk(m, std::move(all), 0);
  } else {
    for (size_t i = 0; i < reports.size(); ++i) queue_chunk(m, std::move(reports[i]), i ? gap : 0);
  }
  return ok("queued=" + std::to_string(queued(m)));
}

Answer cmd_written(std::vector<std::string>& t, Module* m) {
  bool clear = t.size() == 3 && t[2] == "clear";
  if (t.size() > 3 || (t.size() == 3 && !clear)) return err("usage: written I [clear]");
  // Lets the worker catch up first, so that bytes the host has just written have a chance to be in
  // the record.
  sync_worker(m, 2000);
  EnterCriticalSection(&m->cs);
  std::string s = std::to_string(m->record.size());
  if (!m->record.empty()) s += " " + to_hex(m->record);
  // Cleared under the same hold of the lock as the copy above, so a byte arriving in between
  // cannot be lost unseen. The received total is not reset.
  if (clear) m->record.clear();
  LeaveCriticalSection(&m->cs);
  return ok(s);
}

Answer cmd_stall(std::vector<std::string>& t, Module* m, bool stall) {
  bool in, out;
  if (t.size() != 3 || !which_pipes(t[2], &in, &out)) return err("usage: stall|unstall I wr|rd|both");
  if (!is_attached(m)) return err("not attached");
  EnterCriticalSection(&m->cs);
  // Only the named side changes: "stall wr" leaves an earlier stall of rd in force.
  if (in) m->stallIn = stall;
  if (out) m->stallOut = stall;
  LeaveCriticalSection(&m->cs);
  // The answer waits for the worker, so that the host's next read or write already meets the new
  // setting. On this error the flags stay as they were just set.
  if (!sync_worker(m, 5000)) return err("worker did not answer");
  return ok();
}

// Unlike stall, this also works on a detached module and does not wait for the worker.
Answer cmd_echo(std::vector<std::string>& t, Module* m) {
  if (t.size() != 3 || (t[2] != "on" && t[2] != "off")) return err("usage: echo I on|off");
  EnterCriticalSection(&m->cs);
  m->echo = t[2] == "on";
  LeaveCriticalSection(&m->cs);
  return ok();
}

Answer cmd_stream(std::vector<std::string>& t, Module* m) {
  if (t.size() == 2 || (t.size() == 3 && t[2] == "stop")) {
    EnterCriticalSection(&m->cs);
    // Stopping clears just the flag. The counters stay, so this answer and later queries still
    // show how far the stream got.
    if (t.size() == 3) m->stream.on = false;
    Stream s = m->stream;
    LeaveCriticalSection(&m->cs);
    return ok("sent=" + std::to_string(s.sent) + " dropped=" + std::to_string(s.dropped) +
              " total=" + std::to_string(s.total) + " done=" + (s.done() ? "1" : "0"));
  }
  // The new stream is put together in a local copy, so a bad option leaves the module's current
  // stream untouched.
  Stream s;
  std::string v;
  // A smallest burst of 0 is refused, because an empty burst would not move the stream forward.
  if (take_option(t, 2, "burst", &v) && (!parse_range(v, &s.burstMin, &s.burstMax) || s.burstMin == 0))
    return err("burst=MIN-MAX expected");
  if (take_option(t, 2, "gap", &v) && !parse_range(v, &s.gapMin, &s.gapMax)) return err("gap=MIN-MAX expected");
  DWORD seed = 1;
  if (take_option(t, 2, "seed", &v) && !parse_u32(v, &seed)) return err("seed=S expected");
  if (take_option(t, 2, "lane", &v) && !parse_lane(v, &s.lane)) return err("lane=0..7 expected");
  if (t.size() != 3 || !parse_u64(t[2], &s.total))
    return err("usage: stream I BYTES [burst=MIN-MAX] [gap=MIN-MAX] [seed=S] [lane=L] | stream I [stop]");
  if (!is_attached(m)) return err("not attached");
  // seed=0 behaves like seed=1, so the generator does not start from 0.
  s.rng = seed ? seed : 1;
  s.on = true;
  EnterCriticalSection(&m->cs);
  // The test and the replacement share one hold of the lock, so the worker cannot change the
  // stream between them. A stream that is done or stopped may be replaced, which also resets its
  // counters.
  bool busy = m->stream.on && !m->stream.done();
  if (!busy) m->stream = s;
  LeaveCriticalSection(&m->cs);
  if (busy) return err("a stream is running");
  wake_worker(m);
  return ok("total=" + std::to_string(s.total));
}

Answer cmd_check(std::vector<std::string>& t, Module* m) {
  std::string v;
  int lane = -1;
  const bool laned = take_option(t, 2, "lane", &v);
  if (laned && !parse_lane(v, &lane)) return err("lane=0..7 expected");
  // lane= is accepted with start alone, since a running check keeps the lane it was started with.
  // t has at least two words here, because execute() has already found the module number in t[1].
  if (t.size() > 3 || (t.size() == 3 && t[2] != "start" && t[2] != "stop") || (laned && t.size() != 3) ||
      (laned && t[2] != "start"))
    return err("usage: check I start [lane=L] | check I [stop]");
  // Before a query or a stop the worker gets up to 2 s to count what has come in; a start throws
  // the old counts away, so it need not wait.
  if (t.size() == 2 || t[2] == "stop") sync_worker(m, 2000);
  EnterCriticalSection(&m->cs);
  if (t.size() == 3 && t[2] == "start") {
    m->check = SeqCheck();
    m->check.on = true;
    m->check.lane = lane;
  }
  // Copied after a start has reset the check and before a stop switches it off. The counters
  // outlive the stop, so a later query returns the same result.
  SeqCheck c = m->check;
  if (t.size() == 3 && t[2] == "stop") m->check.on = false;
  LeaveCriticalSection(&m->cs);
  std::string s = "received=" + std::to_string(c.received) + " mismatches=" + std::to_string(c.mismatches);
  // The first bad offset and its two byte values are given only when there was a mismatch;
  // Client::check() reads "none" as no mismatch.
  if (c.mismatches)
    s += " first=" + std::to_string(c.firstBad) + " expected=" + hex2(c.expected) + " got=" + hex2(c.got);
  else
    s += " first=none";
  if (c.lane >= 0) s += " lane=" + std::to_string(c.lane) + " foreign=" + std::to_string(c.foreign);
  return ok(s);
}

// Runs without the command lock: it only reads one module's state.
Answer cmd_wait(std::vector<std::string>& t, Module* m) {
  DWORD timeout = 5000;
  bool in = false, out = false;
  PipeState want = PipeState::Open;
  uint64_t count = 0;
  enum { Pipe, Received, Sent } kind;
  // "both" is left out because the loop below watches a single pipe. It then matches none of the
  // other forms and ends in the usage text.
  if (t.size() >= 4 && which_pipes(t[2], &in, &out) && t[2] != "both") {
    kind = Pipe;
    if (t[3] == "open")
      want = PipeState::Open;
    else if (t[3] == "listening")
      want = PipeState::Listening;
    else if (t[3] == "closed")
      want = PipeState::Closed;
    else
      return err("open, listening or closed expected");
    if (t.size() == 5 && !parse_u32(t[4], &timeout)) return err("timeout in ms expected");
    if (t.size() > 5) return err("too many arguments");
  } else if (t.size() >= 4 && t[2] == "received" && parse_u64(t[3], &count)) {
    kind = Received;
    if (t.size() == 5 && !parse_u32(t[4], &timeout)) return err("timeout in ms expected");
    if (t.size() > 5) return err("too many arguments");
  } else if (t.size() >= 3 && t[2] == "sent") {
    kind = Sent;
    if (t.size() == 4 && !parse_u32(t[3], &timeout)) return err("timeout in ms expected");
    if (t.size() > 4) return err("too many arguments");
  } else {
    return err("usage: wait I wr|rd open|listening|closed [MS] | wait I received N [MS] | wait I sent [MS]");
  }
  // The end time is fixed once, so the sleeps below do not stretch the timeout.
  ULONGLONG end = GetTickCount64() + timeout;
  for (;;) {
    // The lock is taken anew for each look and released before the sleep, so the worker can make
    // the progress being waited for.
    EnterCriticalSection(&m->cs);
    bool done = false;
    std::string now;
    if (kind == Pipe) {
      PipeState s = in ? m->in : m->out;
      done = s == want;
      now = pipe_state_name(s);
    } else if (kind == Received) {
      done = m->receivedTotal >= count;
      now = "received=" + std::to_string(m->receivedTotal);
    } else {
      // Sent means that the queue is empty and that no stream has bytes left to generate; a
      // stopped stream does not hold the wait up.
      done = m->queuedBytes == 0 && (!m->stream.on || m->stream.generated == m->stream.total);
      now = "queued=" + std::to_string(m->queuedBytes) + " sent=" + std::to_string(m->sentTotal);
    }
    LeaveCriticalSection(&m->cs);
    if (done) return ok(now);
    // Checked after the state, so a timeout of 0 still gets one look. The error carries the last
    // state seen.
    if (GetTickCount64() >= end) return err("timeout, " + now);
    Sleep(2);
  }
}

Answer cmd_unregister(ModuleTable& table, std::vector<std::string>& t) {
  std::vector<Module*> mods;
  std::string why;
  if (t.size() != 2) return err("usage: unregister I|I-J|all");
  if (!select_modules(table, t[1], &mods, &why)) return err(why);
  // All modules are checked before any is removed, so one attached module leaves the whole
  // selection registered.
  for (Module* m : mods)
    if (is_attached(m)) return err("module " + std::to_string(m->num) + " is attached: detach it first");
  const std::string e = table.remove(mods);
  if (!e.empty()) return err(e);
  return ok("unregistered=" + std::to_string(mods.size()));
}

// Kept on a single line, because the client takes the first newline as the end of the answer.
const char* const kHelp =
    "ping | info | register N [at=K] [reflen=L|pathlen=P] [prefix=S] | unregister I|I-J|all | list | path I | "
    "announce [on|off] | "
    "attach I|I-J|all | detach I|I-J|all | status I | send I [delay=MS] HEX... | "
    "touch I [gap=MS] x,y|up ... | written I [clear] | stall I wr|rd|both | unstall I wr|rd|both | "
    "echo I on|off | stream I BYTES [burst=A-B] [gap=A-B] [seed=S] [lane=L] | stream I [stop] | "
    "check I start [lane=L] | check I [stop] | wait I wr|rd open|listening|closed [MS] | wait I received N [MS] | "
    "wait I sent [MS] | quit";

}  // namespace

Answer execute(ModuleTable& table, const std::string& line) {
  std::vector<std::string> t = split(line);
  if (t.empty()) return err("empty command");
  const std::string& c = t[0];
  if (c == "ping") return ok("modsim " + std::to_string(GetCurrentProcessId()));
  if (c == "help") return ok(kHelp);

  std::string why;
  if (c == "wait") {
    Module* m;
    {
      // Held for the lookup alone: a wait can last for its full timeout, and the commands that
      // bring about the awaited state must be able to run meanwhile.
      ModuleTable::Turn turn(table);
      m = module_arg(table, t, 1, &why);
    }
    return m ? cmd_wait(t, m) : err(why);
  }

  // Held until execute() returns, so the commands below run one at a time.
  ModuleTable::Turn turn(table);
  // Stays the answer if no branch below replaces it.
  Answer a = err("unknown command " + c + " (try help)");
  if (c == "register")
    a = cmd_register(table, t);
  else if (c == "attach")
    a = cmd_attach_detach(table, t, true);
  else if (c == "detach")
    a = cmd_attach_detach(table, t, false);
  else if (c == "unregister")
    a = cmd_unregister(table, t);
  else if (c == "announce")
    a = cmd_announce(table.announcer(), t);
  else if (c == "info") {
    // For leak checks. Wine's GetProcessHandleCount gives 0; a new
    // handle takes the lowest free slot, so its value shows whether
    // handles pile up.
    HANDLE probe = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // Handle values go up in steps of 4, so a handle of 420 is reported as slot 105.
    uintptr_t handles = reinterpret_cast<uintptr_t>(probe) / 4;
    CloseHandle(probe);
    PROCESS_MEMORY_COUNTERS mem;
    memset(&mem, 0, sizeof mem);
    K32GetProcessMemoryInfo(GetCurrentProcess(), &mem, sizeof mem);
    a = ok("pid=" + std::to_string(GetCurrentProcessId()) + " lowest_free_handle=" + std::to_string(handles) +
           " workingset_kb=" + std::to_string(mem.WorkingSetSize / 1024) +
           " pagefile_kb=" + std::to_string(mem.PagefileUsage / 1024) +
           " registered=" + std::to_string(table.registered()) + " attached=" + std::to_string(table.attached()));
  } else if (c == "list") {
    // Gives the two totals, not the single modules.
    a = ok("registered=" + std::to_string(table.registered()) + " attached=" + std::to_string(table.attached()));
  } else {
    // Commands that take a module number as their second word; it is looked up once for all of
    // them. A new one needs an entry here as well as a branch below, or it is answered as unknown.
    static const char* const per[] = {"path",  "status",  "send", "touch",  "written",
                                      "stall", "unstall", "echo", "stream", "check"};
    bool known = false;
    for (const char* p : per) known = known || c == p;
    if (known) {
      Module* m = module_arg(table, t, 1, &why);
      if (!m)
        a = err(why);
      else if (c == "path")
        a = t.size() == 2 ? ok(m->path) : err("usage: path I");
      else if (c == "status")
        a = cmd_status(m);
      else if (c == "send")
        a = cmd_send(t, m);
      else if (c == "touch")
        a = cmd_touch(t, m);
      else if (c == "written")
        a = cmd_written(t, m);
      else if (c == "stall")
        a = cmd_stall(t, m, true);
      else if (c == "unstall")
        a = cmd_stall(t, m, false);
      else if (c == "echo")
        a = cmd_echo(t, m);
      else if (c == "stream")
        a = cmd_stream(t, m);
      else if (c == "check")
        a = cmd_check(t, m);
    }
  }
  return a;
}

// Gives "ok" alone or "ok" and a space before the text, the two forms Client::ok() accepts. The
// newline that ends the answer is not added here.
std::string answer_line(const Answer& a) { return (a.good ? "ok" : "err") + (a.text.empty() ? "" : " " + a.text); }

}  // namespace modsim
