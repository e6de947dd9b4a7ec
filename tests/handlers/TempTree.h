/*
 * Gives each test a fresh folder under the system temporary folder, named from the process id and
 * a per-process counter. The constructor creates the folder and the destructor removes it with all
 * it holds; relative paths resolve under it, and copying is deleted so no second object removes
 * the same folder.
 */
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace cw::test {

// A folder under the system's temporary folder, removed with the fixture.
class TempTree {
 public:
  TempTree() {
    // Shared by every instance in the process, so trees made one after another get distinct names,
    // such as cw_tree_4242_1 then cw_tree_4242_2.
    static int counter = 0;
    root_ = std::filesystem::temp_directory_path() /
            ("cw_tree_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
    std::filesystem::create_directories(root_);
  }
  ~TempTree() {
    // Removal errors are swallowed so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  std::string Path(const std::string& relative = "") const {
    return relative.empty() ? root_.string() : (root_ / relative).string();
  }
  void Write(const std::string& relative, const std::string& content) const {
    const auto path = root_ / relative;
    // Parents are made first so a nested path like a/b/c.txt is written in one call.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  void MakeFolder(const std::string& relative) const {
    std::filesystem::create_directories(root_ / relative);
  }

 private:
  std::filesystem::path root_;
};

}  // namespace cw::test
