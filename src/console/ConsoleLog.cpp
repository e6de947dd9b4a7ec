#include "console/ConsoleLog.h"

#include <algorithm>
#include <utility>

#include "support/CwHttpGrammar.h"

namespace cw {

void ConsoleLog::LogLine(std::string text) {
  if (!LogEnabled()) return;
  Post(ChangeKind::Line, std::move(text));
}

void ConsoleLog::ToggleSessionEntry(std::string id) {
  if (!LogEnabled()) return;
  Post(ChangeKind::Toggle, std::move(id));
}

void ConsoleLog::ClearSessionEntries() {
  Post(ChangeKind::Clear, {});
}

void ConsoleLog::SetWakeUp(std::function<void()> wakeUp) {
  std::scoped_lock guard(queueLock_);
  wakeUp_ = std::move(wakeUp);
}

void ConsoleLog::Post(ChangeKind kind, std::string text) {
  std::function<void()> wakeUp;
  {
    std::scoped_lock guard(queueLock_);
    // One wake-up per batch: the drain it causes takes everything queued.
    if (queue_.empty()) wakeUp = wakeUp_;
    queue_.push_back({kind, std::move(text)});
  }
  if (wakeUp) wakeUp();
}

ConsoleLog::DrainResult ConsoleLog::Drain() {
  std::vector<Change> taken;
  {
    std::scoped_lock guard(queueLock_);
    taken.swap(queue_);
  }
  DrainResult result;
  for (auto& change : taken) {
    switch (change.Kind) {
      case ChangeKind::Line:
        logLines_.push_back(change.Text);
        if (logLines_.size() > MaxEntries) logLines_.pop_front();
        result.NewLines.push_back(std::move(change.Text));
        break;
      case ChangeKind::Toggle:
        ApplyToggle(change.Text);
        result.SessionEntriesChanged = true;
        break;
      case ChangeKind::Clear:
        ClearEntries();
        result.SessionEntriesChanged = true;
        break;
    }
  }
  return result;
}

void ConsoleLog::ApplyToggle(const std::string& id) {
  std::string key = AsciiLower(id);
  const auto found = entryIndex_.find(key);
  if (found != entryIndex_.end()) {
    sessionEntries_.erase(found->second);
    entryIndex_.erase(found);
    return;
  }
  entryIndex_.emplace(std::move(key), sessionEntries_.insert(sessionEntries_.end(), id));
  if (sessionEntries_.size() > MaxEntries) {
    const std::string oldest = sessionEntries_.front();
    ApplyToggle(oldest);
  }
}

void ConsoleLog::ClearEntries() {
  sessionEntries_.clear();
  entryIndex_.clear();
}

}  // namespace cw
