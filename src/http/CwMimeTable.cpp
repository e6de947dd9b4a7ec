#include "http/CwMimeTable.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <unordered_map>

#include "support/CwHttpGrammar.h"

namespace cw {

namespace {

// Served correctly even where the machine has no MIME database.
constexpr std::pair<std::string_view, std::string_view> CoreWebTypes[] = {
    {".html", "text/html"},        {".htm", "text/html"},
    {".css", "text/css"},          {".js", "text/javascript"},
    {".mjs", "text/javascript"},   {".json", "application/json"},
    {".map", "application/json"},  {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"}, {".png", "image/png"},
    {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},         {".webp", "image/webp"},
    {".avif", "image/avif"},       {".ico", "image/vnd.microsoft.icon"},
    {".woff", "font/woff"},        {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},          {".txt", "text/plain"},
    {".xml", "application/xml"},   {".pdf", "application/pdf"},
    {".mp4", "video/mp4"},         {".webm", "video/webm"},
    {".mp3", "audio/mpeg"},        {".webmanifest", "application/manifest+json"},
};

std::string HomeFolder() {
  // The account database rather than the environment: the server takes no
  // configuration from environment variables.
  long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(static_cast<std::size_t>(bufferSize > 0 ? bufferSize : 16384), '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr)
    return {};
  return found->pw_dir;
}

// Name lookups ignore case and take the first matching line, as the list's
// own lookup does, but in constant time: the tables hold thousands of lines
// and are consulted on every request.
// The list's SetValue for a non-empty value, without its linear search.
void SetIndexedValue(TCwStringList& types, TCwMimeTable::TypeIndex& index, std::string_view name,
                     std::string_view type) {
  std::string line = std::string(name) + "=" + std::string(type);
  const auto [found, added] = index.emplace(AsciiLower(name), types.Count());
  if (added)
    types.Add(std::move(line));
  else
    types.Put(found->second, std::move(line));
}

// Extensions named in mime.types files, in file order, so later lines win.
void ReadExtensionFile(const std::string& fileName, TCwStringList& types,
                       TCwMimeTable::TypeIndex& index) {
  std::ifstream in(fileName);
  std::string line;
  while (std::getline(in, line)) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string type, extension;
    if (!(words >> type) || type.find('/') == std::string::npos) continue;
    while (words >> extension) SetIndexedValue(types, index, "." + extension, type);
  }
}

// Simple "*.ext" globs of a globs2 file. Within one file the highest weight
// wins; at equal weight a glob written in lower case beats one in another
// case (lookups ignore case, so "*.C" would otherwise shadow "*.c"), then
// the first listed. Case-sensitive globs are left out for the same reason.
void ReadDatabaseFile(const std::string& fileName, TCwStringList& types,
                      TCwMimeTable::TypeIndex& index) {
  struct Choice {
    int weight;
    bool lowerCase;
    std::string extension;
    std::string type;
  };
  std::map<std::string, Choice> chosen;
  std::vector<std::string> order;
  std::ifstream in(fileName);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, ':');) fields.push_back(field);
    if (fields.size() < 3) continue;
    const std::string& glob = fields[2];
    if (fields.size() > 3 && ("," + fields[3] + ",").find(",cs,") != std::string::npos) continue;
    if (!glob.starts_with("*.") || glob.size() < 3 ||
        glob.find_first_of("*?[]/", 1) != std::string::npos)
      continue;
    int weight = 50;
    try {
      weight = std::stoi(fields[0]);
    } catch (const std::exception&) {
      continue;
    }
    const std::string extension = glob.substr(1);
    const std::string key = AsciiLower(extension);
    const Choice candidate{weight, key == extension, extension, fields[1]};
    auto found = chosen.find(key);
    if (found == chosen.end()) {
      chosen.emplace(key, candidate);
      order.push_back(key);
    } else if (candidate.weight > found->second.weight ||
               (candidate.weight == found->second.weight && candidate.lowerCase &&
                !found->second.lowerCase)) {
      found->second = candidate;
    }
  }
  for (const auto& key : order) {
    const Choice& choice = chosen.at(key);
    SetIndexedValue(types, index, choice.extension, choice.type);
  }
}

}  // namespace

TCwMimeSources TCwMimeTable::SystemSources() {
  TCwMimeSources sources;
  sources.ExtensionFiles.push_back("/etc/mime.types");
  sources.DatabaseFiles.push_back("/usr/share/mime/globs2");
  const std::string home = HomeFolder();
  if (!home.empty()) {
    sources.ExtensionFiles.push_back(home + "/.mime.types");
    sources.DatabaseFiles.push_back(home + "/.local/share/mime/globs2");
  }
  return sources;
}

