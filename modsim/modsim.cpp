// modsim: simulated display modules and their driver, for tests under Wine.
//
//   modsim serve [options]      serve modules, controlled through a named pipe
//   modsim ctl [options] CMD..  send control commands (or stdin lines) to it
//
// See modsim/README.md for the command set and the byte formats.
#include "modsim_client.h"
#include "modsim_module.h"
#include "modsim_plug.h"

#include <fcntl.h>
#include <io.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace modsim {
namespace {

// --- simulator state --------------------------------------------------------

CRITICAL_SECTION g_cmd;  // one command at a time (wait excepted)
Module* g_mods[kMaxModules];
unsigned g_registered = 0;
unsigned g_next = 0;  // default first number of the next register

CRITICAL_SECTION g_clientLock;
int g_clients = 0;
ULONGLONG g_lastClientGone = 0;
HANDLE g_quitRequest = nullptr;  // a client asked to quit
HANDLE g_quitDone = nullptr;     // modules are detached: answer and exit
bool g_verbose = true;

void log_line(const std::string& s) {
    if (!g_verbose) return;
    fprintf(stderr, "modsim: %s\n", s.c_str());
    fflush(stderr);
}

// --- parsing ---------------------------------------------------------------

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> t;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
        if (j > i) t.push_back(line.substr(i, j - i));
        i = j;
    }
    return t;
}

bool parse_u64(const std::string& s, uint64_t* v) {
    if (s.empty() || s.size() > 19) return false;
    uint64_t r = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        r = r * 10 + static_cast<unsigned>(c - '0');
    }
    *v = r;
    return true;
}

bool parse_u32(const std::string& s, DWORD* v) {
    uint64_t r;
    if (!parse_u64(s, &r) || r > 0xFFFFFFFFu) return false;
    *v = static_cast<DWORD>(r);
    return true;
}

bool parse_lane(const std::string& s, int* lane) {
    DWORD v = 0;
    if (!parse_u32(s, &v) || v >= kLanes) return false;
    *lane = static_cast<int>(v);
    return true;
}

bool parse_range(const std::string& s, DWORD* lo, DWORD* hi) {
    size_t dash = s.find('-');
    if (dash == std::string::npos) return parse_u32(s, lo) && (*hi = *lo, true);
    return parse_u32(s.substr(0, dash), lo) && parse_u32(s.substr(dash + 1), hi) && *lo <= *hi;
}

