// Fuzzes the legacy edition tavro over the scripted platform of script.h:
// its count, opens, closes and transfers, with device numbers up to and past
// its 127 slots, among plugs, unplugs, fates and failures.
#include "script.h"
#include "legacy_tables.h"

namespace {

std::string call(fuzz::Script& s, uint64_t* budget) {
  const uint32_t d = fuzz::device_number(s, LEGACY_MAX_DEVICES);
  const std::string on = "(" + std::to_string(d) + ")";
  switch (s.below(7)) {
    case 0: {
      const uint32_t n = TAVROGetDeviceCount();
      if (n > static_cast<uint32_t>(winsim::interface_count())) fuzz::fail("TAVROGetDeviceCount", "too many");
      return "TAVROGetDeviceCount";
    }
    case 1:
      TAVROOpenWr(d);
      return "TAVROOpenWr" + on;
    case 2:
      TAVROOpenRd(d);
      return "TAVROOpenRd" + on;
    case 3:
      TAVROCloseWr(d);
      return "TAVROCloseWr" + on;
    case 4:
      TAVROCloseRd(d);
      return "TAVROCloseRd" + on;
    case 5: {
      const bool read = s.byte() & 1;
      fuzz::Buffer buffer(s.below(65));
      fuzz::Count count(s);
      const uint32_t t = fuzz::timeout(s);
      const std::string name = (read ? "TAVRORead" : "TAVROWrite") + on;
      *budget = read ? 2ull * t : t;
      if (read)
        TAVRORead(d, buffer.data, buffer.length, count.ptr(), t);
      else
        TAVROWrite(d, buffer.data, buffer.length, count.ptr(), t);
      count.check(name, buffer.length);
      return name;
    }
    default: {
      fuzz::Count count(s);
      const uint32_t t = fuzz::timeout(s);
      *budget = t;
      TAVROWriteByte(d, s.byte(), count.ptr(), t);
      count.check("TAVROWriteByte" + on, 1);
      return "TAVROWriteByte" + on;
    }
  }
}

const fuzz::Edition kEdition = {
    "tavro",
    LEGACY_MAX_DEVICES,
    [](uint32_t d, bool write) { return write ? LegacyChannels[d].hWrite : LegacyChannels[d].hRead; },
    [] { return size_t{0}; },  // no registry, no path copies
    call,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Driver(kEdition).run(data, size);
  return 0;
}
