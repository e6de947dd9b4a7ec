#include "handlers/FolderListing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <vector>

#include "support/CwHtmlText.h"

namespace cw {

namespace {

struct Entry {
  std::string Name;
  bool Folder = false;
  std::int64_t Size = 0;
  std::time_t Modified = 0;
};

std::string TimeText(std::time_t moment) {
  std::tm parts{};
  gmtime_r(&moment, &parts);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts));
}

std::string SizeText(const Entry& entry) {
  if (entry.Folder) return "-";
  return std::to_string(entry.Size);
}

std::string Row(std::string_view href, std::string_view label, const Entry* entry) {
  std::string row = "<tr><td><a href=\"";
  row += href;
  row += "\">";
  row += label;
  row += "</a></td><td>";
  if (entry != nullptr) {
    row += SizeText(*entry);
    row += "</td><td>";
    row += TimeText(entry->Modified);
  } else {
    row += "</td><td>";
  }
  row += "</td></tr>\n";
  return row;
}

}  // namespace

std::string PercentEncodePath(std::string_view path) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      out += c;
    } else {
      out += '%';
      out += Hex[byte >> 4];
      out += Hex[byte & 0x0F];
    }
  }
  return out;
}

std::string FolderListingPage(const std::string& folderPath, std::string_view urlPath) {
  std::vector<Entry> entries;
  std::size_t unlisted = 0;
  if (const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(folderPath.c_str()), &::closedir);
      folder) {
    while (const dirent* found = ::readdir(folder.get())) {
      const std::string name = found->d_name;
      if (name.empty() || name.front() == '.') continue;
      struct stat info {};
      if (::stat((folderPath + "/" + name).c_str(), &info) != 0) continue;
      if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) continue;
      if (entries.size() == MaxListedEntries) {
        ++unlisted;
        continue;
      }
      entries.push_back({name, S_ISDIR(info.st_mode), static_cast<std::int64_t>(info.st_size),
                         info.st_mtim.tv_sec});
    }
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.Folder != b.Folder) return a.Folder;
    return a.Name < b.Name;
  });

  const std::string title = "Index of " + HtmlEscape(urlPath);
  std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
                     "</title>\n<style>body{font-family:sans-serif}td{padding:0 1em 0 0}"
                     "td:nth-child(2){text-align:right}</style></head>\n<body><h1>" +
                     title +
                     "</h1>\n<table>\n<tr><th>Name</th><th>Size</th><th>Modified</th></tr>\n";
  if (urlPath.size() > 1) {
    std::string_view parent = urlPath.substr(0, urlPath.size() - 1);
    parent = parent.substr(0, parent.rfind('/') + 1);
    page += Row(PercentEncodePath(parent), "../", nullptr);
  }
  const std::string base(urlPath);
  for (const Entry& entry : entries) {
    const std::string suffix = entry.Folder ? "/" : "";
    page +=
        Row(PercentEncodePath(base + entry.Name + suffix), HtmlEscape(entry.Name) + suffix, &entry);
  }
  page += "</table>\n";
  if (unlisted > 0) page += "<p>" + std::to_string(unlisted) + " more entries not listed.</p>\n";
  page += "</body></html>\n";
  return page;
}

}  // namespace cw
