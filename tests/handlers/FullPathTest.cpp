/*
 * Checks the path helpers that turn a request path into a file name: lexical expansion,
 * percent-escape decoding, folder expansion with one trailing separator, and the test of whether a
 * path lies under a folder. The table tests run every case and stream its name, so a failure says
 * which case broke. Only the symbolic-link test touches the disk, in a temporary folder; the
 * others work on text alone.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/TempFolder.h"
#include "handlers/FullPath.h"

namespace cw {
namespace {

// Worked case: in "/srv/../../../etc/passwd" the first ".." climbs from /srv to /, and the next
// two stay at /, so the result is "/etc/passwd".
TEST(FullPathTest, ExpandsLexically) {
  struct Case {
    const char* name;
    std::string path, expected;
  } cases[] = {
      {"plain", "/srv/Web/a.html", "/srv/Web/a.html"},
      {"root and request path joined",
       "/srv/Web"
       "/",
       "/srv/Web/"},
      {"repeated separators fold", "/srv//Web///a.html", "/srv/Web/a.html"},
      {"index after a trailing separator",
       "/srv/Web/"
       "/index.html",
       "/srv/Web/index.html"},
      {"dot segments vanish", "/srv/./Web/./a.html", "/srv/Web/a.html"},
      {"dot-dot climbs", "/srv/Web/sub/../a.html", "/srv/Web/a.html"},
      {"dot-dot into a sibling", "/srv/Web/../Web2/a.html", "/srv/Web2/a.html"},
      {"dot-dot stops at the root", "/srv/../../../etc/passwd", "/etc/passwd"},
      {"trailing dot-dot", "/srv/Web/sub/..", "/srv/Web"},
      {"only separators", "///", "/"},
      {"dots stay in names", "/srv/Web/..a/b..", "/srv/Web/..a/b.."},
  };
  // Without the streamed name, every failure would point at this one shared line.
  for (const auto& c : cases) EXPECT_EQ(ExpandFullPath(c.path), c.expected) << c.name;
}

// Only a "%" with two hexadecimal digits is an escape; a decoder that
// turned "+" into a blank or swallowed a broken escape would name another
// file than the one asked for.
TEST(FullPathTest, DecodesPathEscapes) {
  struct Case {
    const char* name;
    std::string path, expected;
  } cases[] = {
      {"nothing to decode", "/a/b.html", "/a/b.html"},
      {"blank", "/a%20b.html", "/a b.html"},
      {"upper and lower case digits", "/%C3%bc", "/\xC3\xBC"},
      {"escaped percent decodes once", "/%2541", "/%41"},
      {"plus is a plus", "/c+d", "/c+d"},
      {"percent without digits", "/100%", "/100%"},
      {"percent with one digit at the end", "/a%4", "/a%4"},
      {"percent with a non-digit", "/a%4g%zz", "/a%4g%zz"},
      {"separator and dots", "/%2e%2E%2f", "/../"},
      {"NUL byte", "/a%00b", std::string("/a\0b", 4)},
  };
  // Decoding happens exactly once: "%2541" gives "%41", which becomes "A" only if it is decoded a
  // second time.
  for (const auto& c : cases) EXPECT_EQ(DecodePathEscapes(c.path), c.expected) << c.name;
}

TEST(FullPathTest, RelativePathStartsAtTheCurrentFolder) {
  // The expected values are built from the working folder at run time, so they hold wherever the
  // test is started.
  const std::string current = std::filesystem::current_path().string();
  EXPECT_EQ(ExpandFullPath("Web/../x.html"), current + "/x.html");
  // An empty folder path expands to the working folder plus one separator.
  EXPECT_EQ(ExpandFolderPath(""), current + "/");
}

// A symbolic link must stay as written: the containment check works on the
// text, exactly like the expansion the server uses.
TEST(FullPathTest, DoesNotFollowSymbolicLinks) {
  test::TempFolder temp;
  const std::filesystem::path folder = temp.Path();
  std::filesystem::create_directories(folder / "real");
  // A resolving expansion would return ".../real/x", so the test expects ".../link/x" unchanged.
  std::filesystem::create_directory_symlink(folder / "real", folder / "link");
  EXPECT_EQ(ExpandFullPath((folder / "link" / "x").string()), (folder / "link" / "x").string());
}

TEST(FullPathTest, FolderPathEndsWithOneSeparator) {
  EXPECT_EQ(ExpandFolderPath("/srv/Web"), "/srv/Web/");
  EXPECT_EQ(ExpandFolderPath("/srv/Web//"), "/srv/Web/");
  // The root alone stays "/" and does not become "//".
  EXPECT_EQ(ExpandFolderPath("/"), "/");
}

TEST(FullPathTest, InsideFolderComparesBytes) {
  struct Case {
    const char* name;
    std::string target;
    bool inside;
  } cases[] = {
      {"file in the root", "/srv/Web/a.html", true},
      {"file in a sub-folder", "/srv/Web/sub/a.html", true},
      {"sibling sharing the prefix", "/srv/Web2/a.html", false},
      {"sibling differing in case", "/srv/web/a.html", false},
      {"the root without separator", "/srv/Web", false},
      {"parent", "/srv/a.html", false},
  };
  // The folder is written as ExpandFolderPath returns it, with one trailing separator. The cases
  // show no case folding, and the folder itself, written without its separator, counts as outside.
  for (const auto& c : cases) EXPECT_EQ(IsInsideFolder(c.target, "/srv/Web/"), c.inside) << c.name;
}

}  // namespace
}  // namespace cw
