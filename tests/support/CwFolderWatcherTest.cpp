#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/TempFolder.h"
#include "support/CwFolderWatcher.h"

namespace cw {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// A watcher over a fresh temp folder whose changes and notices queue up
// for the test to take in order.
class FolderWatcherTest : public ::testing::Test {
 protected:
  void Watch(TCwFolderWatchOptions options = {}) {
    watcher_.emplace(
        tree.Path(),
        [this](const TCwFolderChange& change) {
          std::scoped_lock guard(lock_);
          changes_.push_back(change);
          changed_.notify_all();
        },
        [this](const std::string& text) {
          std::scoped_lock guard(lock_);
          notices_.push_back(text);
        },
        options);
  }
  // The next change; none when nothing came within the time.
  std::optional<TCwFolderChange> Next(std::chrono::milliseconds within = 10s) {
    std::unique_lock guard(lock_);
    if (!changed_.wait_for(guard, within, [&] { return !changes_.empty(); })) return std::nullopt;
    TCwFolderChange change = changes_.front();
    changes_.pop_front();
    return change;
  }
  std::vector<std::string> NextPaths() {
    const std::optional<TCwFolderChange> change = Next();
    if (!change) return {"(no change)"};
    return change->Paths;
  }
  std::vector<std::string> Notices() {
    std::scoped_lock guard(lock_);
    return notices_;
  }
  void Rename(const std::string& from, const std::string& to) {
    std::filesystem::rename(tree.Path(from), tree.Path(to));
  }

  test::TempFolder tree;
  std::mutex linkedLock;
  std::condition_variable linkedChanged;

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<TCwFolderChange> changes_;
  std::vector<std::string> notices_;

 protected:
  // Last, so that its thread stops before the queue it fills goes.
  std::optional<TCwFolderWatcher> watcher_;
};

// The basic edits each come out as one change naming the file.
TEST_F(FolderWatcherTest, ReportsCreateWriteRenameOverAndDelete) {
  tree.Write("old.html", "old");
  Watch();
  tree.Write("index.html", "one");
  EXPECT_THAT(NextPaths(), ElementsAre("index.html")) << "create";
  tree.Write("index.html", "two");
  EXPECT_THAT(NextPaths(), ElementsAre("index.html")) << "write";
  // An editor's save: a temp file written beside the page and renamed over
  // it. The temp file came and went within the burst.
  tree.Write("index.html.tmp-4711", "three");
  Rename("index.html.tmp-4711", "index.html");
  EXPECT_THAT(NextPaths(), ElementsAre("index.html")) << "rename over";
  tree.Write(".goutputstream-ABC123", "four");
  Rename(".goutputstream-ABC123", "index.html");
  EXPECT_THAT(NextPaths(), ElementsAre("index.html")) << "desktop save";
  std::filesystem::remove(tree.Path("old.html"));
  EXPECT_THAT(NextPaths(), ElementsAre("old.html")) << "delete";
}

// Catches a watcher that misses folders made after it started (or the files
// made in them before their watch was in place) and one that keeps
// reporting for a folder that was removed.
TEST_F(FolderWatcherTest, FollowsFoldersMadeAndRemoved) {
  Watch();
  tree.Write("css/deep/site.css", "a");
  EXPECT_THAT(NextPaths(), ElementsAre("css", "css/deep", "css/deep/site.css"));
  tree.Write("css/deep/site.css", "b");
  EXPECT_THAT(NextPaths(), ElementsAre("css/deep/site.css"));

  std::filesystem::remove_all(tree.Path("css"));
  EXPECT_THAT(NextPaths(), ElementsAre("css", "css/deep", "css/deep/site.css"));
  tree.Write("css/other.css", "c");
  EXPECT_THAT(NextPaths(), ElementsAre("css", "css/other.css"));
}

// A folder moved out of the tree keeps its inotify watch; a watcher that
// does not drop it reports changes there under the old name.
TEST_F(FolderWatcherTest, DropsAFolderMovedAway) {
  test::TempFolder elsewhere;
  tree.Write("pages/a.html", "a");
  Watch();
  std::filesystem::rename(tree.Path("pages"), elsewhere.Path("pages"));
  EXPECT_THAT(NextPaths(), ElementsAre("pages"));
  elsewhere.Write("pages/a.html", "changed outside");
  tree.Write("marker", "m");
  EXPECT_THAT(NextPaths(), ElementsAre("marker"));
}

// A web root kept elsewhere behind a link is watched through it; a link
// inside the tree is not followed (one back to the root would recurse, and
// one out of it would report files the server does not serve).
TEST_F(FolderWatcherTest, FollowsALinkedRootButNoLinkInside) {
  test::TempFolder outside;
  outside.MakeFolder("elsewhere");
  tree.MakeFolder("site/sub");
  std::filesystem::create_directory_symlink(tree.Path("site"), tree.Path("site-link"));
  std::filesystem::create_directory_symlink(tree.Path("site"), tree.Path("site/sub/up"));
  std::filesystem::create_directory_symlink(outside.Path("elsewhere"), tree.Path("site/out"));
  std::optional<TCwFolderChange> change;
  {
    TCwFolderWatcher linked(
        tree.Path("site-link"),
        [&](const TCwFolderChange& seen) {
          std::scoped_lock guard(linkedLock);
          change = seen;
          linkedChanged.notify_all();
        },
        nullptr);
    outside.Write("elsewhere/ignored.html", "x");
    tree.Write("site/sub/page.html", "x");
    std::unique_lock guard(linkedLock);
    ASSERT_TRUE(linkedChanged.wait_for(guard, 10s, [&] { return change.has_value(); }));
  }
  EXPECT_THAT(change->Paths, ElementsAre("sub/page.html"));
}

TEST_F(FolderWatcherTest, IgnoresEditorTempFiles) {
  Watch();
  for (const char* name : {"index.html.swp", ".index.html.swx", "index.html~", ".#index.html",
                           "4913", ".goutputstream-XY12"})
    tree.Write(name, "temp");
  std::filesystem::remove(tree.Path("4913"));
  tree.Write("marker", "m");
  EXPECT_THAT(NextPaths(), ElementsAre("marker"));
}

TEST(FolderWatcherNames, TempNames) {
  struct Case {
    const char* name;
    bool temp;
  } cases[] = {
      {"page.html.swp", true}, {".page.html.swx", true}, {"page.html~", true},
      {".#page.html", true},   {"4913", true},           {".goutputstream-Q1W2E3", true},
      {"page.html", false},    {"swp", false},           {"49130", false},
      {"a~b", false},          {"#page.html#", false},   {".goutputstream", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TCwFolderWatcher::IsTempName(c.name), c.temp) << c.name;
}

// Many files written at once (a build, a checkout) reach the handler as one
// change, and a change after a pause as the next.
TEST_F(FolderWatcherTest, OneChangePerBurst) {
  Watch();
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "page" + std::to_string(10 + i) + ".html";
    tree.Write(name, "x");
    expected.push_back(name);
  }
  EXPECT_EQ(NextPaths(), expected);
  // The quiet time is what is under test here.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(Next(0ms).has_value());
  tree.Write("page10.html", "again");
  EXPECT_THAT(NextPaths(), ElementsAre("page10.html"));
}

// A file written without pause still lets its changes out, and a burst
// larger than a change may list says so.
TEST_F(FolderWatcherTest, SteadyWritesAndLargeBursts) {
  TCwFolderWatchOptions options;
  options.MaxDelay = 300ms;
  options.MaxPaths = 3;
  Watch(options);
  const auto until = std::chrono::steady_clock::now() + 5s;
  std::optional<TCwFolderChange> change;
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    tree.Write("busy.log", std::to_string(i));
    if ((change = Next(20ms))) break;
  }
  ASSERT_TRUE(change.has_value()) << "a steady writer held every change back";
  EXPECT_THAT(change->Paths, ElementsAre("busy.log"));
  EXPECT_FALSE(change->More);