// Splits "key=value" options off the tokens (from index first on).
bool take_option(std::vector<std::string>& t, size_t first, const char* key, std::string* value) {
    std::string k = std::string(key) + "=";
    for (size_t i = first; i < t.size(); ++i) {
        if (t[i].compare(0, k.size(), k) == 0) {
            *value = t[i].substr(k.size());
            t.erase(t.begin() + static_cast<long>(i));
            return true;
        }
    }
    return false;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "81 05 02", "810502", "0x81 0x05": all the same three bytes.
bool parse_hex(const std::vector<std::string>& t, size_t first, std::vector<uint8_t>* out) {
    for (size_t i = first; i < t.size(); ++i) {
        std::string s = t[i];
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s = s.substr(2);
        if (s.size() % 2) return false;
        for (size_t k = 0; k < s.size(); k += 2) {
            int hi = hex_digit(s[k]), lo = hex_digit(s[k + 1]);
            if (hi < 0 || lo < 0) return false;
            out->push_back(static_cast<uint8_t>(hi * 16 + lo));
        }
    }
    return true;
}

std::string to_hex(const std::vector<uint8_t>& b) {
    static const char hex[] = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (uint8_t v : b) {
        s += hex[v >> 4];
        s += hex[v & 15];
    }
    return s;
}

std::string hex2(unsigned v) {
    char b[8];
    snprintf(b, sizeof b, "%02x", v & 0xFF);
    return b;
}

// --- commands ---------------------------------------------------------------

struct Answer {
    bool good;
    std::string text;
};
Answer ok(const std::string& s = "") { return {true, s}; }
Answer err(const std::string& s) { return {false, s}; }

Module* module_arg(const std::vector<std::string>& t, size_t i, std::string* why) {
    DWORD n;
    if (i >= t.size() || !parse_u32(t[i], &n) || n >= kMaxModules) {
        *why = "module number expected";
        return nullptr;
    }
    if (!g_mods[n]) {
        *why = "module " + std::to_string(n) + " is not registered";
        return nullptr;
    }
    return g_mods[n];
}

// "I", "I-J" or "all": the registered modules among them.
bool select_modules(const std::string& s, std::vector<Module*>* out, std::string* why) {
    DWORD lo = 0, hi = kMaxModules - 1;
    if (s != "all" && (!parse_range(s, &lo, &hi) || hi >= kMaxModules)) {
        *why = "module number, range I-J or all expected";
        return false;
    }
    for (DWORD i = lo; i <= hi; ++i) {
        if (g_mods[i]) out->push_back(g_mods[i]);
        else if (s != "all") {
            *why = "module " + std::to_string(i) + " is not registered";
            return false;
        }
    }
    return true;
}

// "wr" = PIPE01 (the host writes), "rd" = PIPE02 (the host reads).
bool which_pipes(const std::string& s, bool* in, bool* out) {
    *in = s == "wr" || s == "pipe01" || s == "both";
    *out = s == "rd" || s == "pipe02" || s == "both";
    return *in || *out;
}

bool attached(Module* m) {
    EnterCriticalSection(&m->cs);
    bool a = m->attached;
    LeaveCriticalSection(&m->cs);
    return a;
}

Answer cmd_register(std::vector<std::string>& t) {
    std::string v, prefix = "tavrosim";
    DWORD first = g_next, refLen = 0, pathLen = 0, count;
    if (take_option(t, 1, "at", &v) && !parse_u32(v, &first)) return err("at=K expected");
    if (take_option(t, 1, "reflen", &v) && !parse_u32(v, &refLen)) return err("reflen=L expected");
    if (take_option(t, 1, "pathlen", &v) && !parse_u32(v, &pathLen)) return err("pathlen=P expected");
    take_option(t, 1, "prefix", &prefix);
    if (t.size() != 2 || !parse_u32(t[1], &count) || count == 0) return err("usage: register N [at=K] [reflen=L|pathlen=P] [prefix=S]");
    if (first + count > kMaxModules) return err("module numbers run to " + std::to_string(kMaxModules - 1));
    if (prefix.empty() || prefix.find_first_of("\\/#:*?\"<>|") != std::string::npos) return err("bad prefix");
    size_t natural = prefix.size() + 4;
    if (pathLen) {
        if (pathLen < path_len_for_ref(natural)) return err("pathlen below " + std::to_string(path_len_for_ref(natural)));
        refLen = static_cast<DWORD>(pathLen - path_len_for_ref(0));
    }
    if (refLen && refLen < natural) return err("reflen below " + std::to_string(natural));
    // \\.\pipe\REF\PIPE01 must stay within the 256 characters of a pipe name.
    if (refLen > 240) return err("reflen above 240 (pipe name limit)");
    for (DWORD i = first; i < first + count; ++i)
        if (g_mods[i]) return err("module " + std::to_string(i) + " is registered already");

    std::vector<Module*> mods;
    for (DWORD i = first; i < first + count; ++i) {
        Module* m = new Module();
        m->num = i;
        char id[32];
        snprintf(id, sizeof id, "ROOT\\TAVROSIM\\%04u", static_cast<unsigned>(i));
        m->instanceId = id;
        m->ref = make_ref(prefix, i, refLen);
        InitializeCriticalSection(&m->cs);
        m->ack = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        mods.push_back(m);
    }
    ULONGLONG t0 = GetTickCount64();
    std::string e = register_modules(mods);
    ULONGLONG ms = GetTickCount64() - t0;
    // Modules that made it are kept (their interfaces exist now).
    unsigned done = 0;
    for (Module* m : mods) {
        if (m->path.empty()) {  // not registered
            DeleteCriticalSection(&m->cs);
            CloseHandle(m->ack);
            delete m;
            continue;
        }
        g_mods[m->num] = m;
        ++g_registered;
        ++done;
    }
    if (done) g_next = first + done;
    if (!e.empty()) return err(e + " (" + std::to_string(done) + " registered)");
    return ok("first=" + std::to_string(first) + " count=" + std::to_string(count) + " ms=" + std::to_string(ms));
}

Answer cmd_attach_detach(std::vector<std::string>& t, bool attach) {
    std::vector<Module*> mods;
    std::string why;
    if (t.size() != 2) return err(attach ? "usage: attach I|I-J|all" : "usage: detach I|I-J|all");
    if (!select_modules(t[1], &mods, &why)) return err(why);
    ULONGLONG t0 = GetTickCount64();
    unsigned n = 0;
    for (Module* m : mods) {
        if (attached(m) == attach) continue;
        std::string e = attach ? attach_module(m) : detach_module(m);
        if (!e.empty()) return err("module " + std::to_string(m->num) + ": " + e);
        ++n;
    }
    return ok((attach ? "attached=" : "detached=") + std::to_string(n) +
              " ms=" + std::to_string(GetTickCount64() - t0));
}

// announce [on|off]: arrival and removal announcements on or off; with no
// argument, whether they are on and how many were sent and failed.
Answer cmd_announce(std::vector<std::string>& t) {
    if (t.size() == 2 && (t[1] == "on" || t[1] == "off")) set_announcing(t[1] == "on");
    else if (t.size() != 1) return err("usage: announce [on|off]");
    const AnnounceCounts n = announce_counts();
    return ok(std::string(announcing() ? "on" : "off") + " sent=" + std::to_string(n.sent) +
              " failed=" + std::to_string(n.failed));
}

Answer cmd_status(Module* m) {
    sync_worker(m, 2000);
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
    m->queuedBytes += c.data.size();
    m->queue.push_back(std::move(c));
    LeaveCriticalSection(&m->cs);
    wake_worker(m);
}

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
    if (!parse_hex(t, 2, &bytes) || bytes.empty()) return err("usage: send I [delay=MS] HEX...");
    if (!attached(m)) return err("not attached");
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
    std::vector<std::vector<uint8_t>> reports;
    for (size_t i = 2; i < t.size(); ++i) {
        if (t[i] == "up") {
            reports.push_back({0x83});
            continue;
        }
        size_t comma = t[i].find(',');
        DWORD x, y;
        if (comma == std::string::npos || !parse_u32(t[i].substr(0, comma), &x) ||
            !parse_u32(t[i].substr(comma + 1), &y) || x > 16383 || y > 16383)
            return err("position x,y (0..16383) or up expected: " + t[i]);
        reports.push_back({0x81, static_cast<uint8_t>(x & 0x7F), static_cast<uint8_t>(x >> 7), 0x82,
                           static_cast<uint8_t>(y & 0x7F), static_cast<uint8_t>(y >> 7)});
    }
    if (!attached(m)) return err("not attached");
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
    sync_worker(m, 2000);
    EnterCriticalSection(&m->cs);
    std::string s = std::to_string(m->record.size());
    if (!m->record.empty()) s += " " + to_hex(m->record);
    if (clear) m->record.clear();
    LeaveCriticalSection(&m->cs);
    return ok(s);
}

