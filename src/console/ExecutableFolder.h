#pragma once

#include <string>

namespace cw {

// The folder of the running executable with a trailing "/". Raises
// std::system_error when the system cannot name the executable.
std::string ExecutableFolder();

}  // namespace cw
