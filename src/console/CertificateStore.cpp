#include "console/CertificateStore.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "support/CwFileDescriptor.h"
#include "tls/CwCertificateMaker.h"

namespace cw {

namespace {

constexpr const char* Organization = "CorvaneWebServer";

std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

std::optional<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void MakeFolder(const std::string& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) throw std::system_error(error, "cannot make the folder " + folder);
}

// Written beside the target and renamed over it, so a reader never sees
// half a file, with its mode set before any byte is in it.
void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  const std::string temporary = path + ".new";
  ::unlink(temporary.c_str());
  TCwFileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
  ::fchmod(fd.Get(), mode);
  for (std::size_t written = 0; written < text.size();) {
    const ssize_t put = ::write(fd.Get(), text.data() + written, text.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      const int error = errno;
      ::unlink(temporary.c_str());
      throw std::system_error(error, std::generic_category(), "cannot write " + path);
    }
    written += static_cast<std::size_t>(put);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw std::system_error(error, std::generic_category(), "cannot write " + path);
  }
}

bool HoldsServerFiles(const std::string& folder) {
  for (const char* name : {CaCertFileName, ServerCertFileName, ServerKeyFileName})
    if (::access((folder + name).c_str(), R_OK) != 0) return false;
  return true;
}

// The folder, or the nearest existing folder above it, is writable.
bool CanWriteInto(std::string folder) {
  std::filesystem::path path(folder);
  std::error_code error;
  while (!path.empty() && !std::filesystem::exists(path, error)) {
    if (path == path.parent_path()) break;
    path = path.parent_path();
  }
  return !path.empty() && ::access(path.c_str(), W_OK | X_OK) == 0;
}

struct AddressRange {
  int family;
  const char* address;
  int prefix;
  const char* mask;  // as the name constraint writes it
};

// What the kept authority may vouch for: loopback, the private IPv4 ranges,
// IPv6 unique-local and link-local addresses.
constexpr AddressRange PermittedRanges[] = {
    {AF_INET, "127.0.0.0", 8, "255.0.0.0"},
    {AF_INET, "10.0.0.0", 8, "255.0.0.0"},
    {AF_INET, "172.16.0.0", 12, "255.240.0.0"},
    {AF_INET, "192.168.0.0", 16, "255.255.0.0"},
    {AF_INET6, "::1", 128, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    {AF_INET6, "fc00::", 7, "fe00::"},
    {AF_INET6, "fe80::", 10, "ffc0::"},
};

bool InRange(const unsigned char* bytes, int length, const AddressRange& range) {
  unsigned char base[16];
  if (::inet_pton(range.family, range.address, base) != 1) return false;
  for (int bit = 0; bit < range.prefix && bit < length * 8; ++bit) {
    const unsigned char mask = static_cast<unsigned char>(0x80u >> (bit % 8));
    if ((bytes[bit / 8] & mask) != (base[bit / 8] & mask)) return false;
  }
  return true;
}

std::string AuthorityName(const MachineNames& names) {
  const char* user = std::getenv("USER");
  std::string owner = user != nullptr ? user : "";
  if (!names.HostName.empty()) owner += (owner.empty() ? "" : "@") + names.HostName;
  return std::string(Organization) + " local authority" + (owner.empty() ? "" : " (" + owner + ")");
}

}  // namespace

std::vector<std::string> ReadableNameList(const std::string& printedNames) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < printedNames.size()) {
    std::size_t end = printedNames.find(',', start);
    if (end == std::string::npos) end = printedNames.size();
    std::string name = printedNames.substr(start, end - start);
    start = end + 1;
    while (!name.empty() && (name.front() == ' ' || name.front() == '\n')) name.erase(0, 1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\n')) name.pop_back();
    for (const std::string prefix : {"DNS:", "IP Address:"}) {
      if (!name.starts_with(prefix)) continue;
      name.erase(0, prefix.size());
      unsigned char bytes[16];
      char text[INET6_ADDRSTRLEN];
      if (prefix != "DNS:" && ::inet_pton(AF_INET6, name.c_str(), bytes) == 1 &&
          ::inet_ntop(AF_INET6, bytes, text, sizeof text) != nullptr)
        name = text;
    }
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

std::string ReadableNames(const std::string& printedNames) {
  std::string readable;
  for (const std::string& name : ReadableNameList(printedNames))
    readable += (readable.empty() ? "" : ", ") + name;
  return readable;
}

std::string UserDataFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  std::string base;
  if (data != nullptr && data[0] == '/') {
    base = data;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home != nullptr ? home : "") + "/.local/share";
  }
  return WithSlash(base) + "corvane-web-server/";
}