Answer cmd_stall(std::vector<std::string>& t, Module* m, bool stall) {
    bool in, out;
    if (t.size() != 3 || !which_pipes(t[2], &in, &out)) return err("usage: stall|unstall I wr|rd|both");
    if (!attached(m)) return err("not attached");
    EnterCriticalSection(&m->cs);
    if (in) m->stallIn = stall;
    if (out) m->stallOut = stall;
    LeaveCriticalSection(&m->cs);
    if (!sync_worker(m, 5000)) return err("worker did not answer");
    return ok();
}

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
        if (t.size() == 3) m->stream.on = false;
        Stream s = m->stream;
        LeaveCriticalSection(&m->cs);
        return ok("sent=" + std::to_string(s.sent) + " dropped=" + std::to_string(s.dropped) +
                  " total=" + std::to_string(s.total) + " done=" + (s.done() ? "1" : "0"));
    }
    Stream s;
    std::string v;
    if (take_option(t, 2, "burst", &v) && (!parse_range(v, &s.burstMin, &s.burstMax) || s.burstMin == 0))
        return err("burst=MIN-MAX expected");
    if (take_option(t, 2, "gap", &v) && !parse_range(v, &s.gapMin, &s.gapMax)) return err("gap=MIN-MAX expected");
    DWORD seed = 1;
    if (take_option(t, 2, "seed", &v) && !parse_u32(v, &seed)) return err("seed=S expected");
    if (take_option(t, 2, "lane", &v) && !parse_lane(v, &s.lane)) return err("lane=0..7 expected");
    if (t.size() != 3 || !parse_u64(t[2], &s.total))
        return err("usage: stream I BYTES [burst=MIN-MAX] [gap=MIN-MAX] [seed=S] [lane=L] | stream I [stop]");
    if (!attached(m)) return err("not attached");
    s.rng = seed ? seed : 1;
    s.on = true;
    EnterCriticalSection(&m->cs);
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
    if (t.size() > 3 || (t.size() == 3 && t[2] != "start" && t[2] != "stop") || (laned && t.size() != 3) ||
        (laned && t[2] != "start"))
        return err("usage: check I start [lane=L] | check I [stop]");
    if (t.size() == 2 || t[2] == "stop") sync_worker(m, 2000);
    EnterCriticalSection(&m->cs);
    if (t.size() == 3 && t[2] == "start") {
        m->check = SeqCheck();
        m->check.on = true;
        m->check.lane = lane;
    }
    SeqCheck c = m->check;
    if (t.size() == 3 && t[2] == "stop") m->check.on = false;
    LeaveCriticalSection(&m->cs);
    std::string s = "received=" + std::to_string(c.received) + " mismatches=" + std::to_string(c.mismatches);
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
    if (t.size() >= 4 && which_pipes(t[2], &in, &out) && t[2] != "both") {
        kind = Pipe;
        if (t[3] == "open") want = PipeState::Open;
        else if (t[3] == "listening") want = PipeState::Listening;
        else if (t[3] == "closed") want = PipeState::Closed;
        else return err("open, listening or closed expected");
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
    ULONGLONG end = GetTickCount64() + timeout;
    for (;;) {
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
            done = m->queuedBytes == 0 && (!m->stream.on || m->stream.generated == m->stream.total);
            now = "queued=" + std::to_string(m->queuedBytes) + " sent=" + std::to_string(m->sentTotal);
        }
        LeaveCriticalSection(&m->cs);
        if (done) return ok(now);
        if (GetTickCount64() >= end) return err("timeout, " + now);
        Sleep(2);
    }
}

