#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Deadline.h"
#include "common/TempFolder.h"
#include "http/CwMimeTable.h"

namespace cw {
namespace {

// Fixture files in a fresh temporary folder; the machine's own type files
// are never read.
class MimeFixture : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return folder_.Path(name); }
  void Write(const char* name, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream out(Path(name), std::ios::out | std::ios::binary | mode);
    out << text;
  }
  TCwMimeSources Sources() const {
    return {{Path("system.types"), Path("user.types")},
            {Path("system.globs2"), Path("user.globs2")}};
  }

  test::TempFolder folder_;
};

TEST_F(MimeFixture, LookupCases) {
  Write("system.types",
        "# comment line\n"
        "text/x-fixture-htm\thtm htmx\n"
        "text/x-first  dup\n"
        "text/x-second dup   # later lines win\n"
        "nonsense-without-slash zzz\n");
  Write("user.types", "text/x-user htmx\n");
  Write("system.globs2",
        "# generated\n"
        "50:application/x-db-only:*.dbonly\n"
        "40:text/x-low:*.weight\n"
        "80:text/x-high:*.weight\n"
        "50:text/x-upper:*.C\n"
        "50:text/x-lower:*.c\n"
        "50:text/x-sensitive:*.cs:cs\n"
        "50:text/x-pattern:*.[ab]\n"
        "50:text/x-whole-name:Makefile\n"
        "broken line\n");
  TCwMimeTable table(true, Sources());

  struct Case {
    const char* name;
    const char* file;
    const char* type;
  } cases[] = {
      {"no dot", "README", "application/octet-stream"},
      {"dot only in folder name", "web.old/README", "application/octet-stream"},
      {"upper-case extension", "/site/page.HTM", "text/x-fixture-htm"},
      {"user file wins", "a.htmx", "text/x-user"},
      {"later line wins", "a.dup", "text/x-second"},
      {"line without a type ignored", "a.zzz", "application/octet-stream"},
      {"known only to the database", "x.dbonly", "application/x-db-only"},
      {"higher weight wins", "x.weight", "text/x-high"},
      {"lower-case glob beats other case", "x.c", "text/x-lower"},
      {"case-sensitive glob left out", "x.cs", "application/octet-stream"},
      {"glob pattern left out", "x.a", "application/octet-stream"},
      {"whole-name glob left out", "Makefile", "application/octet-stream"},
      {"floor fills the gaps", "app.mjs", "text/javascript"},
      {"unknown", "x.unknownext", "application/octet-stream"},
      {"last dot counts", "archive.tar.dbonly", "application/x-db-only"},
  };
  for (const auto& c : cases) EXPECT_EQ(table.MediaTypeOf(c.file), c.type) << c.name;
}

