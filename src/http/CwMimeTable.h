#pragma once

// File name to MIME type. Two name=value lists map an extension with its
// leading dot to a type: ExtensionTypes is consulted first; DatabaseTypes
// only after a refill, for extensions the first list does not know.
//
// On Linux the first list comes from mime.types files (the system's, then
// the user's; later lines win) and the second from the shared MIME database
// glob files, laid over a compiled-in floor of the web's core types so that
// a machine without those files still serves a page correctly.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/CwStringList.h"

namespace cw {

struct TCwMimeSources {
  // mime.types format: a type followed by its extensions, "#" comments.
  std::vector<std::string> ExtensionFiles;
  // globs2 format: weight:type:glob[:flags].
  std::vector<std::string> DatabaseFiles;
};

class TCwMimeTable {
 public:
  // Lower-cased extension to its line in one of the lists.
  using TypeIndex = std::unordered_map<std::string, std::int32_t>;

  static constexpr std::string_view FallbackType = "application/octet-stream";

  // The system's sources: /etc/mime.types, ~/.mime.types;
  // /usr/share/mime/globs2, ~/.local/share/mime/globs2.
  static TCwMimeSources SystemSources();

  explicit TCwMimeTable(bool loadTypes);
  TCwMimeTable(bool loadTypes, TCwMimeSources sources);
  virtual ~TCwMimeTable() = default;
  TCwMimeTable(const TCwMimeTable&) = delete;
  TCwMimeTable& operator=(const TCwMimeTable&) = delete;

  // Fills both lists from the sources. A list whose source files have kept
  // their size and modification time since the last fill is not read again:
  // the result would be the same.
  virtual void LoadFromRegistry();

  // Never empty: FallbackType when no list knows the extension.
  std::string MediaTypeOf(std::string_view fileName);

  TCwStringList DatabaseTypes() const;
  TCwStringList ExtensionTypes() const;

  // The extension of the last path component, dot included; empty when it
  // has none.
  static std::string ExtensionOf(std::string_view fileName);
  // Whether bodies of a media type (parameters allowed) shrink when
  // compressed: text, scripts, data, markup, WebAssembly and fonts that are
  // not compressed inside already. Images, audio, video, archives and
  // WOFF/WOFF2 fonts do not, nor does an event stream, which never ends.
  static bool IsCompressible(std::string_view mediaType);

 private:
  struct FileStamp {
    bool exists = false;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    bool operator==(const FileStamp&) const = default;
  };

  mutable std::mutex lock_;
  TCwMimeSources sources_;
  TCwStringList databaseTypes_;
  TCwStringList extensionTypes_;
  TypeIndex databaseIndex_;
  TypeIndex extensionIndex_;
  std::vector<FileStamp> extensionStamps_;
  std::vector<FileStamp> databaseStamps_;
  bool floorLaid_ = false;

  void LoadLocked();
  static std::vector<FileStamp> StampsOf(const std::vector<std::string>& files);
};

}  // namespace cw