Answer cmd_unregister(std::vector<std::string>& t) {
    std::vector<Module*> mods;
    std::string why;
    if (t.size() != 2) return err("usage: unregister I|I-J|all");
    if (!select_modules(t[1], &mods, &why)) return err(why);
    for (Module* m : mods)
        if (attached(m)) return err("module " + std::to_string(m->num) + " is attached: detach it first");
    if (mods.empty()) return ok("unregistered=0");
    std::string e = unregister_modules(mods);
    if (!e.empty()) return err(e);
    // The Modules stay allocated: a concurrent wait may still look at them.
    for (Module* m : mods) g_mods[m->num] = nullptr;
    g_registered -= static_cast<unsigned>(mods.size());
    return ok("unregistered=" + std::to_string(mods.size()));
}

const char* const kHelp =
    "ping | info | register N [at=K] [reflen=L|pathlen=P] [prefix=S] | unregister I|I-J|all | list | path I | "
    "announce [on|off] | "
    "attach I|I-J|all | detach I|I-J|all | status I | send I [delay=MS] HEX... | "
    "touch I [gap=MS] x,y|up ... | written I [clear] | stall I wr|rd|both | unstall I wr|rd|both | "
    "echo I on|off | stream I BYTES [burst=A-B] [gap=A-B] [seed=S] [lane=L] | stream I [stop] | "
    "check I start [lane=L] | check I [stop] | wait I wr|rd open|listening|closed [MS] | wait I received N [MS] | "
    "wait I sent [MS] | quit";

