#pragma once

// Watches a folder tree with inotify and reports what changed in it, a burst
// of changes at a time.
//
// One watch per folder: folders made later (or moved in) are added as they
// appear, together with whatever they already hold, and folders removed (or
// moved out) are dropped. The watching thread sleeps in poll() on the
// inotify descriptor and an eventfd that the stop writes to; it wakes on a
// timer only while a burst is pending, to end it once the tree has been
// quiet for a while. Nothing is ever polled on a clock.
//
// Editors save in ways that touch more than the file: a temp file written
// and renamed over the original, a swap file, a backup, a probe file. A
// rename over a file reports the file; temp names editors and desktops use
// are ignored; and a path that came and went within one burst is left out.
//
// At the system's limit of inotify watches the watcher says so once, with
// the setting that raises it, and keeps watching the folders that fit.

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace cw {

struct TCwFolderChange {
  // Paths relative to the watched folder, with "/" between names, sorted,
  // each once.
  std::vector<std::string> Paths;
  // More changed than Paths lists (or the system lost track of some
  // changes): treat everything as changed.
  bool More = false;
};

struct TCwFolderWatchOptions {
  // A burst ends once no change came for this long.
  std::chrono::milliseconds Quiet{100};
  // A burst ends at the latest this long after its first change, so that a
  // file written without pause (a log in the tree) still lets changes out.
  std::chrono::milliseconds MaxDelay{1000};
  // Paths one change lists at most; past it the change says More.
  std::size_t MaxPaths = 200;
  // Folders watched at most, below the system's own limit.
  std::size_t MaxWatches = std::numeric_limits<std::size_t>::max();
};

class TCwFolderWatcher {
 public:
  // Both run on the watching thread; what they raise is caught there.
  using ChangeEvent = std::function<void(const TCwFolderChange& change)>;
  using NoticeEvent = std::function<void(const std::string& text)>;

  // The tree is watched when the constructor returns. Raises
  // std::system_error when inotify cannot be had or the folder itself
  // cannot be watched.
  TCwFolderWatcher(std::string folder, ChangeEvent onChange, NoticeEvent onNotice,
                   TCwFolderWatchOptions options = {});
  // Stops the thread and waits for it; a pending burst is dropped.
  ~TCwFolderWatcher();
  TCwFolderWatcher(const TCwFolderWatcher&) = delete;
  TCwFolderWatcher& operator=(const TCwFolderWatcher&) = delete;

  // The names that editors and desktops use for their temp files: swap
  // files (*.swp, *.swx), backups (*~), lock links (.#*), the probe file
  // 4913 and .goutputstream-*.
  static bool IsTempName(std::string_view name);

 private:
  class Tree;
  // Declared before the thread, which works on it until it is joined.
  std::unique_ptr<Tree> tree_;
  std::jthread thread_;
};

}  // namespace cw