  while (Next(400ms)) {
  }
  for (const char* name : {"a", "b", "c", "d"}) tree.Write(name, "x");
  change = Next();
  ASSERT_TRUE(change.has_value());
  EXPECT_THAT(change->Paths, ElementsAre("a", "b", "c"));
  EXPECT_TRUE(change->More);
}

// At the watch limit the operator hears it once, with the setting to
// raise, and the folders already watched go on reporting.
TEST_F(FolderWatcherTest, WatchLimitIsReportedOnceAndWatchingGoesOn) {
  for (const char* folder : {"a", "b", "c"}) tree.MakeFolder(folder);
  TCwFolderWatchOptions options;
  options.MaxWatches = 2;
  Watch(options);
  ASSERT_EQ(Notices().size(), 1U);
  EXPECT_THAT(Notices()[0], HasSubstr("fs.inotify.max_user_watches"));
  tree.Write("index.html", "x");
  EXPECT_THAT(NextPaths(), ElementsAre("index.html"));
  tree.MakeFolder("d");
  EXPECT_THAT(NextPaths(), ElementsAre("d"));
  EXPECT_EQ(Notices().size(), 1U);
}

TEST_F(FolderWatcherTest, AFolderThatCannotBeWatchedRaises) {
  EXPECT_THROW(TCwFolderWatcher(tree.Path("missing"), nullptr, nullptr), std::system_error);
}

// Stopping in the middle of a burst neither reports it nor hangs.
TEST_F(FolderWatcherTest, StopsWithABurstPending) {
  TCwFolderWatchOptions options;
  options.Quiet = 10s;
  options.MaxDelay = 10s;
  Watch(options);
  tree.Write("index.html", "x");
  const auto before = std::chrono::steady_clock::now();
  watcher_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_FALSE(Next(0ms).has_value());
  EXPECT_THAT(Notices(), IsEmpty());
}

}  // namespace
}  // namespace cw