Answer execute(const std::string& line) {
    std::vector<std::string> t = split(line);
    if (t.empty()) return err("empty command");
    const std::string& c = t[0];
    if (c == "ping") return ok("modsim " + std::to_string(GetCurrentProcessId()));
    if (c == "help") return ok(kHelp);

    std::string why;
    if (c == "wait") {
        EnterCriticalSection(&g_cmd);
        Module* m = module_arg(t, 1, &why);
        LeaveCriticalSection(&g_cmd);
        return m ? cmd_wait(t, m) : err(why);
    }

    EnterCriticalSection(&g_cmd);
    Answer a = err("unknown command " + c + " (try help)");
    if (c == "register") a = cmd_register(t);
    else if (c == "attach") a = cmd_attach_detach(t, true);
    else if (c == "detach") a = cmd_attach_detach(t, false);
    else if (c == "unregister") a = cmd_unregister(t);
    else if (c == "announce") a = cmd_announce(t);
    else if (c == "info") {
        // For leak checks. Wine's GetProcessHandleCount gives 0; a new
        // handle takes the lowest free slot, so its value shows whether
        // handles pile up.
        HANDLE probe = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        uintptr_t handles = reinterpret_cast<uintptr_t>(probe) / 4;
        CloseHandle(probe);
        PROCESS_MEMORY_COUNTERS mem;
        memset(&mem, 0, sizeof mem);
        K32GetProcessMemoryInfo(GetCurrentProcess(), &mem, sizeof mem);
        unsigned att = 0;
        for (unsigned i = 0; i < kMaxModules; ++i)
            if (g_mods[i] && attached(g_mods[i])) ++att;
        a = ok("pid=" + std::to_string(GetCurrentProcessId()) + " lowest_free_handle=" + std::to_string(handles) +
               " workingset_kb=" + std::to_string(mem.WorkingSetSize / 1024) +
               " pagefile_kb=" + std::to_string(mem.PagefileUsage / 1024) +
               " registered=" + std::to_string(g_registered) + " attached=" + std::to_string(att));
    } else if (c == "list") {
        unsigned att = 0;
        for (unsigned i = 0; i < kMaxModules; ++i)
            if (g_mods[i] && attached(g_mods[i])) ++att;
        a = ok("registered=" + std::to_string(g_registered) + " attached=" + std::to_string(att));
    } else {
        static const char* const per[] = {"path", "status", "send", "touch", "written", "stall",
                                          "unstall", "echo", "stream", "check"};
        bool known = false;
        for (const char* p : per) known = known || c == p;
        if (known) {
            Module* m = module_arg(t, 1, &why);
            if (!m) a = err(why);
            else if (c == "path") a = t.size() == 2 ? ok(m->path) : err("usage: path I");
            else if (c == "status") a = cmd_status(m);
            else if (c == "send") a = cmd_send(t, m);
            else if (c == "touch") a = cmd_touch(t, m);
            else if (c == "written") a = cmd_written(t, m);
            else if (c == "stall") a = cmd_stall(t, m, true);
            else if (c == "unstall") a = cmd_stall(t, m, false);
            else if (c == "echo") a = cmd_echo(t, m);
            else if (c == "stream") a = cmd_stream(t, m);
            else if (c == "check") a = cmd_check(t, m);
        }
    }
    LeaveCriticalSection(&g_cmd);
    return a;
}

std::string format(const Answer& a) { return (a.good ? "ok" : "err") + (a.text.empty() ? "" : " " + a.text); }

void detach_all() {
    EnterCriticalSection(&g_cmd);
    for (unsigned i = 0; i < kMaxModules; ++i)
        if (g_mods[i]) detach_module(g_mods[i]);
    LeaveCriticalSection(&g_cmd);
}

// --- control pipe server ----------------------------------------------------

bool write_all(HANDLE pipe, const std::string& s, OVERLAPPED* ov) {
    ResetEvent(ov->hEvent);
    DWORD n = 0;
    if (!WriteFile(pipe, s.data(), static_cast<DWORD>(s.size()), nullptr, ov) && GetLastError() != ERROR_IO_PENDING)
        return false;
    return GetOverlappedResult(pipe, ov, &n, TRUE) && n == s.size();
}

