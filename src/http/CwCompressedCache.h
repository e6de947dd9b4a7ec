#pragma once

// Compressed answers kept in memory, so that a reload of an unchanged page
// costs no compression. Bounded by the bytes it holds: the entry used least
// recently goes first. A key names one file's version and one coding;
// entries are shared, so one being sent stays whole while another request
// pushes it out. Safe to use from any number of threads.

#include <algorithm>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace cw {

class TCwCompressedCache {
 public:
  static constexpr std::size_t DefaultCapacity = 64 * 1024 * 1024;
  static constexpr std::size_t MaxEntryBytes = 8 * 1024 * 1024;

  explicit TCwCompressedCache(std::size_t capacity = DefaultCapacity) : capacity_(capacity) {}
  TCwCompressedCache(const TCwCompressedCache&) = delete;
  TCwCompressedCache& operator=(const TCwCompressedCache&) = delete;

  std::size_t Capacity() const { return capacity_; }
  // The largest entry kept: one large file must not empty the cache, and
  // every answer being compressed holds a copy of this size at most.
  std::size_t MaxEntrySize() const { return std::min(capacity_ / 8, MaxEntryBytes); }
  // The entry, now the most recently used; null when there is none.
  std::shared_ptr<const std::string> Find(const std::string& key);
  // Keeps the bytes under the key (replacing an entry), dropping the least
  // recently used until they fit; bytes over MaxEntrySize are not kept.
  void Insert(const std::string& key, std::string bytes);
  std::size_t HeldBytes() const;

 private:
  struct Entry {
    std::string Key;
    std::shared_ptr<const std::string> Bytes;
  };

  void EraseLocked(std::list<Entry>::iterator entry);

  const std::size_t capacity_;
  mutable std::mutex lock_;
  // Most recently used first.
  std::list<Entry> entries_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::size_t held_ = 0;
};

}  // namespace cw
