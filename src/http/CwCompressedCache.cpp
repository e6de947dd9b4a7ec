#include "http/CwCompressedCache.h"

namespace cw {

std::shared_ptr<const std::string> TCwCompressedCache::Find(const std::string& key) {
  const std::scoped_lock guard(lock_);
  const auto found = index_.find(key);
  if (found == index_.end()) return nullptr;
  entries_.splice(entries_.begin(), entries_, found->second);
  return found->second->Bytes;
}

void TCwCompressedCache::Insert(const std::string& key, std::string bytes) {
  if (bytes.size() > MaxEntrySize()) return;
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  const std::scoped_lock guard(lock_);
  if (const auto found = index_.find(key); found != index_.end()) EraseLocked(found->second);
  while (!entries_.empty() && held_ + shared->size() > capacity_)
    EraseLocked(std::prev(entries_.end()));
  held_ += shared->size();
  entries_.push_front({key, std::move(shared)});
  index_.emplace(key, entries_.begin());
}

std::size_t TCwCompressedCache::HeldBytes() const {
  const std::scoped_lock guard(lock_);
  return held_;
}

void TCwCompressedCache::EraseLocked(std::list<Entry>::iterator entry) {
  held_ -= entry->Bytes->size();
  index_.erase(entry->Key);
  entries_.erase(entry);
}

}  // namespace cw
