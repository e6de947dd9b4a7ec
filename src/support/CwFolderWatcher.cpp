#include "support/CwFolderWatcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <stop_token>
#include <system_error>
#include <unordered_map>

#include "support/CwFileDescriptor.h"

namespace cw {

namespace {

struct CloseListing {
  void operator()(DIR* listing) const noexcept { ::closedir(listing); }
};

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t WatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                    IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                    IN_ONLYDIR | IN_EXCL_UNLINK;

// A burst that touches more paths than this stops recording new ones: a
// tool unpacking thousands of files into the tree must not grow the
// watcher's memory without bound. The change then says More.
constexpr std::size_t MaxPendingPaths = 4096;

TCwFileDescriptor Required(int fd, const char* what) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
  return TCwFileDescriptor(fd);
}

std::string Join(const std::string& folder, std::string_view name) {
  return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

bool IsInside(const std::string& path, const std::string& folder) {
  return path == folder ||
         (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

}  // namespace

bool TCwFolderWatcher::IsTempName(std::string_view name) {
  return name.ends_with(".swp") || name.ends_with(".swx") || name.ends_with('~') ||
         name.starts_with(".#") || name == "4913" || name.starts_with(".goutputstream-");
}

// What the watching thread works on: the inotify descriptor, the folder of
// each watch, and the burst being gathered. Only the constructor (before the
// thread starts) and the thread touch it.
class TCwFolderWatcher::Tree {
 public:
  Tree(std::string folder, ChangeEvent onChange, NoticeEvent onNotice,
       TCwFolderWatchOptions options)
      : root_(std::move(folder)),
        onChange_(std::move(onChange)),
        onNotice_(std::move(onNotice)),
        options_(options),
        inotify_(Required(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC), "inotify_init1")),
        stop_(Required(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "eventfd")) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    // The root may be a link to the folder (a web root kept elsewhere);
    // links below it are not followed.
    const int wd = ::inotify_add_watch(inotify_.Get(), root_.c_str(), WatchMask);
    if (wd < 0) throw std::system_error(errno, std::generic_category(), "watching " + root_);
    folders_[wd] = "";
    rootWatch_ = wd;
    ScanFolder("", false);
  }

  void WakeForStop() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stop_.Get(), &one, sizeof one);
  }

  void Run() noexcept {
    try {
      Watch();
    } catch (const std::exception& error) {
      Notice(std::string("Watching ") + root_ + " stopped: " + error.what());
    }
  }

 private:
  struct PathState {
    // It came into being during this burst (made, or moved in).
    bool Appeared = false;
    // Its last event took it away (deleted, or moved out).
    bool Gone = false;
  };

  void Watch() {
    pollfd waits[2] = {{stop_.Get(), POLLIN, 0}, {inotify_.Get(), POLLIN, 0}};
    for (;;) {
      if (::poll(waits, 2, Timeout()) < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "poll");
      }
      if (waits[0].revents != 0) return;
      if (waits[1].revents != 0) ReadEvents();
      if (Pending() && Clock::now() >= Deadline()) Flush();
    }
  }

  bool Pending() const { return !burst_.empty() || more_; }

  Clock::time_point Deadline() const {
    return std::min(lastChange_ + options_.Quiet, firstChange_ + options_.MaxDelay);
  }

  // Forever while nothing is pending; else until the burst ends.
  int Timeout() const {
    if (!Pending()) return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(Deadline() - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60000));
  }

  void ReadEvents() {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t length = ::read(inotify_.Get(), buffer, sizeof buffer);
      if (length < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return;
        throw std::system_error(errno, std::generic_category(), "reading inotify events");
      }
      if (length == 0) return;
      for (ssize_t at = 0; at < length;) {
        inotify_event event{};
        std::memcpy(&event, buffer + at, sizeof event);
        const char* name = buffer + at + sizeof(inotify_event);
        Handle(event, event.len > 0 ? std::string_view(name, ::strnlen(name, event.len)) : "");
        at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      }
    }
  }

  void Handle(const inotify_event& event, std::string_view name) {
    if (event.mask & IN_Q_OVERFLOW) {
      // The system dropped events: what changed is no longer known.
      MarkMore();
      return;
    }
    const auto folder = folders_.find(event.wd);
    if (folder == folders_.end()) return;
    if (event.mask & IN_IGNORED) {
      folders_.erase(folder);
      return;
    }
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // A sub-folder's own end is reported by its parent; the root's is not.
      if (event.wd == rootWatch_) MarkMore();
      return;
    }
    if (name.empty() || IsTempName(name)) return;
    const std::string path = Join(folder->second, name);
    const bool isFolder = (event.mask & IN_ISDIR) != 0;
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
      Record(path, true, false);
      if (isFolder) ScanFolder(path, true);
    } else if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
      Record(path, false, true);
      // A folder moved away keeps its watches, which would report its
      // changes under its old name.
      if (isFolder && (event.mask & IN_MOVED_FROM)) DropFolder(path);
    } else {
      Record(path, false, false);
    }
  }

  void Record(const std::string& path, bool appeared, bool gone) {
    auto found = burst_.find(path);
    if (found == burst_.end()) {
      if (burst_.size() >= MaxPendingPaths) {
        MarkMore();
        return;
      }
      Touch();
      found = burst_.emplace(path, PathState{appeared, false}).first;
    } else {
      Touch();
    }
    found->second.Gone = gone;
  }

  void MarkMore() {
    Touch();
    more_ = true;
  }

  // Called before the burst takes the change in.
  void Touch() {
    const Clock::time_point now = Clock::now();
    if (!Pending()) firstChange_ = now;
    lastChange_ = now;
  }

  void Flush() {
    TCwFolderChange change;
    change.More = more_;
    for (const auto& [path, state] : burst_) {
      // A temp file that was written and renamed, or a probe made and
      // removed, never was a change of the tree.
      if (state.Appeared && state.Gone) continue;
      if (change.Paths.size() == options_.MaxPaths) {
        change.More = true;
        break;
      }
      change.Paths.push_back(path);
    }
    burst_.clear();
    more_ = false;
    if (change.Paths.empty() && !change.More) return;
    if (!onChange_) return;
    try {
      onChange_(change);
    } catch (...) {
      // The watcher outlives a handler's failure.
    }
  }

  // Watches the folder and every folder below it; with report, every name
  // found counts as made now (a folder made, or moved in, with its files
  // already there before its watch was in place).
  void ScanFolder(const std::string& relative, bool report) {
    const std::string full = relative.empty() ? root_ : root_ + "/" + relative;
    if (!relative.empty() && !AddWatch(relative, full)) return;
    const int fd = ::open(full.c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC | (relative.empty() ? 0 : O_NOFOLLOW));
    if (fd < 0) return;
    std::unique_ptr<DIR, CloseListing> listing(::fdopendir(fd));
    if (!listing) {
      ::close(fd);
      return;
    }
    std::vector<std::string> folders;
    while (const dirent* entry = ::readdir(listing.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == ".." || IsTempName(name)) continue;
      const std::string path = Join(relative, name);
      if (report) Record(path, true, false);
      struct stat info {};
      // Links to folders are not followed: they could lead out of the tree
      // or round in a circle.
      if (::fstatat(::dirfd(listing.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(info.st_mode))
        folders.push_back(path);
    }
    listing.reset();
    for (const std::string& folder : folders) ScanFolder(folder, report);
  }

  bool AddWatch(const std::string& relative, const std::string& full) {
    if (folders_.size() >= options_.MaxWatches) {
      ReportWatchLimit();
      return false;
    }
    const int wd = ::inotify_add_watch(inotify_.Get(), full.c_str(), WatchMask | IN_DONT_FOLLOW);
    if (wd < 0) {
      if (errno == ENOSPC) ReportWatchLimit();
      // Gone already, or not readable: nothing to watch there.
      return false;
    }
    folders_[wd] = relative;
    return true;
  }

  void DropFolder(const std::string& relative) {
    for (auto it = folders_.begin(); it != folders_.end();) {
      if (it->first != rootWatch_ && IsInside(it->second, relative)) {
        ::inotify_rm_watch(inotify_.Get(), it->first);
        it = folders_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void ReportWatchLimit() {
    if (limitReported_) return;
    limitReported_ = true;
    Notice("Watching only part of " + root_ +
           ": the limit of inotify watches is reached; raise it with "
           "\"sysctl fs.inotify.max_user_watches=524288\" (as root).");
  }

  void Notice(const std::string& text) {
    if (!onNotice_) return;
    try {
      onNotice_(text);
    } catch (...) {
      // As for the change handler.
    }
  }

  std::string root_;
  ChangeEvent onChange_;
  NoticeEvent onNotice_;
  TCwFolderWatchOptions options_;
  TCwFileDescriptor inotify_;
  TCwFileDescriptor stop_;
  int rootWatch_ = -1;
  std::unordered_map<int, std::string> folders_;
  bool limitReported_ = false;
  // The burst being gathered, by path.
  std::map<std::string, PathState> burst_;
  bool more_ = false;
  Clock::time_point firstChange_{};
  Clock::time_point lastChange_{};
};

TCwFolderWatcher::TCwFolderWatcher(std::string folder, ChangeEvent onChange, NoticeEvent onNotice,
                                   TCwFolderWatchOptions options)
    : tree_(std::make_unique<Tree>(std::move(folder), std::move(onChange), std::move(onNotice),
                                   options)),
      thread_([tree = tree_.get()](std::stop_token stop) {
        const std::stop_callback wake(stop, [tree] { tree->WakeForStop(); });
        tree->Run();
      }) {}

TCwFolderWatcher::~TCwFolderWatcher() = default;

}  // namespace cw
