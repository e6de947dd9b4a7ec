#include "console/ExecutableFolder.h"

#include <filesystem>
#include <system_error>

namespace cw {

std::string ExecutableFolder() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw std::system_error(error, "/proc/self/exe");
  std::string folder = executable.parent_path().string();
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

std::string SampleSiteFolder(const std::string& executableFolder) {
  const std::string beside = executableFolder + "Web";
  const std::filesystem::path installed =
      (std::filesystem::path(executableFolder) / "../share/corvane-web-server/Web")
          .lexically_normal();
  std::error_code error;
  if (!std::filesystem::is_directory(beside, error) &&
      std::filesystem::is_directory(installed, error))
    return installed.string();
  return beside;
}

}  // namespace cw
