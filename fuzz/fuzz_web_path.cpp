// A request path picks a file below the web root: the document handler
// decodes the path's escapes, refuses a NUL byte, expands the joined text
// lexically and serves only what lies inside the root (also a folder's
// index.html). Whatever the root and the path, what it accepts must lie
// inside the root as the kernel will resolve it, judged here by
// std::filesystem's own normalisation, not by the helpers under test.
//
// Input: the web root, a newline, the request path.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/FullPath.h"

namespace {

namespace fs = std::filesystem;

// The names a path walks through once "." and ".." are resolved (no
// symbolic links assumed); repeated and trailing separators drop out.
std::vector<std::string> Elements(const std::string& text) {
  fs::path path(text);
  if (path.is_relative()) path = fs::current_path() / path;
  std::vector<std::string> elements;
  for (const fs::path& element : path.lexically_normal().relative_path())
    if (!element.empty()) elements.push_back(element.string());
  return elements;
}

bool StartsWith(const std::vector<std::string>& elements, const std::vector<std::string>& prefix) {
  return elements.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), elements.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string root(input.substr(0, newline));
  const std::string_view requestPath = input.substr(newline + 1);

  const std::string joined = root + cw::DecodePathEscapes(requestPath);
  // Refused by the handler: the kernel would stop reading the name there.
  if (joined.find('\0') != std::string::npos) return 0;
  const std::string folder = cw::ExpandFolderPath(root);
  const std::string target = cw::ExpandFullPath(joined);
  const std::string index = cw::ExpandFullPath(target + "/index.html");

  // The expansion must name the file the kernel would open for the joined
  // text; otherwise the root check judges one file and another is served.
  if (Elements(target) != Elements(joined)) std::abort();

  const std::vector<std::string> rootElements = Elements(root);
  for (const std::string& candidate : {target, index}) {
    if (candidate.find('\0') != std::string::npos) std::abort();
    const bool accepted = cw::IsInsideFolder(candidate, folder);
    const std::vector<std::string> elements = Elements(candidate);
    const bool inside = StartsWith(elements, rootElements);
    if (accepted && !inside) std::abort();
    // A file of the site itself is never refused.
    if (inside && elements.size() > rootElements.size() && !accepted) std::abort();
  }
  return 0;
}