std::string MulticastDnsName(const std::string& hostName) {
  const std::string label = hostName.substr(0, hostName.find('.'));
  return label.empty() || label == "localhost" ? std::string() : label + ".local";
}

std::vector<std::string> AddressesCovered(const std::string& certificateFile,
                                          const std::vector<std::string>& addresses) {
  std::vector<std::string> covered;
  const std::optional<std::string> certificate = ReadText(certificateFile);
  if (!certificate) return covered;
  try {
    for (const std::string& address : addresses)
      if (CertificateCovers(*certificate, address)) covered.push_back(address);
  } catch (const std::exception&) {
    covered.clear();
  }
  return covered;
}

bool IsPermittedAddress(const std::string& address) {
  unsigned char bytes[16];
  int length = 0;
  int family = 0;
  if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) {
    length = 4;
    family = AF_INET;
  } else if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
    length = 16;
    family = AF_INET6;
  } else {
    return false;
  }
  return std::any_of(std::begin(PermittedRanges), std::end(PermittedRanges),
                     [&](const AddressRange& range) {
                       return range.family == family && InRange(bytes, length, range);
                     });
}

MachineNames CurrentMachineNames() {
  MachineNames names;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) names.HostName = host;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return names;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const int family = entry->ifa_addr->sa_family;
    const void* bytes = nullptr;
    if (family == AF_INET)
      bytes = &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    else if (family == AF_INET6)
      bytes = &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
    if (bytes == nullptr || ::inet_ntop(family, bytes, text, sizeof text) == nullptr) continue;
    const std::string address = text;
    if (IsPermittedAddress(address) &&
        std::find(names.Addresses.begin(), names.Addresses.end(), address) == names.Addresses.end())
      names.Addresses.push_back(address);
  }
  ::freeifaddrs(list);
  return names;
}

std::string ChooseCertFolder(const std::string& executableCertFolder,
                             const std::string& userCertFolder) {
  return HoldsServerFiles(WithSlash(executableCertFolder)) ? WithSlash(executableCertFolder)
                                                           : WithSlash(userCertFolder);
}

std::string FolderForNewCertificates(const std::string& executableCertFolder,
                                     const std::string& userCertFolder) {
  return CanWriteInto(executableCertFolder) ? WithSlash(executableCertFolder)
                                            : WithSlash(userCertFolder);
}

CertificateStore::CertificateStore(std::string dataFolder)
    : dataFolder_(WithSlash(std::move(dataFolder))) {}

bool CertificateStore::HasAuthority() const {
  return ::access(AuthorityCertFile().c_str(), R_OK) == 0 &&
         ::access(AuthorityKeyFile().c_str(), R_OK) == 0;
}

bool CertificateStore::EnsureAuthority(const MachineNames& names) {
  if (HasAuthority()) return false;
  TCwCertificateTemplate wanted;
  wanted.Organization = Organization;
  wanted.CommonName = AuthorityName(names);
  wanted.Days = AuthorityDays;
  wanted.Authority = true;
  // A name without a leading dot permits itself and every name below it;
  // the leading-dot form is not one every verifier reads the same way.
  wanted.PermittedDns = {"localhost", "local"};
  if (!names.HostName.empty() && names.HostName != "localhost")
    wanted.PermittedDns.push_back(names.HostName);
  for (const auto& range : PermittedRanges)
    wanted.PermittedIpRanges.push_back(std::string(range.address) + "/" + range.mask);
  const TCwMadeCertificate made = MakeCertificate(wanted);
  MakeFolder(dataFolder_);
  ::chmod(dataFolder_.c_str(), 0700);
  // The key first: a certificate without its key is of no use, and would
  // count as "no authority" at the next try anyway.
  WriteFile(AuthorityKeyFile(), made.KeyPem.Text(), 0600);
  WriteFile(AuthorityCertFile(), made.CertificatePem, 0644);
  return true;
}