TEST_F(MimeFixture, FloorServesCoreTypesWithoutAnyFiles) {
  TCwMimeTable table(true, Sources());
  struct Case {
    const char* file;
    const char* type;
  } cases[] = {{"index.html", "text/html"},    {"site.css", "text/css"},
               {"main.js", "text/javascript"}, {"logo.png", "image/png"},
               {"font.woff2", "font/woff2"},   {"x.unknownext", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(table.MediaTypeOf(c.file), c.type) << c.file;

  // What module scripts, WebAssembly and installable apps need: a browser
  // refuses a module or streaming WebAssembly compilation of another type.
  struct Case2 {
    const char* file;
    const char* type;
  } modern[] = {{"app.mjs", "text/javascript"},
                {"app.wasm", "application/wasm"},
                {"data.json", "application/json"},
                {"logo.svg", "image/svg+xml"},
                {"site.webmanifest", "application/manifest+json"},
                {"photo.avif", "image/avif"},
                {"photo.webp", "image/webp"}};
  for (const auto& c : modern) EXPECT_EQ(table.MediaTypeOf(c.file), c.type) << c.file;

  TCwMimeTable empty(false, Sources());
  EXPECT_EQ(empty.ExtensionTypes().Count(), 0);
  EXPECT_EQ(empty.DatabaseTypes().Count(), 0);
}

// This machine's own tables with the floor under them give every modern web
// type one a browser takes.
TEST(MimeSystemTest, ModernWebTypesFromTheSystemsTables) {
  TCwMimeTable table(true);
  struct Case {
    const char* file;
    std::vector<std::string> accepted;
  } cases[] = {{"app.mjs", {"text/javascript", "application/javascript"}},
               {"app.wasm", {"application/wasm"}},
               {"data.json", {"application/json"}},
               {"logo.svg", {"image/svg+xml"}},
               {"site.webmanifest", {"application/manifest+json"}},
               {"photo.avif", {"image/avif"}},
               {"photo.webp", {"image/webp"}}};
  for (const auto& c : cases) {
    const std::string type = table.MediaTypeOf(c.file);
    EXPECT_NE(std::find(c.accepted.begin(), c.accepted.end(), type), c.accepted.end())
        << c.file << " is " << type;
  }
}

TEST_F(MimeFixture, MachineDatabaseWinsOverFloor) {
  Write("system.globs2", "50:text/x-machine-css:*.css\n");
  TCwMimeTable table(true, Sources());
  EXPECT_EQ(table.MediaTypeOf("a.css"), "text/x-machine-css");
}

TEST_F(MimeFixture, MissRefillsAndFindsTypesAddedSince) {
  Write("system.globs2", "50:text/x-one:*.one\n");
  Write("system.types", "text/x-ext first\n");
  TCwMimeTable table(true, Sources());
  EXPECT_EQ(table.MediaTypeOf("a.late"), "application/octet-stream");

  Write("user.globs2", "50:application/x-late:*.late\n");
  EXPECT_EQ(table.MediaTypeOf("a.late"), "application/x-late");

  // A file rewritten to the same size is still noticed by its time.
  Write("system.globs2", "50:text/x-two:*.two\n");
  timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Path("system.globs2").c_str(), times, 0), 0);
  EXPECT_EQ(table.MediaTypeOf("b.two"), "text/x-two");
  EXPECT_EQ(table.MediaTypeOf("b.one"), "text/x-one");  // pairs gone from the file stay

  // When the system file changes, the user file read after it still wins.
  Write("user.types", "text/x-user-wins first\n");
  EXPECT_EQ(table.MediaTypeOf("a.unknownext"), "application/octet-stream");  // refill
  Write("system.types", "text/x-ext-changed first other\n");
  EXPECT_EQ(table.MediaTypeOf("a.unknownext"), "application/octet-stream");  // refill
  EXPECT_EQ(table.MediaTypeOf("a.first"), "text/x-user-wins");
  EXPECT_EQ(table.MediaTypeOf("a.other"), "text/x-ext-changed");
}

// Lookups, misses and refills from many threads: the table's lock keeps the
// lists whole (run under ThreadSanitizer too).
TEST_F(MimeFixture, ConcurrentLookupsAndRefills) {
  Write("system.types", "text/x-hit hit\n");
  TCwMimeTable table(true, Sources());
  constexpr int threadCount = 4;
  test::Latch start(threadCount);
  std::vector<std::string> failures(threadCount);
  std::vector<std::unique_ptr<test::Thread>> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.push_back(std::make_unique<test::Thread>([&, t] {
      start.ArriveAndWait("every thread to start");
      for (int i = 0; i < 200; ++i) {
        if (table.MediaTypeOf("a.hit") != "text/x-hit") failures[t] = "hit";
        if (table.MediaTypeOf("a.html") != "text/html") failures[t] = "miss";
        if (t == 0 && i % 50 == 0) {
          Write("user.globs2", "50:text/x-grown:*.grown" + std::to_string(i) + "\n", std::ios::app);
          table.LoadFromRegistry();
        }
      }
    }));
  }
  for (auto& thread : threads) thread->Join();
  for (int t = 0; t < threadCount; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_EQ(table.MediaTypeOf("x.grown150"), "text/x-grown");
}

}  // namespace
}  // namespace cw
