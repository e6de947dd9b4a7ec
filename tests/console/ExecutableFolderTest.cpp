#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
}  // namespace cw
