#pragma once

// Trust in a certificate authority, in the stores Linux browsers read: the
// user's NSS database (~/.pki/nssdb, read by Chromium and Chrome), each
// Firefox profile's own database (also the snap's), and the system store
// (/usr/local/share/ca-certificates, read by curl, Python and the rest
// after update-ca-certificates). The NSS stores are changed with certutil
// (Debian's libnss3-tools); the system store needs root, so it is changed
// only when asked, through pkexec, or else the command is shown.

#include <string>
#include <vector>

namespace cw {

inline constexpr const char* TrustNickname = "CorvaneWebServer local authority";
inline constexpr const char* CertutilInstallHint =
    "certutil is not installed; install it with: sudo apt-get install libnss3-tools";

enum class TrustStoreKind { Nss, System };

struct TrustStore {
  // For people: "Chromium and Chrome", "Firefox profile abc.default".
  std::string Name;
  // The NSS database folder, or the system store's file.
  std::string Location;
  TrustStoreKind Kind = TrustStoreKind::Nss;
};

struct TrustState {
  TrustStore Store;
  bool Trusted = false;
  // Why the state could not be read, or what stands in the way.
  std::string Note;
};

class CertificateTrust {
 public:
  // home: the user's home folder; systemFile: where the system store keeps
  // the authority (tests point it elsewhere).
  explicit CertificateTrust(
      std::string home,
      std::string systemFile = "/usr/local/share/ca-certificates/corvane-web-server.crt");

  // The user's NSS database (whether it exists yet or not), every Firefox
  // profile found, and the system store.
  std::vector<TrustStore> Stores() const;
  bool HaveCertutil() const;
  std::vector<TrustState> Status(const std::string& authorityFile) const;
  // What was done, one line per store. The user's NSS database is made when
  // there is none. The system store is changed only with includeSystem.
  std::vector<std::string> Trust(const std::string& authorityFile, bool includeSystem) const;
  std::vector<std::string> Untrust(const std::string& authorityFile, bool includeSystem) const;

 private:
  bool NssHolds(const std::string& database, const std::string& authorityBody) const;
  // Removes every certificate under our nickname (at most 8); how many went.
  int RemoveTrusted(const std::string& database) const;
  // The system store's line: changed with --system-store, else the command.
  std::string SystemStep(const std::string& authorityFile, const std::string& location,
                         bool includeSystem, bool add) const;
  std::string SystemChange(const std::string& authorityFile, bool add) const;

  std::string home_;
  std::string systemFile_;
  std::string certutil_;
};

// $HOME, where the user's stores are.
std::string UserHomeFolder();

// The command that makes the system store trust the authority, or forget it.
std::string SystemTrustCommand(const std::string& authorityFile, const std::string& systemFile,
                               bool add);

}  // namespace cw
