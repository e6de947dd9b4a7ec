#include <gtest/gtest.h>

#include <filesystem>

#include "common/TempFolder.h"
#include "console/ExecutableFolder.h"

namespace cw {
namespace {

TEST(ExecutableFolderTest, NamesTheFolderHoldingThisProgram) {
  const std::string folder = ExecutableFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.front(), '/');
  EXPECT_EQ(folder.back(), '/');
  EXPECT_TRUE(std::filesystem::is_regular_file(folder + "test_console")) << folder;
}

// An installed program has no "Web" beside it in /usr/bin; a build tree
// has one, and a share folder above it must not win over it.
TEST(ExecutableFolderTest, SampleSiteBesideTheProgramElseInTheInstalledShareFolder) {
  const test::TempFolder temp;
  const std::filesystem::path prefix = temp.Path();
  std::filesystem::create_directories(prefix / "bin");
  const std::string bin = (prefix / "bin").string() + "/";
  EXPECT_EQ(SampleSiteFolder(bin), bin + "Web") << "neither exists";

  std::filesystem::create_directories(prefix / "share/corvane-web-server/Web");
  EXPECT_EQ(SampleSiteFolder(bin), (prefix / "share/corvane-web-server/Web").string());

  std::filesystem::create_directories(prefix / "bin/Web");
  EXPECT_EQ(SampleSiteFolder(bin), bin + "Web");
}

}  // namespace
}  // namespace cw