void CertificateStore::MakeServerCertificate(const std::string& folder, const MachineNames& names) {
  EnsureAuthority(names);
  const std::optional<std::string> authority = ReadText(AuthorityCertFile());
  std::optional<std::string> authorityKey = ReadText(AuthorityKeyFile());
  if (!authority || !authorityKey)
    throw std::system_error(errno, std::generic_category(),
                            "cannot read the authority in " + dataFolder_);
  const TCwKeyPem signingKey(std::move(*authorityKey));
  TCwCertificateTemplate wanted;
  wanted.Organization = Organization;
  wanted.CommonName = "localhost";
  wanted.Days = ServerCertificateDays;
  wanted.DnsNames = {"localhost"};
  if (!names.HostName.empty() && names.HostName != "localhost")
    wanted.DnsNames.push_back(names.HostName);
  // Phones on the network find the machine by this name.
  if (const std::string mdns = MulticastDnsName(names.HostName);
      !mdns.empty() && mdns != names.HostName)
    wanted.DnsNames.push_back(mdns);
  wanted.IpAddresses = {"127.0.0.1", "::1"};
  wanted.IpAddresses.insert(wanted.IpAddresses.end(), names.Addresses.begin(),
                            names.Addresses.end());
  const TCwMadeCertificate made = MakeCertificate(wanted, *authority, signingKey);
  const std::string target = WithSlash(folder);
  MakeFolder(target);
  WriteFile(target + ServerKeyFileName, made.KeyPem.Text(), 0600);
  WriteFile(target + ServerCertFileName, made.CertificatePem, 0644);
  WriteFile(target + CaCertFileName, *authority, 0644);
}

std::optional<std::string> CertificateStore::RenewReason(const std::string& folder,
                                                         const MachineNames& names,
                                                         std::time_t now) const {
  const std::string target = WithSlash(folder);
  const std::optional<std::string> kept = ReadText(AuthorityCertFile());
  const std::optional<std::string> ca = ReadText(target + CaCertFileName);
  const std::optional<std::string> server = ReadText(target + ServerCertFileName);
  if (!kept || !ca || !server || *kept != *ca || !HasAuthority()) return std::nullopt;
  try {
    const TCwCertificateFacts facts = ReadCertificateFacts(*server);
    if (facts.NotAfter - now < static_cast<std::time_t>(RenewWithinDays) * 86400)
      return "it expires within " + std::to_string(RenewWithinDays) + " days";
    std::vector<std::string> wanted{"localhost", "127.0.0.1", "::1"};
    if (!names.HostName.empty()) wanted.push_back(names.HostName);
    if (const std::string mdns = MulticastDnsName(names.HostName); !mdns.empty())
      wanted.push_back(mdns);
    wanted.insert(wanted.end(), names.Addresses.begin(), names.Addresses.end());
    for (const auto& name : wanted)
      if (!CertificateCovers(*server, name)) return "it does not name " + name;
  } catch (const ECwCertificateError& error) {
    return std::string("it cannot be read (") + error.what() + ")";
  }
  return std::nullopt;
}

CertificateStatus CertificateStore::Status(const std::string& folder) const {
  CertificateStatus status;
  status.Folder = WithSlash(folder);
  for (const char* name : {CaCertFileName, ServerCertFileName, ServerKeyFileName}) {
    if (::access((status.Folder + name).c_str(), R_OK) != 0) {
      status.Problem = status.Folder + name + ": " + std::strerror(errno);
      return status;
    }
  }
  try {
    const std::optional<std::string> server = ReadText(status.Folder + ServerCertFileName);
    const std::optional<std::string> ca = ReadText(status.Folder + CaCertFileName);
    const TCwCertificateFacts facts = ReadCertificateFacts(server.value_or(""));
    status.NameList = ReadableNameList(facts.Names);
    status.Names = ReadableNames(facts.Names);
    status.NotAfter = facts.NotAfter;
    status.AuthorityFingerprint = ReadCertificateFacts(ca.value_or("")).Fingerprint;
    const std::optional<std::string> kept = ReadText(AuthorityCertFile());
    status.FromKeptAuthority = kept && ca && *kept == *ca;
    status.Present = true;
  } catch (const ECwCertificateError& error) {
    status.Problem = error.what();
  }
  return status;
}

std::optional<std::string> CertificateStore::OfferedAuthority(const std::string& folder) const {
  const std::string target = WithSlash(folder);
  const std::optional<std::string> kept = ReadText(AuthorityCertFile());
  const std::optional<std::string> ca = ReadText(target + CaCertFileName);
  const std::optional<std::string> server = ReadText(target + ServerCertFileName);
  if (!kept || !ca || !server || *kept != *ca || !CertificateIssuedBy(*server, *ca))
    return std::nullopt;
  return ca;
}

}  // namespace cw
