#pragma once

// The whole content of a file, bytes as they are; empty when it cannot be
// read.

#include <fstream>
#include <iterator>
#include <string>

namespace cw::test {

inline std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace cw::test
