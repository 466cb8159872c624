// Fuzzes tavro_dll over the scripted platform of script.h: every export that
// touches the platform, with device numbers, registry numbers and ids from
// the script, among plugs, unplugs, fates and failures.
#include "module.h"
#include "script.h"
#include "tables.h"

namespace {

// Half the draws take the id the library gives for registry number 0 to 7, because a random word
// would hardly ever name a real module.
uint32_t id(fuzz::Script& s) {
  switch (s.below(4)) {
    case 0: return ID_NONE;
    case 1: return s.word();
    default: return TAVRORegDevNoToId(s.below(8));
  }
}

uint32_t registry_number(fuzz::Script& s) {
  const uint8_t b = s.byte();
  switch (b % 8) {
    // The count itself is the first number past the filled rows, the nearest one that must find
    // nothing.
    case 0: return RegDevCount;
    case 1: return MAX_DEVICES;
    case 2: return 0xFFFFFFFFu;
    // Remainders 3 to 7 become 3, 4, 5, 0 and 1: a byte of 14 leaves 6, which wraps to 0.
    default: return b % 8 % 6;
  }
}

// An answer must index the table or be DEVNO_NONE, the one value allowed outside it.
void expect_number(const std::string& step, uint32_t n) {
  if (n >= MAX_DEVICES && n != DEVNO_NONE) fuzz::fail(step, "answered " + std::to_string(n));
}

// The handles the script opened, closed or not: a closed one must be
// refused like a made-up one.
TAVRO_MODULE Handles[4];

TAVRO_MODULE handle(fuzz::Script& s) {
  const uint8_t b = s.byte();
  switch (b % 8) {
    case 0: return nullptr;
    case 1: return reinterpret_cast<TAVRO_MODULE>(static_cast<uintptr_t>(s.word()));
    // Remainders 2 to 7 pick entries 2, 3, 0, 1, 2, 3, so every entry is reached. One that no open
    // has filled yet is null.
    default: return Handles[b % 4];
  }
}

// A case that leaves budget alone keeps the driver's 0, so any simulated time it spends waiting
// fails the step.
std::string module_call(fuzz::Script& s, uint64_t* budget) {
  switch (s.below(8)) {
    case 0: case 1: {
      // Starts null so that a handle written by a failed open is noticed.
      TAVRO_MODULE m = nullptr;
      const uint32_t i = s.below(4);
      if (TAVROOpenModule(id(s), &m)) {
        // This may overwrite the last copy of a handle that is still open. The leak check counts
        // through module_holdings rather than this array, so such a handle is still accounted for.
        Handles[i] = m;
      } else if (m) {
        fuzz::fail("TAVROOpenModule", "failed and gave a handle");
      }
      return "TAVROOpenModule";
    }
    case 2: case 3: {
      const bool read = s.byte() & 1;
      fuzz::Buffer buffer(s.below(65));
      fuzz::Count count(s);
      const uint32_t t = fuzz::timeout(s);
      const std::string name = read ? "TAVROReadModule" : "TAVROWriteModule";
      // A transfer may wait twice: its first try and the one on a fresh channel.
      *budget = 2ull * t;
      TAVRO_MODULE m = handle(s);
      if (read)
        TAVROReadModule(m, buffer.data, buffer.length, count.ptr(), t);
      else
        TAVROWriteModule(m, buffer.data, buffer.length, count.ptr(), t);
      // Checked whatever the transfer answered: a failed one may not report more bytes than it was
      // given either.
      count.check(name, buffer.length);
      return name;
    }
    case 4: TAVROCancelModule(handle(s)); return "TAVROCancelModule";
    case 5: TAVROCloseModule(handle(s)); return "TAVROCloseModule";
    case 6: expect_number("TAVROModuleDevNo", TAVROModuleDevNo(handle(s))); return "TAVROModuleDevNo";
    default: {
      char path[300];
      // below draws a single byte, so size is 0 to 255 and stays inside path.
      const uint32_t size = s.below(300);
      const uint32_t n = TAVROGetPath(id(s), path, size);
      // The test on n comes first: 0 would index before the array, and an n above size would look
      // past the space the call was offered.
      if (n > 0 && n <= size && path[n - 1] != '\0') fuzz::fail("TAVROGetPath", "no terminator");
      return "TAVROGetPath";
    }
  }
}

// The queues the script made, and the buffers of started transfers, one per
// handle and direction: static, so that they outlive every transfer.
TAVRO_QUEUE Queues[2];
uint8_t StartedBuffers[4][2][64];

TAVRO_QUEUE queue(fuzz::Script& s) {
  const uint8_t b = s.byte();
  switch (b % 6) {
    case 0: return nullptr;
    case 1: return reinterpret_cast<TAVRO_QUEUE>(static_cast<uintptr_t>(s.word()));
    // Since 6 is even, b % 2 stays evenly spread over remainders 2 to 5: a byte of 15 leaves 3 and
    // picks Queues[1].
    default: return Queues[b % 2];
  }
}

std::string queue_call(fuzz::Script& s, uint64_t* budget) {
  switch (s.below(7)) {
    case 0: {
      TAVRO_QUEUE q = nullptr;
      const uint32_t i = s.below(2);
      if (TAVROCreateQueue(&q)) {
        Queues[i] = q;
      } else if (q) {
        fuzz::fail("TAVROCreateQueue", "failed and gave a queue");
      }
      return "TAVROCreateQueue";
    }
    case 1: case 2: {
      const bool read = s.byte() & 1;
      const uint32_t i = s.below(4);
      // At most 64, the size of one entry of StartedBuffers; a larger bound here needs larger
      // buffers there.
      const uint32_t length = s.below(65);
      const uint32_t t = fuzz::timeout(s);
      // An odd byte takes the handle that buffer i belongs to. An even one draws freely, so a
      // transfer on another module may use the same buffer.
      TAVRO_MODULE m = s.byte() & 1 ? Handles[i] : handle(s);
      uint8_t* buffer = StartedBuffers[i][read];
      if (read)
        TAVROStartRead(m, buffer, length, t, queue(s), s.byte());
      else
        TAVROStartWrite(m, buffer, length, t, queue(s), s.byte());
      // The budget is still 0 here: a start has to return without waiting, however long the
      // time-out it was given.
      return read ? "TAVROStartRead" : "TAVROStartWrite";
    }
    case 3: {
      TAVRO_COMPLETION c{0, nullptr, 0xA5A5A5A5u, 0};
      const uint32_t t = fuzz::timeout(s);
      *budget = t;
      // Neither start asks for more than 64 bytes, so a larger count is wrong whichever earlier
      // step began the transfer.
      if (TAVROGetCompletion(queue(s), &c, t) && c.transferred > 64)
        fuzz::fail("TAVROGetCompletion", "a transfer of " + std::to_string(c.transferred) + " bytes");
      return "TAVROGetCompletion";
    }
    case 4: TAVROCancelTransfer(queue(s), s.byte()); return "TAVROCancelTransfer";
    case 5: TAVROPostCompletion(queue(s), s.byte()); return "TAVROPostCompletion";
    // The entry keeps its value after the close, so later steps also call with a closed queue.
    default: TAVROCloseQueue(queue(s)); return "TAVROCloseQueue";
  }
}

std::string call(fuzz::Script& s, uint64_t* budget) {
  const uint32_t d = fuzz::device_number(s, MAX_DEVICES);
  const std::string on = "(" + std::to_string(d) + ")";
  // A quarter of the calls go to modules and a sixth of the rest, an eighth overall, to queues;
  // five eighths reach the switch. The device number is drawn before this, so its byte is used up
  // on every path.
  if (s.below(4) == 0) return module_call(s, budget);
  if (s.below(6) == 0) return queue_call(s, budget);
  switch (s.below(17)) {
    case 0: {
      const uint32_t n = TAVROGetDeviceCount();
      // interface_count includes unplugged interfaces, so this is an upper bound and not the exact
      // count expected.
      if (n > static_cast<uint32_t>(winsim::interface_count())) fuzz::fail("TAVROGetDeviceCount", "too many");
      return "TAVROGetDeviceCount";
    }
    case 1: {
      const uint32_t n = TAVROGetRegDevCount();
      if (n > static_cast<uint32_t>(winsim::interface_count())) fuzz::fail("TAVROGetRegDevCount", "too many");
      return "TAVROGetRegDevCount";
    }
    // The answers of opens and closes are ignored, since scripted failures make either one
    // possible. What counts is the driver's check after the step, which matches open files against
    // slots and module handles.
    case 2: TAVROOpenWr(d); return "TAVROOpenWr" + on;
    case 3: TAVROOpenRd(d); return "TAVROOpenRd" + on;
    case 4: TAVROOpenByIdWr(id(s)); return "TAVROOpenByIdWr";
    case 5: TAVROOpenByIdRd(id(s)); return "TAVROOpenByIdRd";
    case 6: TAVROCloseWr(d); return "TAVROCloseWr" + on;
    case 7: TAVROCloseRd(d); return "TAVROCloseRd" + on;
    case 8: case 9: {
      const bool read = s.byte() & 1;
      fuzz::Buffer buffer(s.below(65));
      fuzz::Count count(s);
      const uint32_t t = fuzz::timeout(s);
      const std::string name = (read ? "TAVRORead" : "TAVROWrite") + on;
      // A read may wait twice: its first transfer and the one after a reopen.
      *budget = read ? 2ull * t : t;
      if (read)
        TAVRORead(d, buffer.data, buffer.length, count.ptr(), t);
      else
        TAVROWrite(d, buffer.data, buffer.length, count.ptr(), t);
      count.check(name, buffer.length);
      return name;
    }
    case 10: {
      fuzz::Count count(s);
      const uint32_t t = fuzz::timeout(s);
      *budget = t;
      TAVROWriteByte(d, s.byte(), count.ptr(), t);
      count.check("TAVROWriteByte" + on, 1);
      return "TAVROWriteByte" + on;
    }
    case 11: TAVRODevNoToId(d); return "TAVRODevNoToId" + on;
    case 12: expect_number("TAVRODevNoToRegDevNo", TAVRODevNoToRegDevNo(d)); return "TAVRODevNoToRegDevNo" + on;
    case 13: expect_number("TAVROIdToDevNo", TAVROIdToDevNo(id(s))); return "TAVROIdToDevNo";
    case 14:
      expect_number("TAVRORegDevNoToDevNo", TAVRORegDevNoToDevNo(registry_number(s)));
      return "TAVRORegDevNoToDevNo";
    case 15: TAVRORegDevNoToId(registry_number(s)); return "TAVRORegDevNoToId";
    default: expect_number("TAVROIdToRegDevNo", TAVROIdToRegDevNo(id(s))); return "TAVROIdToRegDevNo";
  }
}

// The initialisers follow the field order of fuzz::Edition. The last two replace defaults that
// report nothing held outside the slots and no transfer started.
const fuzz::Edition kEdition = {
    "tavro_dll",
    MAX_DEVICES,
    [](uint32_t d, bool write) { return write ? ChannelTable[d].hWrite : ChannelTable[d].hRead; },
    [] {
      // The driver compares this with the live heap blocks after each step, so a copy that is
      // lost, or freed while its row still points to it, shows as a difference.
      size_t n = 0;
      for (const RegistryRow& row : RegistryTable) n += row.path != nullptr;
      return n;
    },
    call,
    [] {
      const ModuleHoldings h = module_holdings();
      // The driver wants the number of open events matched exactly, so those of the queues are
      // added to those of the module handles.
      return std::make_pair(h.files, h.events + queue_events());
    },
    started_running,
};

}  // namespace

// A fault aborts inside run, so 0 is returned only when every step passed. By then run has
// detached the library, and the next input can attach it again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Driver(kEdition).run(data, size);
  return 0;
}
