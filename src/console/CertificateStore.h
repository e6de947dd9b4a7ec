#pragma once

// The development certificates: a local certificate authority made once per
// user and kept, and server certificates made from it into a certificate
// folder as CAcert.pem, WSScert.pem and WSSkey.pem.
//
// The authority is kept so that a new server certificate (a new address,
// the yearly renewal) never needs a new trust step. Its key is the one
// secret worth guarding: mode 0600 in the user's data folder, never printed,
// and its name constraints let it vouch only for this machine's names and
// private address ranges, so a leaked key cannot impersonate a public site.

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace cw {

inline constexpr const char* CaCertFileName = "CAcert.pem";
inline constexpr const char* ServerCertFileName = "WSScert.pem";
inline constexpr const char* ServerKeyFileName = "WSSkey.pem";
// Browsers refuse server certificates valid for longer.
inline constexpr std::int32_t ServerCertificateDays = 397;
inline constexpr std::int32_t AuthorityDays = 3650;
// A server certificate this close to its end is made again at a start.
inline constexpr std::int32_t RenewWithinDays = 30;

// $XDG_DATA_HOME, else ~/.local/share, followed by "corvane-web-server/".
std::string UserDataFolder();

// The names a server certificate is made for: localhost, 127.0.0.1, ::1,
// the host name and the machine's non-loopback addresses that the
// authority's constraints permit (a public address would make every
// browser refuse the whole certificate).
struct MachineNames {
  std::string HostName;
  std::vector<std::string> Addresses;
};
MachineNames CurrentMachineNames();
// The name the machine answers to by multicast DNS: the host name's first
// label and ".local" ("devbox.local" for "devbox" or "devbox.lan"); empty
// without a host name.
std::string MulticastDnsName(const std::string& hostName);
// Whether the kept authority may vouch for the address.
bool IsPermittedAddress(const std::string& address);

// Where a start reads the files from when no folder was given: the
// executable's "Cert/" when it holds all three files, else the user's.
std::string ChooseCertFolder(const std::string& executableCertFolder,
                             const std::string& userCertFolder);
// Where new files go when no folder was given: the executable's "Cert/" when
// it can be written (or made), else the user's.
std::string FolderForNewCertificates(const std::string& executableCertFolder,
                                     const std::string& userCertFolder);

// Those of the addresses the server certificate in the file is valid for, in
// their order; none when it cannot be read.
std::vector<std::string> AddressesCovered(const std::string& certificateFile,
                                          const std::vector<std::string>& addresses);

// The subject alternative names as OpenSSL prints them ("DNS:localhost,
// IP Address:0:0:0:0:0:0:0:1") the way people write them, one by one
// ("localhost", "::1"), and as one line ("localhost, ::1").
std::vector<std::string> ReadableNameList(const std::string& printedNames);
std::string ReadableNames(const std::string& printedNames);

struct CertificateStatus {
  std::string Folder;
  bool Present = false;
  // Why the files cannot be used (missing, unreadable); empty when present.
  std::string Problem;
  // As ReadableNameList and ReadableNames give them.
  std::vector<std::string> NameList;
  std::string Names;
  std::time_t NotAfter = 0;
  // The folder's CAcert.pem is the kept authority's.
  bool FromKeptAuthority = false;
  std::string AuthorityFingerprint;
};

class CertificateStore {
 public:
  // dataFolder ends in "/"; the authority lives there.
  explicit CertificateStore(std::string dataFolder = UserDataFolder());

  const std::string& DataFolder() const noexcept { return dataFolder_; }
  std::string AuthorityCertFile() const { return dataFolder_ + CaCertFileName; }
  std::string AuthorityKeyFile() const { return dataFolder_ + "CAkey.pem"; }
  bool HasAuthority() const;
  // Makes the authority if none is kept; true when it made one.
  bool EnsureAuthority(const MachineNames& names);
  // The three files in the folder (made if need be), from the kept
  // authority, made first if there is none. Raises ECwCertificateError or a
  // std::system_error naming the file.
  void MakeServerCertificate(const std::string& folder, const MachineNames& names);
  // Why the folder's server certificate should be made again (it expires
  // within RenewWithinDays of now, or lacks one of the names), or nothing.
  // Only files made from the kept authority are ever renewed: certificates
  // the operator brought are left alone.
  std::optional<std::string> RenewReason(const std::string& folder, const MachineNames& names,
                                         std::time_t now) const;
  CertificateStatus Status(const std::string& folder) const;
  // The folder's CAcert.pem when it is the kept authority and signed the
  // folder's server certificate: what a phone may be offered to trust.
  std::optional<std::string> OfferedAuthority(const std::string& folder) const;

 private:
  std::string dataFolder_;
};

}  // namespace cw
