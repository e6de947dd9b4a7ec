#pragma once

#include <cstdint>

namespace cw {

// The machine's total physical memory in KB (1024 bytes), the remainder
// dropped; 0 when the system cannot tell. 64-bit: a 32-bit byte count would
// cap the figure at 4 GiB.
std::uint64_t TotalPhysicalMemoryKB();

}  // namespace cw
