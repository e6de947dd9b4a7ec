#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "common/TempFolder.h"
#include "http/CwOpenFileCache.h"

namespace cw {
namespace {

std::string ReadAll(TCwFileStream& file) {
  std::string bytes(static_cast<std::size_t>(file.Size()), '\0');
  bytes.resize(static_cast<std::size_t>(file.Read(bytes.data(), file.Size())));
  return bytes;
}

// Whatever happened to the file between two answers, the second reads the
// file as it is now, with its size and status, as a fresh open would.
TEST(CwOpenFileCacheTest, ReadsTheFileAsItIsNow) {
  struct Case {
    const char* name;
    std::function<void(const test::TempFolder&, const std::string&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"unchanged", [](const test::TempFolder&, const std::string&) {}, "first"},
      {"rewritten in place",
       [](const test::TempFolder& folder, const std::string&) { folder.Write("a.txt", "second!"); },
       "second!"},
      {"replaced by a rename",
       [](const test::TempFolder& folder, const std::string& path) {
         std::filesystem::rename(folder.Write("new.txt", "renamed over"), path);
       },
       "renamed over"},
      {"truncated",
       [](const test::TempFolder&, const std::string& path) {
         std::filesystem::resize_file(path, 2);
       },
       "fi"},
  };
  for (const Case& c : cases) {
    test::TempFolder folder;
    const std::string path = folder.Write("a.txt", "first");
    TCwOpenFileCache cache;
    EXPECT_EQ(ReadAll(*cache.Open(path)), "first") << c.name;
    c.change(folder, path);
    const std::unique_ptr<TCwFileStream> again = cache.Open(path);
    struct stat now {};
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    EXPECT_EQ(again->Size(), now.st_size) << c.name;
    EXPECT_EQ(again->Status().st_ino, now.st_ino) << c.name;
    EXPECT_EQ(ReadAll(*again), c.expected) << c.name;
    EXPECT_EQ(cache.KeptCount(), 1u) << c.name;
  }
}

// A deleted file is refused and let go; a large one is never kept.
TEST(CwOpenFileCacheTest, DeletedAndLargeFilesAreNotKept) {
  test::TempFolder folder;
  TCwOpenFileCache cache;
  const std::string small = folder.Write("small.txt", "x");
  cache.Open(small);
  std::filesystem::remove(small);
  EXPECT_THROW(cache.Open(small), std::system_error);
  EXPECT_EQ(cache.KeptCount(), 0u);

  const std::string large = folder.SparseFile(
      "large.bin", static_cast<std::uintmax_t>(TCwOpenFileCache::MaxFileSize) + 1);
  EXPECT_EQ(cache.Open(large)->Size(), TCwOpenFileCache::MaxFileSize + 1);
  EXPECT_EQ(cache.KeptCount(), 0u);
}

// More names than the cache keeps: the least recently used goes. A kept
// file is shared (a second open has the first one's descriptor); one that
// went is opened anew beside a stream still reading it.
TEST(CwOpenFileCacheTest, TheLeastRecentlyUsedGoesFirst) {
  test::TempFolder folder;
  TCwOpenFileCache cache;
  const std::string first = folder.Write("first.txt", "1");
  const std::unique_ptr<TCwFileStream> firstHeld = cache.Open(first);
  std::unique_ptr<TCwFileStream> secondHeld;
  for (std::size_t i = 1; i < TCwOpenFileCache::MaxFiles; ++i) {
    std::unique_ptr<TCwFileStream> opened = cache.Open(folder.Write("f" + std::to_string(i), "x"));
    if (i == 1) secondHeld = std::move(opened);
    if (i == TCwOpenFileCache::MaxFiles / 2) {
      EXPECT_EQ(cache.Open(first)->Descriptor(), firstHeld->Descriptor());
    }
  }
  EXPECT_EQ(cache.KeptCount(), TCwOpenFileCache::MaxFiles);
  cache.Open(folder.Write("one more", "x"));
  EXPECT_EQ(cache.KeptCount(), TCwOpenFileCache::MaxFiles);
  EXPECT_EQ(cache.Open(first)->Descriptor(), firstHeld->Descriptor());
  EXPECT_NE(cache.Open(folder.Path("f1"))->Descriptor(), secondHeld->Descriptor());
}

}  // namespace
}  // namespace cw
