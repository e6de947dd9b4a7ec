#pragma once

// Small files kept open between answers. Opening and closing a file costs
// two system calls and a walk of its name on every request; a kept
// descriptor costs one look at the name (stat). A descriptor is used only
// while its name still leads to the same unchanged file (device, inode and
// change time: a write or a new mode opens it again, as a new open would
// judge it), so what is read is the file as it is now, and the validators
// come from that look. A name that leads nowhere any more lets its file go. A file
// deleted while it is kept holds its space until it is pushed out, which
// the bounds on size and count keep small.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "support/CwFileDescriptor.h"
#include "tcp/CwStream.h"

namespace cw {

class TCwOpenFileCache {
 public:
  static constexpr std::size_t MaxFiles = 256;
  static constexpr std::int64_t MaxFileSize = 1024 * 1024;

  // The file open for reading, from the cache when the name still leads to
  // the kept file. Raises std::system_error as opening a TCwFileStream does.
  // looked: what a stat of the name told just before, when the caller made
  // one; otherwise the cache looks itself.
  std::unique_ptr<TCwFileStream> Open(const std::string& fileName,
                                      const struct stat* looked = nullptr);

  std::size_t KeptCount() const;

 private:
  struct Kept {
    std::shared_ptr<const TCwFileDescriptor> File;
    dev_t Device = 0;
    ino_t Inode = 0;
    timespec Changed{};
    std::uint64_t LastUse = 0;
  };
  // Under lock_, with a place free for one more.
  void MakeRoomLocked();

  mutable std::mutex lock_;
  std::unordered_map<std::string, Kept> kept_;
  std::uint64_t uses_ = 0;
};

}  // namespace cw
