// GetByteFromWord as an entry point of its own, for builds that do not export
// it as a second name of GetByteFromDword.
#include "tavro_dll.h"

extern "C" uint8_t TAVRO_CALL GetByteFromWord(uint16_t value, int index) {
  // The value is cut to 16 bits at the call, so bytes 2 and 3 are 0 as for
  // any other index outside 0..1.
  return GetByteFromDword(value, index);
}
