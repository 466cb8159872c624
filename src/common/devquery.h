// Reading one interface's device path from the platform, and opening one of
// a module's pipes from a staged path. Shared by both editions.
#pragma once

#include "edition.h"

// The module interface class {E0B8C816-61B0-4DB1-8D7D-BCD4F0D6D9E7}.
extern const GUID ModuleClass;

// A scratch record for interface details: the platform's 32-bit size field,
// then a path area that holds the longest accepted path (259 characters)
// followed by a pipe suffix and a terminator.
struct DetailRecord {
  DWORD cbSize;
  char path[276];
};
static_assert(sizeof(DetailRecord) == 280, "scratch record is 280 bytes");

// Details longer than this are refused, so an accepted path has at most 259
// characters.
constexpr DWORD kMaxDetailSize = 264;

// What reading one member of a device information set gave.
enum class Member {
  kRead,      // its path is in the record
  kUnusable,  // it is there, but its detail is longer than kMaxDetailSize or
              // the platform will not give it: the members after it may be fine
  kEnd,       // no such member: the set ends before it
};

// Reads the device path of member `member` of `set` into rec.path.
Member read_member(HDEVINFO set, DWORD member, DetailRecord& rec);

// The same, true only when the path was read.
inline bool interface_query(HDEVINFO set, DWORD member, DetailRecord& rec) {
  return read_member(set, member, rec) == Member::kRead;
}

// Appends the pipe suffix of `dir` ("\PIPE01" write, "\PIPE02" read) to the
// path staged in rec.path and opens it exclusively for overlapped I/O in that
// direction. Returns the handle, INVALID_HANDLE_VALUE when refused.
HANDLE open_pipe(DetailRecord& rec, Direction dir);
