/*
 * Takes the smaller of two kernel figures, the machine's available memory and the room left in the
 * process's control group, where -1 marks a figure that is missing and gives way to the other.
 */
#include "RV_Memory.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace {
int64_t MemAvailable() {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    std::istringstream fields(line);
    std::string key, unit;
    int64_t value = -1;
    // A value in kB is turned into bytes: 8000 kB gives 8192000.
    if (fields >> key >> value >> unit && key == "MemAvailable:") return unit == "kB" ? value * 1024 : value;
  }
  return -1;
}

// A limit set on the process's (version 2) control group, less what the group uses; -1 if none.
int64_t ControlGroupLeft() {
  std::ifstream self("/proc/self/cgroup");
  std::string line, group;
  while (std::getline(self, line))
    if (line.rfind("0::", 0) == 0) group = line.substr(3);
  if (group.empty()) return -1;
  const std::string folder = "/sys/fs/cgroup" + (group == "/" ? std::string() : group);
  std::ifstream maxFile(folder + "/memory.max"), currentFile(folder + "/memory.current");
  int64_t limit = -1, current = -1;
  if (!(maxFile >> limit) || !(currentFile >> current)) return -1;  // "max" means no limit
  // A group above its limit gives 0, since a negative result would pass for unknown and be ignored
  // by AvailableBytes.
  return std::max<int64_t>(limit - current, 0);
}
}  // namespace

namespace RVMemory {
int64_t AvailableBytes() {
  const int64_t machine = MemAvailable();
  const int64_t group = ControlGroupLeft();
  if (machine < 0) return group;
  return group < 0 ? machine : std::min(machine, group);
}
}  // namespace RVMemory
