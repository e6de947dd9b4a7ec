#include "handlers/FullPath.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include "support/CwGlobal.h"

namespace cw {

namespace {

std::string CurrentFolder() {
  std::unique_ptr<char, decltype(&std::free)> folder(getcwd(nullptr, 0), &std::free);
  if (!folder) throw std::system_error(errno, std::generic_category(), "getcwd");
  return folder.get();
}

}  // namespace

std::string DecodePathEscapes(std::string_view path) {
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      const int high = HexDigitValue(path[i + 1]);
      const int low = HexDigitValue(path[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    decoded.push_back(path[i]);
  }
  return decoded;
}

std::string ExpandFullPath(std::string_view path) {
  std::string relativeTo;
  if (path.empty() || path.front() != '/') {
    relativeTo = CurrentFolder();
    relativeTo += '/';
  }
  // Built in place, one segment after another, so that a request's path
  // costs one allocation: ".." cuts the result back to its last separator.
  std::string result;
  result.reserve(relativeTo.size() + path.size() + 1);
  const auto appendSegments = [&result](std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('/', start);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view segment = text.substr(start, end - start);
      if (segment.empty() || segment == ".") {
        // Repeated separators and "." add nothing.
      } else if (segment == "..") {
        if (!result.empty()) result.resize(result.rfind('/'));
      } else {
        result += '/';
        result += segment;
      }
      start = end + 1;
    }
  };
  // The folder ends in a separator, so its segments and the path's are
  // those of the two joined.
  appendSegments(relativeTo);
  appendSegments(path);
  if (result.empty()) return "/";
  if (!path.empty() && path.back() == '/') result += '/';
  return result;
}

std::string ExpandFolderPath(std::string_view path) {
  std::string folder = ExpandFullPath(path);
  if (folder.back() != '/') folder += '/';
  return folder;
}

bool IsInsideFolder(std::string_view target, std::string_view folderWithSeparator) {
  return target.starts_with(folderWithSeparator);
}

}  // namespace cw
