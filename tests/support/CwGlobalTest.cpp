/*
 * Exercises the CwGlobal helpers against tables and real files: text search and cutting with
 * 1-based positions where 0 means no match, URL decoding, file sizes and folder checks in a temp
 * folder, thread identity and scheduling, releasing smart pointers, and trimming.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "common/TempFolder.h"
#include "support/CwGlobal.h"

namespace cw {
namespace {

// LastPosOf searches backwards, ignoring case, for a match that begins at or before start, and
// returns the 1-based position of its first byte; the rows pass -1 to search from the end. For
// "abab" with start 2, the match at 3 begins too late, so 1 is found.
TEST(CwGlobalTest, LastPosOfFindsLastMatchAtOrBeforeStart) {
  struct Case {
    const char* name;
    std::string sub, text;
    std::int32_t start, expected;
  } cases[] = {
      {"blank before version", " ", "GET /a b HTTP/1.0", -1, 9},
      {"ignores case", "ABC", "xxabcxx", -1, 3},
      {"last of several", "ab", "abab", -1, 3},
      {"match ending at last byte", "cd", "abcd", -1, 3},
      {"start before last match", "ab", "abab", 2, 1},
      {"start exactly on a match", "ab", "abab", 3, 3},
      {"start beyond the text is clamped", "ab", "abab", 100, 3},
      {"absent", "z", "abab", -1, 0},
      {"sub longer than text", "abcde", "abcd", -1, 0},
      {"empty text", "a", "", -1, 0},
      {"start zero finds nothing", "a", "aaa", 0, 0},
      {"whole text", "abc", "ABC", -1, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(LastPosOf(c.sub, c.text, c.start), c.expected) << c.name;
}

// Unlike LastPosOf, case must match here; a zero byte is an ordinary byte, and an empty sub gives
// 0 rather than 1.
TEST(CwGlobalTest, FindSubstringIsCaseSensitiveAndOneBased) {
  struct Case {
    const char* name;
    std::string sub, text;
    std::int32_t expected;
  } cases[] = {
      {"at start", "ab", "abab", 1},
      {"first of several", "b", "abab", 2},
      {"case differs", "AB", "abab", 0},
      {"embedded zero byte", std::string("\0", 1), std::string("a\0b", 3), 2},
      {"empty sub", "", "abc", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(FindSubstring(c.sub, c.text), c.expected) << c.name;
}

// CutToken returns the text before the first occurrence of the whole delimiter. With deleteToken
// it also cuts that token and the delimiter off the text, and with no delimiter present it empties
// the text. For "a:b: c" and ": " the first full match is at the second colon, giving "a:b" and
// "c".
TEST(CwGlobalTest, CutTokenReturnsTextBeforeFirstDelimiter) {
  struct Case {
    const char* name;
    std::string text, delimiter;
    bool deleteToken;
    std::string result, rest;
  } cases[] = {
      {"delete first of several", "a:b:c", ":", true, "a", "b:c"},
      {"keep text", "a:b:c", ":", false, "a", "a:b:c"},
      {"absent with delete empties", "abc", ":", true, "abc", ""},
      {"absent without delete keeps", "abc", ":", false, "abc", "abc"},
      {"delimiter first", ":abc", ":", true, "", "abc"},
      {"delimiter last", "abc:", ":", true, "abc", ""},
      {"long delimiter removed whole", "name: value", ": ", true, "name", "value"},
      {"long delimiter partly present", "a:b: c", ": ", true, "a:b", "c"},
      {"zero byte delimiter", std::string("ab\0cd", 5), std::string("\0", 1), true, "ab", "cd"},
      {"case matters", "aXbxc", "x", true, "aXb", "c"},
      {"empty text", "", ":", true, "", ""},
  };
  for (const auto& c : cases) {
    // A copy, since CutToken changes the text it is given and the table is const.
    std::string text = c.text;
    EXPECT_EQ(CutToken(text, c.delimiter, c.deleteToken), c.result) << c.name;
    EXPECT_EQ(text, c.rest) << c.name;
  }
}

// Decoding is one pass: "+" becomes a blank, "%" takes up to two hex digits, a decoded zero byte
// is dropped, and two characters that are not both hex digits are swallowed. A lone digit at the
// end still counts, so "a%4" gives byte 4 while "a%0" gives nothing after "a".
TEST(CwGlobalTest, UrlDecodeTextDecodesPlusAndEscapes) {
  struct Case {
    const char* name;
    std::string text, expected;
  } cases[] = {
      {"plus and escape", "a+b%20c", "a b c"},
      {"upper and lower hex", "%4a%4A", "JJ"},
      {"escape of zero gives nothing", "%00", ""},
      {"invalid escape swallows two", "%G1x", "x"},
      {"half-valid escape swallows two", "%4Gx", "x"},
      {"single digit at end", "a%4", std::string("a\x04")},
      {"percent at end", "a%", "a"},
      {"zero digit at end", "a%0", "a"},
      {"high byte", "%FF", "\xFF"},
      {"escaped percent not decoded twice", "%2541", "%41"},
      {"escaped plus stays plus", "%2B", "+"},
      {"plus inside escape is not a digit", "%2+x", "x"},
      {"sign is not a digit", "%-1x", "x"},
      {"plain text", "abc", "abc"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlDecodeText(c.text), c.expected) << c.name;
}

TEST(CwGlobalTest, FileSizeOfGivesSizeOfFileHeldOpenForWriting) {
  test::TempFolder folder;
  const std::string name = folder.Path("held.txt");
  const int writer = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "12345", 5), 5);
  // Asked while the writer still holds the file open, after its 5 bytes went through write.
  EXPECT_EQ(FileSizeOf(name), 5);
  ::close(writer);
}

// A 32-bit size would report a 3 GiB file as negative and a 4 GiB + 7 file
// as 7 bytes. The files are sparse, so they take no disk space.
TEST(CwGlobalTest, FileSizeOfGivesFullSizeOfLargeFiles) {
  test::TempFolder folder;
  for (const std::int64_t size : {std::int64_t{3} << 30, (std::int64_t{4} << 30) + 7}) {
    const std::string name = folder.Path("large.bin");
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    EXPECT_EQ(FileSizeOf(name), size);
  }
}

TEST(CwGlobalTest, FileSizeOfRaisesForMissingFileAndFolder) {
  test::TempFolder folder;
  EXPECT_THROW(FileSizeOf(folder.Path("missing.txt")), std::system_error);
  // A folder is not a file: asking its size raises the same error type as a missing file.
  EXPECT_THROW(FileSizeOf(folder.Path()), std::system_error);
}

// The web root check and the folder index both rely on it: a check that
// only asks whether something exists would take a file for a web root.
TEST(CwGlobalTest, IsExistingFolderTellsFoldersFromEverythingElse) {
  test::TempFolder tree;
  tree.MakeFolder("Web");
  tree.Write("index.html", "x");
  std::filesystem::create_directory_symlink(tree.Path("Web"), tree.Path("linked"));
  struct Case {
    const char* name;
    std::string path;
    bool folder;
  } cases[] = {
      {"folder", tree.Path("Web"), true},
      {"folder with a trailing slash", tree.Path("Web") + "/", true},
      {"link to a folder", tree.Path("linked"), true},
      {"file", tree.Path("index.html"), false},
      {"missing", tree.Path("Missing"), false},
      {"empty", "", false},
  };
  // The rows show that a trailing slash and a link to a folder both count as folders, and that an
  // empty path answers false instead of raising.
  for (const auto& c : cases) EXPECT_EQ(IsExistingFolder(c.path), c.folder) << c.name;
}

TEST(CwGlobalTest, SmallerOfGivesTheSmaller) {
  EXPECT_EQ(SmallerOf(3, 3), 3);
  EXPECT_EQ(SmallerOf(2, 5), 2);
  EXPECT_EQ(SmallerOf(5, 2), 2);
  EXPECT_EQ(SmallerOf(-1, 0), -1);
  // 2^40 against 2^33: both lie beyond 32 bits, so the pair only compares right if the full 64-bit
  // values are kept.
  EXPECT_EQ(SmallerOf(std::int64_t{1} << 40, std::int64_t{1} << 33), std::int64_t{1} << 33);
}

TEST(CwGlobalTest, ThreadIdentityUtilities) {
  // Marks the calling thread as the main one, which IsMainThread must then deny on the other
  // thread.
  RegisterMainThread();
  EXPECT_TRUE(IsMainThread());
  EXPECT_TRUE(IsCurrentThread(std::this_thread::get_id()));

  // Each flag starts opposite to what is expected, so a lambda that never ran would fail the
  // checks after join.
  bool otherIsMain = true, otherIsCurrent = false, otherSeesCaller = true;
  const std::thread::id caller = std::this_thread::get_id();
  std::thread other([&] {
    otherIsMain = IsMainThread();
    otherIsCurrent = IsCurrentThread(std::this_thread::get_id());
    otherSeesCaller = IsCurrentThread(caller);
  });
  EXPECT_FALSE(IsCurrentThread(other));
  other.join();
  EXPECT_FALSE(otherIsMain);
  EXPECT_TRUE(otherIsCurrent);
  EXPECT_FALSE(otherSeesCaller);
}

TEST(CwGlobalTest, SetThreadPriorityOfIdleUsesIdlePolicy) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The worker blocks on the shared future, so it stays alive while its policy is set and read;
  // set_value at the end lets it return for the jthread's join.
  std::jthread worker([released] { released.wait(); });

  ASSERT_TRUE(SetThreadPriorityOf(worker, TCwThreadPriority::tpIdle));
  int policy = -1;
  sched_param parameters{};
  ASSERT_EQ(pthread_getschedparam(worker.native_handle(), &policy, &parameters), 0);
  EXPECT_EQ(policy, SCHED_IDLE);

  // Leaving the idle class needs the nice limit to allow it; where the
  // system refuses, the refusal must be reported rather than hidden.
  const bool restored = SetThreadPriorityOf(worker, TCwThreadPriority::tpNormal);
  ASSERT_EQ(pthread_getschedparam(worker.native_handle(), &policy, &parameters), 0);
  EXPECT_EQ(policy == SCHED_OTHER, restored);
  release.set_value();
}

// Code reached from the destructor must already see the reference empty.
TEST(CwGlobalTest, ReleaseAndClearEmptiesReferenceBeforeDestruction) {
  // Declared ahead so that owner can point to a unique_ptr of it; the destructor then reads
  // through owner whether that unique_ptr was already null when destruction began.
  struct Watched;
  std::unique_ptr<Watched>* owner = nullptr;
  bool sawEmpty = false;
  struct Watched {
    std::unique_ptr<Watched>** owner;
    bool* sawEmpty;
    ~Watched() { *sawEmpty = (**owner == nullptr); }
  };
  std::unique_ptr<Watched> object(new Watched{&owner, &sawEmpty});
  owner = &object;
  ReleaseAndClear(object);
  EXPECT_TRUE(sawEmpty);
  EXPECT_EQ(object, nullptr);

  std::shared_ptr<int> shared = std::make_shared<int>(1);
  std::weak_ptr<int> watch = shared;
  // With this as the only owner, releasing it destroys the int, as the expired weak_ptr shows.
  ReleaseAndClear(shared);
  EXPECT_EQ(shared, nullptr);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace cw

namespace cw {
namespace {

// Header values and request lines are trimmed of blanks and every control
// byte, but never of bytes above the blank (UTF-8 included).
TEST(CwGlobalTrim, CutsBlanksAndControlsAtTheEnds) {
  struct Case {
    std::string text;
    std::string both, left, right;
  };
  // The second row's literal is split because a hex escape takes every hex digit that follows, so
  // written as one, \x1f would run on into "a". DEL (0x7f) stays at both ends, so only bytes up to
  // the blank are cut, and the UTF-8 pair in the third row is kept.
  const Case cases[] = {
      {" \t value \r\n", "value", "value \r\n", " \t value"},
      {"\x01\x1f"
       "a b\x7f",
       "a b\x7f", "a b\x7f",
       "\x01\x1f"
       "a b\x7f"},
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      {" \r\n\t ", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimText(c.text), c.both) << c.text;
    // TrimLeftText and TrimRightText each leave the other end untouched, as the CRLF and the blank
    // and tab kept in the first row show.
    EXPECT_EQ(TrimLeftText(c.text), c.left) << c.text;
    EXPECT_EQ(TrimRightText(c.text), c.right) << c.text;
  }
}

}  // namespace
}  // namespace cw
