#include "devquery.h"

#include <stddef.h>
#include <string.h>

const GUID ModuleClass = TAVRO_INTERFACE_CLASS_INIT;

Member read_member(HDEVINFO set, DWORD member, DetailRecord& rec) {
  SP_DEVICE_INTERFACE_DATA data;
  memset(&data, 0, sizeof data);
  data.cbSize = sizeof data;
  if (!SetupDiEnumDeviceInterfaces(set, nullptr, &ModuleClass, member, &data)) return Member::kEnd;

  // The size query fails by design (no buffer); only the size it reports
  // counts. One that reports nothing leaves 0, which the detail call refuses.
  DWORD required = 0;
  SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
  if (required > kMaxDetailSize) return Member::kUnusable;

  rec.cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(&rec);
  if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr)) return Member::kUnusable;
  // The path must end inside what the platform said it wrote.
  const size_t head = offsetof(DetailRecord, path);
  if (required > head && memchr(rec.path, 0, required - head) != nullptr) return Member::kRead;
  return Member::kUnusable;
}

HANDLE open_pipe(DetailRecord& rec, Direction dir) {
  static const char kSuffix[2][8] = {"\\PIPE01", "\\PIPE02"};
  const size_t n = strlen(rec.path);
  memcpy(rec.path + n, kSuffix[dir], sizeof kSuffix[dir]);
  return CreateFileA(rec.path, dir == kWrite ? GENERIC_WRITE : GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
}
