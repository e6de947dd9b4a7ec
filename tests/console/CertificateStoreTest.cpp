#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <string>

#include "common/Command.h"
#include "common/DevCertificate.h"
#include "common/FileText.h"
#include "common/TempFolder.h"
#include "console/CertificateStore.h"
#include "tls/CwCertificateMaker.h"

namespace cw {
namespace {

using test::RunCommand;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Optional;

using test::FileText;

unsigned ModeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

const MachineNames Names{"corvane-test-host", {"192.168.7.7", "10.1.2.3", "172.16.5.5", "fd00::7"}};

// A kept authority in a temporary data folder and one server certificate
// made from it.
struct MadeStore {
  MadeStore() : store(tree.Path("data")) { store.MakeServerCertificate(Folder(), Names); }
  std::string Folder() const { return tree.Path("Cert") + "/"; }
  // openssl verify of a certificate against the kept authority, with extra
  // options; the exit code and what it said.
  test::CommandResult Verify(const std::string& certificate, const std::string& options = "") {
    return RunCommand("openssl verify -CAfile '" + store.AuthorityCertFile() +
                      "' -purpose sslserver " + options + " '" + certificate + "' 2>&1");
  }
  test::TempFolder tree;
  CertificateStore store;
};

// The chain verifies for every name a browser on this machine may use.
TEST(CertificateStoreTest, TheServerCertificateVerifiesForEveryLocalName) {
  MadeStore made;
  EXPECT_EQ(FileText(made.Folder() + "CAcert.pem"), FileText(made.store.AuthorityCertFile()));
  for (const char* option : {"-verify_hostname localhost", "-verify_hostname corvane-test-host",
                             "-verify_hostname corvane-test-host.local", "-verify_ip 127.0.0.1",
                             "-verify_ip ::1", "-verify_ip 192.168.7.7", "-verify_ip 10.1.2.3",
                             "-verify_ip 172.16.5.5", "-verify_ip fd00::7"}) {
    const auto result = made.Verify(made.Folder() + "WSScert.pem", option);
    EXPECT_EQ(result.ExitCode, 0) << option << ": " << result.Output;
  }
  // And not for a name it was not made for: the check above can fail.
  EXPECT_NE(made.Verify(made.Folder() + "WSScert.pem", "-verify_hostname example.com").ExitCode, 0);
  const TCwCertificateFacts facts = ReadCertificateFacts(FileText(made.Folder() + "WSScert.pem"));
  const std::time_t now = std::time(nullptr);
  EXPECT_LE(facts.NotAfter - now, static_cast<std::time_t>(ServerCertificateDays) * 86400);
  EXPECT_GT(facts.NotAfter - now, static_cast<std::time_t>(ServerCertificateDays - 1) * 86400);
}

// A leaked authority key cannot vouch for a public site: the authority's
// name constraints make OpenSSL refuse a certificate for a public name or
// address even though the authority signed it.
TEST(CertificateStoreTest, TheAuthorityCannotVouchForPublicNames) {
  MadeStore made;
  const TCwKeyPem authorityKey(FileText(made.store.AuthorityKeyFile()));
  const std::string authority = FileText(made.store.AuthorityCertFile());
  struct Case {
    const char* name;
    std::vector<std::string> dns;
    std::vector<std::string> ips;
    bool accepted;
  } cases[] = {
      {"a public name", {"www.example.com"}, {}, false},
      {"a public name beside a local one", {"localhost", "bank.example"}, {}, false},
      {"a public address", {}, {"8.8.8.8"}, false},
      {"a public IPv6 address", {}, {"2001:db8::1"}, false},
      {"a .local name", {"printer.local"}, {"10.1.2.3"}, true},
      {"a .localhost name", {"app.localhost"}, {}, true},
      {"a name below the host name", {"api.corvane-test-host"}, {}, true},
      {"a name that only ends in local", {"phishing-local"}, {}, false},
  };
  for (const auto& c : cases) {
    TCwCertificateTemplate wanted;
    wanted.CommonName = "forged";
    wanted.Days = 30;
    wanted.DnsNames = c.dns;
    wanted.IpAddresses = c.ips;
    const TCwMadeCertificate forged = MakeCertificate(wanted, authority, authorityKey);
    const std::string file =
        made.tree.Write(std::string("forged-") + c.name, forged.CertificatePem);
    const auto result = made.Verify(file);
    EXPECT_EQ(result.ExitCode == 0, c.accepted) << c.name << ": " << result.Output;
    if (!c.accepted) {
      EXPECT_THAT(result.Output, HasSubstr("subtree violation")) << c.name;
    }
  }
}

// What phones ask of an authority a user installs and of the certificates
// it signs, as openssl prints them: critical CA and key usage, critical name
// constraints in the plain form (a leading dot is read differently by some
// verifiers), a P-256 key and SHA-256 signatures; the server certificate
// for TLS servers only.
TEST(CertificateStoreTest, TheCertificatesHaveWhatPhonesAskFor) {
  MadeStore made;
  const auto printed = [](const std::string& file) {
    return RunCommand("openssl x509 -noout -text -in '" + file + "' 2>&1").Output;
  };
  const std::string authority = printed(made.store.AuthorityCertFile());
  const std::string server = printed(made.Folder() + "WSScert.pem");
  for (const char* wanted :
       {"X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0",
        "X509v3 Key Usage: critical\n                Certificate Sign, CRL Sign",
        "X509v3 Name Constraints: critical", "DNS:local\n", "DNS:localhost\n",
        "IP:192.168.0.0/255.255.0.0", "IP:10.0.0.0/255.0.0.0", "IP:172.16.0.0/255.240.0.0",
        "Public-Key: (256 bit)", "Signature Algorithm: ecdsa-with-SHA256"})
    EXPECT_THAT(authority, HasSubstr(wanted)) << wanted;
  EXPECT_THAT(authority, Not(HasSubstr("DNS:.")));
  for (const char* wanted :
       {"X509v3 Basic Constraints: critical\n                CA:FALSE",
        "X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n",
        "Signature Algorithm: ecdsa-with-SHA256", "X509v3 Subject Alternative Name"})
    EXPECT_THAT(server, HasSubstr(wanted)) << wanted;
}

// Keys are for their owner's eyes only, and the authority is kept: a second
// server certificate comes from the same authority, so one trust step lasts.
TEST(CertificateStoreTest, KeysAreOwnerOnlyAndTheAuthorityIsKept) {
  MadeStore made;
  EXPECT_EQ(ModeOf(made.store.AuthorityKeyFile()), 0600u);
  EXPECT_EQ(ModeOf(made.Folder() + "WSSkey.pem"), 0600u);
  EXPECT_EQ(ModeOf(made.store.DataFolder()), 0700u);
  const std::string authority = FileText(made.store.AuthorityCertFile());
  const std::string firstServer = FileText(made.Folder() + "WSScert.pem");
  EXPECT_FALSE(made.store.EnsureAuthority(Names));
  made.store.MakeServerCertificate(made.Folder(), Names);
  EXPECT_EQ(FileText(made.store.AuthorityCertFile()), authority);
  EXPECT_NE(FileText(made.Folder() + "WSScert.pem"), firstServer);
  EXPECT_TRUE(KeyMatchesCertificate(FileText(made.Folder() + "WSScert.pem"),
                                    TCwKeyPem(FileText(made.Folder() + "WSSkey.pem"))));
  EXPECT_EQ(made.Verify(made.Folder() + "WSScert.pem").ExitCode, 0);
}

// Only certificates from the kept authority are renewed: when close to
// their end, or when the machine has an address they lack.
TEST(CertificateStoreTest, RenewsOnlyItsOwnCertificatesWhenDue) {
  MadeStore made;
  const std::time_t now = std::time(nullptr);
  EXPECT_EQ(made.store.RenewReason(made.Folder(), Names, now), std::nullopt);
  MachineNames moved = Names;
  moved.Addresses.push_back("10.9.9.9");
  EXPECT_THAT(made.store.RenewReason(made.Folder(), moved, now),
              Optional(HasSubstr("does not name 10.9.9.9")));
  EXPECT_THAT(made.store.RenewReason(made.Folder(), Names, now + 370 * 86400),
              Optional(HasSubstr("expires within 30 days")));
  // The operator's own files (another authority) are left alone.
  const test::DevCertificate theirs;
  EXPECT_EQ(made.store.RenewReason(theirs.Folder(), moved, now + 900 * 86400), std::nullopt);
}

// With TLS only the addresses the certificate names are offered; a file
// that cannot be read offers none.
TEST(CertificateStoreTest, OnlyAddressesTheCertificateNamesAreCovered) {
  MadeStore made;
  EXPECT_EQ(AddressesCovered(made.Folder() + "WSScert.pem",
                             {"192.0.2.2", "192.168.7.7", "10.9.9.9", "fd00::7"}),
            (std::vector<std::string>{"192.168.7.7", "fd00::7"}));
  EXPECT_TRUE(AddressesCovered(made.Folder() + "missing.pem", {"192.168.7.7"}).empty());
  EXPECT_TRUE(AddressesCovered(made.store.AuthorityKeyFile(), {"192.168.7.7"}).empty());
}

// Only the kept authority that signed the folder's certificate is offered
// to phones: not another authority, nor the kept one beside a certificate
// it did not sign.
TEST(CertificateStoreTest, OnlyTheKeptAuthorityThatSignedTheCertificateIsOffered) {
  MadeStore made;
  EXPECT_EQ(made.store.OfferedAuthority(made.Folder()), FileText(made.store.AuthorityCertFile()));
  const test::DevCertificate theirs;
  EXPECT_EQ(made.store.OfferedAuthority(theirs.Folder()), std::nullopt);
  made.tree.Write("Cert/WSScert.pem", FileText(theirs.CertFile()));
  EXPECT_EQ(made.store.OfferedAuthority(made.Folder()), std::nullopt);
}

TEST(CertificateStoreTest, MulticastDnsNames) {
  struct Case {
    const char* host;
    const char* name;
  } cases[] = {
      {"devbox", "devbox.local"},
      {"devbox.lan", "devbox.local"},
      {"devbox.local", "devbox.local"},
      {"localhost", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MulticastDnsName(c.host), c.name) << c.host;
}

TEST(CertificateStoreTest, NamesReadAsPeopleWriteThem) {
  struct Case {
    const char* printed;
    const char* readable;
  } cases[] = {
      {"DNS:localhost, IP Address:127.0.0.1", "localhost, 127.0.0.1"},
      {"IP Address:0:0:0:0:0:0:0:1, IP Address:FE80:0:0:0:FC:FF:FE00:1", "::1, fe80::fc:ff:fe00:1"},
      {"DNS:a.local\n", "a.local"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadableNames(c.printed), c.readable) << c.printed;
  MadeStore made;
  EXPECT_EQ(made.store.Status(made.Folder()).Names,
            "localhost, corvane-test-host, corvane-test-host.local, 127.0.0.1, ::1, 192.168.7.7, "
            "10.1.2.3, 172.16.5.5, fd00::7");
}

TEST(CertificateStoreTest, OnlyLoopbackAndPrivateAddressesArePermitted) {
  struct Case {
    const char* address;
    bool permitted;
  } cases[] = {
      {"127.0.0.1", true},    {"127.8.9.10", true},      {"10.0.0.1", true},
      {"172.16.0.1", true},   {"172.31.255.255", true},  {"172.32.0.1", false},
      {"192.168.1.1", true},  {"192.169.1.1", false},    {"8.8.8.8", false},
      {"::1", true},          {"fd12::1", true},         {"fe80::1", true},
      {"2001:db8::1", false}, {"not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPermittedAddress(c.address), c.permitted) << c.address;
}

// The folder rule: the executable's Cert/ when it holds all three files,
// else the user's; new files where they can be written.
TEST(CertificateStoreTest, TheCertificateFolderIsChosenByItsFiles) {
  test::TempFolder tree;
  const std::string executable = tree.Path("bin/Cert") + "/";
  const std::string user = tree.Path("data/Cert") + "/";
  EXPECT_EQ(ChooseCertFolder(executable, user), user);
  tree.Write("bin/Cert/CAcert.pem", "x");
  tree.Write("bin/Cert/WSScert.pem", "x");
  EXPECT_EQ(ChooseCertFolder(executable, user), user) << "two of three files";
  tree.Write("bin/Cert/WSSkey.pem", "x");
  EXPECT_EQ(ChooseCertFolder(executable, user), executable);

  EXPECT_EQ(FolderForNewCertificates(tree.Path("new/Cert"), user), tree.Path("new/Cert") + "/");
  if (::geteuid() != 0) {  // root writes anywhere
    tree.MakeFolder("locked");
    ::chmod(tree.Path("locked").c_str(), 0500);
    EXPECT_EQ(FolderForNewCertificates(tree.Path("locked/Cert"), user), user);
    ::chmod(tree.Path("locked").c_str(), 0700);
  }
}

}  // namespace
}  // namespace cw
