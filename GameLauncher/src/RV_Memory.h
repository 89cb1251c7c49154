#pragma once
// What the machine can still give the program.
#include <cstdint>

namespace RVMemory {
// Bytes that can be allocated without swapping: the kernel's MemAvailable, or what the
// process's control group still allows when that is less; -1 when unknown.
int64_t AvailableBytes();
}  // namespace RVMemory
