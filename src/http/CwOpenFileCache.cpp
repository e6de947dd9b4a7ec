#include "http/CwOpenFileCache.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace cw {

std::unique_ptr<TCwFileStream> TCwOpenFileCache::Open(const std::string& fileName,
                                                      const struct stat* looked) {
  struct stat seen {};
  if (looked != nullptr) {
    seen = *looked;
  } else if (::stat(fileName.c_str(), &seen) != 0) {
    const int error = errno;
    {
      std::scoped_lock guard(lock_);
      kept_.erase(fileName);
    }
    throw std::system_error(error, std::generic_category(), fileName);
  }
  // Only plain files are kept: opening anything else keeps its own rules
  // (and a FIFO's open would wait for a writer, here under no lock).
  const bool keepable = S_ISREG(seen.st_mode) && seen.st_size <= MaxFileSize;
  if (keepable) {
    std::scoped_lock guard(lock_);
    const auto found = kept_.find(fileName);
    if (found != kept_.end()) {
      if (found->second.Device == seen.st_dev && found->second.Inode == seen.st_ino &&
          found->second.Changed.tv_sec == seen.st_ctim.tv_sec &&
          found->second.Changed.tv_nsec == seen.st_ctim.tv_nsec) {
        found->second.LastUse = ++uses_;
        return std::make_unique<TCwFileStream>(found->second.File, seen);
      }
      // Replaced (saved by renaming a new file over it), or changed: opened
      // again, so that a file no longer readable is refused as it would be.
      kept_.erase(found);
    }
  }
  auto file = std::make_shared<TCwFileDescriptor>(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (!*file) throw std::system_error(errno, std::generic_category(), fileName);
  struct stat status {};
  if (::fstat(file->Get(), &status) != 0)
    throw std::system_error(errno, std::generic_category(), fileName);
  // The name may have changed between the look and the open; what was
  // opened is what is kept.
  if (keepable && S_ISREG(status.st_mode) && status.st_size <= MaxFileSize) {
    std::scoped_lock guard(lock_);
    if (kept_.size() >= MaxFiles && kept_.find(fileName) == kept_.end()) MakeRoomLocked();
    kept_.insert_or_assign(fileName,
                           Kept{file, status.st_dev, status.st_ino, status.st_ctim, ++uses_});
  }
  return std::make_unique<TCwFileStream>(std::move(file), status);
}

void TCwOpenFileCache::MakeRoomLocked() {
  auto oldest = kept_.begin();
  for (auto at = kept_.begin(); at != kept_.end(); ++at)
    if (at->second.LastUse < oldest->second.LastUse) oldest = at;
  if (oldest != kept_.end()) kept_.erase(oldest);
}

std::size_t TCwOpenFileCache::KeptCount() const {
  std::scoped_lock guard(lock_);
  return kept_.size();
}

}  // namespace cw
