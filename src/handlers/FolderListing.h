#pragma once

// The generated page of a folder without index.html: its sub-folders first,
// then its files, each by name, with size and modification time, and a link
// to the parent folder. Names are escaped for HTML and their links
// percent-encoded, so that a name such as <b>&"x".html cannot bring markup
// or break out of its link. Names beginning with "." are not shown, nor is
// anything that is neither a file nor a folder.

#include <cstddef>
#include <string>
#include <string_view>

namespace cw {

// At most this many entries are listed; a note says how many more there are.
constexpr std::size_t MaxListedEntries = 10000;

// The page for the folder at folderPath (on disk), which the web root serves
// at urlPath (decoded, beginning and ending with "/").
std::string FolderListingPage(const std::string& folderPath, std::string_view urlPath);

// Every byte outside the unreserved characters and "/" as %XX.
std::string PercentEncodePath(std::string_view path);

}  // namespace cw
