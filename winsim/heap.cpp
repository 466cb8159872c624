// The heap the library allocates from, with its fault rules and the count of
// live blocks.
#include "state.h"

#include <cstdlib>

using namespace winsim::internal;

extern "C" void* winsim_malloc(size_t n) {
  Lock l(mu);
  bool fail = false;
  for (Rule& r : st().alloc_rules) {
    ++r.seen;
    if (r.seen == r.nth || (r.and_after && r.seen > r.nth)) fail = true;
  }
  if (fail) return nullptr;
  void* p = std::malloc(n ? n : 1);
  if (p) st().blocks.insert(p);
  return p;
}

extern "C" void winsim_free(void* p) {
  if (!p) return;
  Lock l(mu);
  st().blocks.erase(p);
  std::free(p);
}
