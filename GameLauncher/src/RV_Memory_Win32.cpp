// The Windows side of available memory: the physical memory that the system still has free,
// bounded by what is left of the process's own address space.
#include "RV_Memory.h"

#include <windows.h>

#include <algorithm>

namespace RVMemory {
int64_t AvailableBytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return -1;
  // ullAvailPhys is what can be had without paging; ullAvailVirtual bounds the process itself.
  return static_cast<int64_t>(std::min(status.ullAvailPhys, status.ullAvailVirtual));
}
}  // namespace RVMemory
