#pragma once

// The console's log sink. Any thread posts log lines and session-list changes
// into one ordered queue; the lock is held only to append, so posting never
// waits for the main thread. The main thread drains the queue into LogLines
// and SessionEntries in the order the changes were posted.

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace cw {

class ConsoleLog {
 public:
  // Both lists keep only the newest entries, so that a server under load
  // cannot grow the console's memory without bound.
  static constexpr std::size_t MaxEntries = 100000;

  struct DrainResult {
    // The lines appended by this drain, in order (all of them, even when the
    // list itself kept fewer).
    std::vector<std::string> NewLines;
    bool SessionEntriesChanged = false;
  };

  ConsoleLog() = default;
  ConsoleLog(const ConsoleLog&) = delete;
  ConsoleLog& operator=(const ConsoleLog&) = delete;

  // Gates LogLine and ToggleSessionEntry; latched by each start.
  bool LogEnabled() const noexcept { return logEnabled_.load(); }
  void SetLogEnabled(bool value) noexcept { logEnabled_.store(value); }

  // Any thread. Dropped while logging is off.
  void LogLine(std::string text);
  // Any thread. When drained: removes the first entry equal to the id
  // ignoring letter case, or appends the id. Ignored while logging is off.
  void ToggleSessionEntry(std::string id);
  // Any thread, whatever LogEnabled says: empties SessionEntries when drained,
  // after every change posted before it.
  void ClearSessionEntries();

  // Called on the posting thread whenever the queue turns non-empty; it must
  // only arrange for a later Drain on the main thread and must not block.
  // Set it before the first post, or drain once after setting it.
  void SetWakeUp(std::function<void()> wakeUp);

  // Main thread.
  DrainResult Drain();
  const std::deque<std::string>& LogLines() const noexcept { return logLines_; }
  const std::list<std::string>& SessionEntries() const noexcept { return sessionEntries_; }

 private:
  enum class ChangeKind { Line, Toggle, Clear };
  struct Change {
    ChangeKind Kind;
    std::string Text;
  };

  void Post(ChangeKind kind, std::string text);
  void ApplyToggle(const std::string& id);
  void ClearEntries();

  std::atomic<bool> logEnabled_{false};
  std::mutex queueLock_;
  std::vector<Change> queue_;
  std::function<void()> wakeUp_;

  // Main thread only.
  std::deque<std::string> logLines_;
  std::list<std::string> sessionEntries_;
  // Each entry by its lower-cased id (a toggle never lets two entries share
  // one), so that a toggle among many live sessions finds its entry without
  // walking the whole list.
  std::unordered_map<std::string, std::list<std::string>::iterator> entryIndex_;
};

}  // namespace cw