DWORD WINAPI client_main(LPVOID arg) {
    HANDLE pipe = static_cast<HANDLE>(arg);
    OVERLAPPED ov;
    memset(&ov, 0, sizeof ov);
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::string pending;
    char buf[4096];
    bool quit = false, broken = false;
    while (!quit) {
        ResetEvent(ov.hEvent);
        DWORD n = 0;
        if (!ReadFile(pipe, buf, sizeof buf, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING) break;
        if (!GetOverlappedResult(pipe, &ov, &n, TRUE)) break;
        pending.append(buf, n);
        size_t nl;
        while (!quit && (nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            std::string answer;
            if (split(line) == std::vector<std::string>{"quit"}) {
                SetEvent(g_quitRequest);
                WaitForSingleObject(g_quitDone, INFINITE);
                answer = "ok bye";
                quit = true;
            } else {
                answer = format(execute(line));
            }
            if (!write_all(pipe, answer + "\n", &ov)) {
                broken = true;
                break;
            }
        }
        if (broken) break;
    }
    if (quit && !broken) FlushFileBuffers(pipe);
    CloseHandle(ov.hEvent);
    CloseHandle(pipe);
    EnterCriticalSection(&g_clientLock);
    --g_clients;
    g_lastClientGone = GetTickCount64();
    LeaveCriticalSection(&g_clientLock);
    if (quit) ExitProcess(0);
    return 0;
}

HANDLE new_control_instance(const std::string& name, bool first) {
    return CreateNamedPipeA(name.c_str(),
                            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 65536, 65536,
                            0, nullptr);
}

struct ServeOptions {
    std::string control = kDefaultControl;
    bool exitWithClient = false;
    DWORD graceMs = 2000;
    DWORD firstClientMs = 30000;
    std::vector<std::string> startup;  // commands run before serving
};

int serve(const ServeOptions& o) {
    InitializeCriticalSection(&g_cmd);
    InitializeCriticalSection(&g_clientLock);
    g_quitRequest = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_quitDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::string name = control_pipe_name(o.control);
    HANDLE inst = new_control_instance(name, true);
    if (inst == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "modsim: cannot create control pipe %s (error %lu; another modsim serving it?)\n",
                name.c_str(), GetLastError());
        return 3;
    }
    for (const std::string& c : o.startup) {
        std::string a = format(execute(c));
        log_line(c + " -> " + a);
        if (a.compare(0, 2, "ok") != 0) return 4;
    }
    log_line("serving " + name);

    OVERLAPPED ov;
    memset(&ov, 0, sizeof ov);
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ULONGLONG start = GetTickCount64();
    bool everConnected = false;
    for (;;) {
        ResetEvent(ov.hEvent);
        bool connected = ConnectNamedPipe(inst, &ov) != 0;
        DWORD e = connected ? 0 : GetLastError();
        if (e == ERROR_PIPE_CONNECTED) connected = true;
        else if (!connected && e != ERROR_IO_PENDING) {
            DisconnectNamedPipe(inst);
            Sleep(10);
            continue;
        }
        while (!connected) {
            HANDLE h[2] = {ov.hEvent, g_quitRequest};
            DWORD w = WaitForMultipleObjects(2, h, FALSE, 200);
            if (w == WAIT_OBJECT_0) {
                DWORD n;
                connected = GetOverlappedResult(inst, &ov, &n, FALSE) || GetLastError() == ERROR_PIPE_CONNECTED;
                if (!connected) {
                    DisconnectNamedPipe(inst);
                    break;
                }
            } else if (w == WAIT_OBJECT_0 + 1) {
                log_line("quit");
                detach_all();
                SetEvent(g_quitDone);
                // The asking client answers, flushes and ends the process;
                // should it hang, end anyway.
                Sleep(5000);
                ExitProcess(0);
            } else if (o.exitWithClient) {
                EnterCriticalSection(&g_clientLock);
                bool none = g_clients == 0;
                ULONGLONG since = everConnected ? g_lastClientGone : start;
                LeaveCriticalSection(&g_clientLock);
                DWORD limit = everConnected ? o.graceMs : (o.firstClientMs > o.graceMs ? o.firstClientMs : o.graceMs);
                if (none && GetTickCount64() - since >= limit) {
                    log_line(everConnected ? "control client gone, exiting" : "no control client came, exiting");
                    detach_all();
                    ExitProcess(5);
                }
            }
        }
        if (!connected) continue;
        EnterCriticalSection(&g_clientLock);
        ++g_clients;
        everConnected = true;
        LeaveCriticalSection(&g_clientLock);
        HANDLE th = CreateThread(nullptr, 256 * 1024, client_main, inst, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (th) CloseHandle(th);
        else {
            CloseHandle(inst);
            EnterCriticalSection(&g_clientLock);
            --g_clients;
            LeaveCriticalSection(&g_clientLock);
        }
        inst = INVALID_HANDLE_VALUE;
        while (inst == INVALID_HANDLE_VALUE) {
            inst = new_control_instance(name, false);
            if (inst == INVALID_HANDLE_VALUE) Sleep(50);
        }
    }
}

// --- ctl: a command-line client -------------------------------------------

int ctl(const std::string& control, DWORD waitMs, const std::vector<std::string>& cmds) {
    Client c;
    if (!c.connect(control, waitMs)) {
        fprintf(stderr, "modsim ctl: cannot connect to %s\n", control_pipe_name(control).c_str());
        return 2;
    }
    int rc = 0;
    auto run = [&](const std::string& line) {
        std::string a = c.command(line);
        fputs(a.c_str(), stdout);
        fputc('\n', stdout);
        fflush(stdout);
        if (a.compare(0, 2, "ok") != 0) rc = 1;
        return c.connected();
    };
    if (cmds.empty() || (cmds.size() == 1 && cmds[0] == "-")) {
        // Lines of any length ('#' starts a comment line).
        char chunk[4096];
        std::string s;
        bool more = true;
        while (more) {
            more = fgets(chunk, sizeof chunk, stdin) != nullptr;
            if (more) s += chunk;
            if (more && (s.empty() || s.back() != '\n')) continue;
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
            std::string line;
            line.swap(s);
            if (split(line).empty() || line[0] == '#') continue;
            if (!run(line)) break;
        }
    } else {
        for (const std::string& s : cmds)
            if (!run(s)) break;
    }
    return rc;
}

int usage() {
    fputs(
        "usage:\n"
        "  modsim serve [--control NAME] [--exit-with-client] [--grace MS] [--first-client MS]\n"
        "               [--pipe-buffer BYTES] [--quiet] [--quiet-plug] [--trace] [--register N]\n"
        "               [--ref-len L | --path-len P]\n"
        "               [--prefix S] [--attach I|I-J|all]\n"
        "  modsim ctl [--control NAME] [--wait MS] [COMMAND ...]   (no COMMAND or -: lines from stdin)\n"
        "  modsim path-len REFLEN                                  (device path length for a reference length)\n",
        stderr);
    return 2;
}

}  // namespace
}  // namespace modsim

