/*
 * Reads the kernel's sysinfo totals and converts total RAM to whole kilobytes.
 */
#include "window/SystemMemory.h"

#include <sys/sysinfo.h>

namespace cw {

std::uint64_t TotalPhysicalMemoryKB() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  // A mem_unit of 0 is taken as 1-byte units.
  const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  return static_cast<std::uint64_t>(info.totalram) * unit / 1024;
}

}  // namespace cw
