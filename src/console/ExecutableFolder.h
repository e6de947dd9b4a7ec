#pragma once

#include <string>

namespace cw {

// The folder of the running executable with a trailing "/". Raises
// std::system_error when the system cannot name the executable.
std::string ExecutableFolder();

// The sample site for a program in that folder (with its trailing "/"):
// "Web" beside it, as in a build tree, else where a package installs it
// for a program in PREFIX/bin, PREFIX/share/corvane-web-server/Web. The
// folder beside the program is given even when neither exists, so that the
// start names the folder it looked for first.
std::string SampleSiteFolder(const std::string& executableFolder);

}  // namespace cw
