#include "console/CertificateTrust.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace cw {

namespace {

struct ProgramResult {
  int ExitCode = -1;
  std::string Output;
};

// Runs a program without a shell (no quoting to get wrong), standard input
// from /dev/null so that nothing can wait for a typed password, and collects
// its standard output and error together.
ProgramResult RunProgram(const std::vector<std::string>& arguments) {
  ProgramResult result;
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  if (spawned == 0) {
    char block[4096];
    for (ssize_t n; (n = ::read(pipeEnds[0], block, sizeof block)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      // Bounded: certutil lists are short, and nothing here needs more.
      if (result.Output.size() < (1u << 20)) result.Output.append(block, static_cast<size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(pipeEnds[0]);
  return result;
}

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t start = 0; start <= folders.size();) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string candidate = folders.substr(start, end - start) + "/" + name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The base64 body of the first PEM certificate, without line breaks: what
// two copies of one certificate have in common however they were written.
std::string PemBody(const std::string& pem) {
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  const std::size_t start = pem.find(begin);
  if (start == std::string::npos) return {};
  const std::size_t end = pem.find("-----END", start + begin.size());
  std::string body;
  for (std::size_t i = start + begin.size(); i < std::min(end, pem.size()); ++i)
    if (!std::isspace(static_cast<unsigned char>(pem[i]))) body += pem[i];
  return body;
}

bool HoldsCertificate(const std::string& text, const std::string& body) {
  std::string squeezed;
  for (const char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) squeezed += c;
  return !body.empty() && squeezed.find(body) != std::string::npos;
}

std::string Database(const std::string& folder) {
  return "sql:" + folder;
}

}  // namespace

std::string UserHomeFolder() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

std::string SystemTrustCommand(const std::string& authorityFile, const std::string& systemFile,
                               bool add) {
  return add ? "sudo install -m 0644 '" + authorityFile + "' '" + systemFile +
                   "' && sudo update-ca-certificates"
             : "sudo rm -f '" + systemFile + "' && sudo update-ca-certificates";
}

CertificateTrust::CertificateTrust(std::string home, std::string systemFile)
    : home_(std::move(home)),
      systemFile_(std::move(systemFile)),
      certutil_(FindProgram("certutil")) {}

bool CertificateTrust::HaveCertutil() const {
  return !certutil_.empty();
}

std::vector<TrustStore> CertificateTrust::Stores() const {
  std::vector<TrustStore> stores;
  stores.push_back({"Chromium and Chrome", home_ + "/.pki/nssdb", TrustStoreKind::Nss});
  for (const std::string& root :
       {home_ + "/.mozilla/firefox", home_ + "/snap/firefox/common/.mozilla/firefox"}) {
    std::error_code error;
    std::vector<std::string> profiles;
    for (const auto& entry : std::filesystem::directory_iterator(root, error))
      if (std::filesystem::exists(entry.path() / "cert9.db", error))
        profiles.push_back(entry.path().string());
    std::sort(profiles.begin(), profiles.end());
    for (const auto& profile : profiles)
      stores.push_back({"Firefox profile " + std::filesystem::path(profile).filename().string(),
                        profile, TrustStoreKind::Nss});
  }
  stores.push_back({"System store", systemFile_, TrustStoreKind::System});
  return stores;
}

bool CertificateTrust::NssHolds(const std::string& database,
                                const std::string& authorityBody) const {
  if (!std::filesystem::exists(database + "/cert9.db")) return false;
  const ProgramResult listed =
      RunProgram({certutil_, "-d", Database(database), "-L", "-n", TrustNickname, "-a"});
  return listed.ExitCode == 0 && HoldsCertificate(listed.Output, authorityBody);
}

std::vector<TrustState> CertificateTrust::Status(const std::string& authorityFile) const {
  const std::string body = PemBody(FileText(authorityFile));
  std::vector<TrustState> states;
  for (const auto& store : Stores()) {
    TrustState state{store, false, {}};
    if (store.Kind == TrustStoreKind::System) {
      state.Trusted = HoldsCertificate(FileText(store.Location), body);
    } else if (!HaveCertutil()) {
      state.Note = CertutilInstallHint;
    } else {
      state.Trusted = NssHolds(store.Location, body);
    }
    states.push_back(std::move(state));
  }
  return states;
}

std::vector<std::string> CertificateTrust::Trust(const std::string& authorityFile,
                                                 bool includeSystem) const {
  std::vector<std::string> said;
  const std::string body = PemBody(FileText(authorityFile));
  if (body.empty()) return {"No certificate authority in " + authorityFile + "."};
  for (const auto& store : Stores()) {
    if (store.Kind == TrustStoreKind::System) {
      said.push_back(SystemStep(authorityFile, store.Location, includeSystem, true));
      continue;
    }
    if (!HaveCertutil()) {
      said.push_back(store.Name + ": not changed; " + CertutilInstallHint + ".");
      continue;
    }
    if (NssHolds(store.Location, body)) {
      said.push_back(store.Name + " (" + store.Location + "): already trusted.");
      continue;
    }
    if (!std::filesystem::exists(store.Location + "/cert9.db")) {
      std::error_code error;
      std::filesystem::create_directories(store.Location, error);
      ::chmod(store.Location.c_str(), 0700);
      const ProgramResult made =
          RunProgram({certutil_, "-d", Database(store.Location), "-N", "--empty-password"});
      if (made.ExitCode != 0) {
        said.push_back(store.Name + ": cannot make the database " + store.Location + ": " +
                       made.Output);
        continue;
      }
    }
    // An older authority under the same name goes first: NSS keeps one
    // nickname per subject, and the browser would go on trusting the old.
    RemoveTrusted(store.Location);
    const ProgramResult added = RunProgram({certutil_, "-d", Database(store.Location), "-A", "-t",
                                            "C,,", "-n", TrustNickname, "-i", authorityFile});
    said.push_back(added.ExitCode == 0 ? store.Name + " (" + store.Location + "): trusted."
                                       : store.Name + " (" + store.Location +
                                             "): certutil failed: " + added.Output);
  }
  return said;
}

std::vector<std::string> CertificateTrust::Untrust(const std::string& authorityFile,
                                                   bool includeSystem) const {
  std::vector<std::string> said;
  for (const auto& store : Stores()) {
    if (store.Kind == TrustStoreKind::System) {
      if (!std::filesystem::exists(store.Location))
        said.push_back("System store: not trusted there.");
      else
        said.push_back(SystemStep(authorityFile, store.Location, includeSystem, false));
      continue;
    }
    if (!HaveCertutil()) {
      said.push_back(store.Name + ": not changed; " + CertutilInstallHint + ".");
      continue;
    }
    const int removed =
        std::filesystem::exists(store.Location + "/cert9.db") ? RemoveTrusted(store.Location) : 0;
    said.push_back(store.Name + " (" + store.Location +
                   "): " + (removed > 0 ? "trust removed." : "not trusted there."));
  }
  return said;
}

int CertificateTrust::RemoveTrusted(const std::string& database) const {
  // Each run removes one certificate under the nickname; a few rounds clear
  // what earlier versions left, and a store that keeps failing ends it.
  int removed = 0;
  while (removed < 8 &&
         RunProgram({certutil_, "-d", Database(database), "-D", "-n", TrustNickname}).ExitCode == 0)
    ++removed;
  return removed;
}

std::string CertificateTrust::SystemStep(const std::string& authorityFile,
                                         const std::string& location, bool includeSystem,
                                         bool add) const {
  if (includeSystem) return SystemChange(authorityFile, add);
  return "System store: not changed (it needs root; --system-store does it, or: " +
         SystemTrustCommand(authorityFile, location, add) + ").";
}

std::string CertificateTrust::SystemChange(const std::string& authorityFile, bool add) const {
  const std::string script = add ? "install -m 0644 \"$1\" \"$2\" && update-ca-certificates"
                                 : "rm -f \"$2\" && update-ca-certificates";
  std::vector<std::string> command;
  if (::geteuid() != 0) {
    const std::string pkexec = FindProgram("pkexec");
    if (pkexec.empty())
      return "System store: not changed (needs root): " +
             SystemTrustCommand(authorityFile, systemFile_, add);
    command.push_back(pkexec);
  }
  const std::vector<std::string> shell{"/bin/sh", "-c", script, "sh", authorityFile, systemFile_};
  command.insert(command.end(), shell.begin(), shell.end());
  const ProgramResult result = RunProgram(command);
  if (result.ExitCode != 0)
    return "System store: not changed (" + std::string(command.front()) +
           " failed); run: " + SystemTrustCommand(authorityFile, systemFile_, add);
  return std::string("System store (") + systemFile_ +
         "): " + (add ? "trusted." : "trust removed.");
}

}  // namespace cw