int main(int argc, char** argv) {
    using namespace modsim;
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc < 2) return usage();
    std::string mode = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    auto value = [&](size_t& i) -> const char* { return i + 1 < args.size() ? args[++i].c_str() : nullptr; };

    if (mode == "serve") {
        ServeOptions o;
        std::string reg, attach, refLen, pathLen, prefix;
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            const char* v = nullptr;
            if (a == "--exit-with-client") o.exitWithClient = true;
            else if (a == "--quiet") g_verbose = false;
            else if (a == "--trace") g_moduleOptions.trace = true;
            else if (a == "--quiet-plug") set_announcing(false);
            else if (!(v = value(i))) return usage();
            else if (a == "--control") o.control = v;
            else if (a == "--grace") o.graceMs = static_cast<DWORD>(strtoul(v, nullptr, 10));
            else if (a == "--first-client") o.firstClientMs = static_cast<DWORD>(strtoul(v, nullptr, 10));
            else if (a == "--pipe-buffer") g_moduleOptions.pipeBuffer = static_cast<DWORD>(strtoul(v, nullptr, 10));
            else if (a == "--register") reg = v;
            else if (a == "--ref-len") refLen = v;
            else if (a == "--path-len") pathLen = v;
            else if (a == "--prefix") prefix = v;
            else if (a == "--attach") attach = v;
            else return usage();
        }
        if (!reg.empty()) {
            std::string c = "register " + reg;
            if (!refLen.empty()) c += " reflen=" + refLen;
            if (!pathLen.empty()) c += " pathlen=" + pathLen;
            if (!prefix.empty()) c += " prefix=" + prefix;
            o.startup.push_back(c);
        }
        if (!attach.empty()) o.startup.push_back("attach " + attach);
        return serve(o);
    }
    if (mode == "ctl") {
        std::string control = kDefaultControl;
        DWORD waitMs = 10000;
        std::vector<std::string> cmds;
        for (size_t i = 0; i < args.size(); ++i) {
            const char* v;
            if (args[i] == "--control" && (v = value(i))) control = v;
            else if (args[i] == "--wait" && (v = value(i))) waitMs = static_cast<DWORD>(strtoul(v, nullptr, 10));
            else cmds.push_back(args[i]);
        }
        return ctl(control, waitMs, cmds);
    }
    if (mode == "path-len" && args.size() == 1) {
        printf("%u\n", static_cast<unsigned>(path_len_for_ref(strtoul(args[0].c_str(), nullptr, 10))));
        return 0;
    }
    return usage();
}