TCwMimeTable::TCwMimeTable(bool loadTypes) : TCwMimeTable(loadTypes, SystemSources()) {}

TCwMimeTable::TCwMimeTable(bool loadTypes, TCwMimeSources sources) : sources_(std::move(sources)) {
  if (loadTypes) LoadFromRegistry();
}

std::vector<TCwMimeTable::FileStamp> TCwMimeTable::StampsOf(const std::vector<std::string>& files) {
  std::vector<FileStamp> stamps;
  for (const auto& file : files) {
    struct stat info {};
    FileStamp stamp;
    if (::stat(file.c_str(), &info) == 0) {
      stamp.exists = true;
      stamp.size = static_cast<std::int64_t>(info.st_size);
      stamp.modifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                         static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    }
    stamps.push_back(stamp);
  }
  return stamps;
}

void TCwMimeTable::LoadFromRegistry() {
  std::scoped_lock guard(lock_);
  LoadLocked();
}

void TCwMimeTable::LoadLocked() {
  // Files of one list are read again together, in order, so a later file
  // still wins over an earlier one that changed.
  std::vector<FileStamp> stamps = StampsOf(sources_.ExtensionFiles);
  if (stamps != extensionStamps_) {
    for (const auto& file : sources_.ExtensionFiles)
      ReadExtensionFile(file, extensionTypes_, extensionIndex_);
    extensionStamps_ = std::move(stamps);
  }
  stamps = StampsOf(sources_.DatabaseFiles);
  if (stamps != databaseStamps_) {
    for (const auto& file : sources_.DatabaseFiles)
      ReadDatabaseFile(file, databaseTypes_, databaseIndex_);
    databaseStamps_ = std::move(stamps);
  }
  // The floor only fills gaps, so the machine's own database wins.
  if (!floorLaid_) {
    for (const auto& [extension, type] : CoreWebTypes) {
      if (!databaseIndex_.contains(AsciiLower(extension)))
        SetIndexedValue(databaseTypes_, databaseIndex_, extension, type);
    }
    floorLaid_ = true;
  }
}

std::string TCwMimeTable::ExtensionOf(std::string_view fileName) {
  const std::size_t slash = fileName.rfind('/');
  const std::string_view last =
      slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(last.substr(dot));
}

std::string TCwMimeTable::MediaTypeOf(std::string_view fileName) {
  const std::string extension = ExtensionOf(fileName);
  // No list holds an empty name, so a refill could not change the answer.
  if (extension.empty()) return std::string(FallbackType);
  std::scoped_lock guard(lock_);
  const std::string key = AsciiLower(extension);
  if (const auto found = extensionIndex_.find(key); found != extensionIndex_.end())
    return extensionTypes_.ValueAt(found->second);
  LoadLocked();
  if (const auto found = databaseIndex_.find(key); found != databaseIndex_.end())
    return databaseTypes_.ValueAt(found->second);
  return std::string(FallbackType);
}

TCwStringList TCwMimeTable::DatabaseTypes() const {
  std::scoped_lock guard(lock_);
  return databaseTypes_;
}

TCwStringList TCwMimeTable::ExtensionTypes() const {
  std::scoped_lock guard(lock_);
  return extensionTypes_;
}

bool TCwMimeTable::IsCompressible(std::string_view mediaType) {
  const std::string type =
      AsciiLower(TrimOptionalWhitespace(mediaType.substr(0, mediaType.find(';'))));
  if (type == "text/event-stream") return false;
  if (type.starts_with("text/")) return true;
  if (type.ends_with("+json") || type.ends_with("+xml")) return true;
  static constexpr std::string_view Compressible[] = {
      "application/javascript",
      "application/x-javascript",
      "application/ecmascript",
      "application/json",
      "application/xml",
      "application/wasm",
      "application/x-ndjson",
      "application/graphql",
      "application/x-yaml",
      "application/yaml",
      "application/toml",
      "application/x-sh",
      "application/rtf",
      "application/postscript",
      "application/vnd.ms-fontobject",
      "application/x-font-ttf",
      "application/x-font-otf",
      "application/font-sfnt",
      "font/ttf",
      "font/otf",
      "font/sfnt",
      "font/collection",
  };
  for (std::string_view known : Compressible)
    if (type == known) return true;
  return false;
}

}  // namespace cw
