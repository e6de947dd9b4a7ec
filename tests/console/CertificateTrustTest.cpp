#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/Command.h"
#include "common/DevCertificate.h"
#include "common/FileText.h"
#include "common/TempFolder.h"
#include "console/CertificateTrust.h"

namespace cw {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;

using test::FileText;

// A home folder with two Firefox profiles (one of them the snap's) and a
// profile folder without a database, which is no profile.
struct Home {
  Home() {
    for (const std::string profile :
         {".mozilla/firefox/abc.default", "snap/firefox/common/.mozilla/firefox/xyz.snap"}) {
      tree.MakeFolder(profile);
      const auto made =
          test::RunCommand("certutil -d 'sql:" + tree.Path(profile) + "' -N --empty-password 2>&1");
      EXPECT_EQ(made.ExitCode, 0) << made.Output;
    }
    tree.MakeFolder(".mozilla/firefox/empty.profile");
  }
  test::TempFolder tree;
};

std::vector<bool> TrustedFlags(const std::vector<TrustState>& states) {
  std::vector<bool> flags;
  for (const auto& state : states) flags.push_back(state.Trusted);
  return flags;
}

// Trust reaches Chromium's database (made when missing) and every Firefox
// profile; the system store is left alone unless asked; untrust takes it
// all back. A certificate of another authority is not taken for ours.
TEST(CertificateTrustTest, TrustsAndUntrustsInEveryUserStore) {
  Home home;
  const std::string systemFile = home.tree.Path("system/corvane-web-server.crt");
  const CertificateTrust trust(home.tree.Path(), systemFile);
  const auto stores = trust.Stores();
  ASSERT_EQ(stores.size(), 4u);
  EXPECT_EQ(stores[0].Location, home.tree.Path(".pki/nssdb"));
  EXPECT_EQ(stores[1].Name, "Firefox profile abc.default");
  EXPECT_EQ(stores[2].Name, "Firefox profile xyz.snap");
  EXPECT_EQ(stores[3].Kind, TrustStoreKind::System);

  const std::string authority = test::SharedDevCertificate().CaFile();
  EXPECT_EQ(TrustedFlags(trust.Status(authority)), (std::vector<bool>{false, false, false, false}));
  const auto said = trust.Trust(authority, false);
  EXPECT_THAT(said, Contains(AllOf(HasSubstr("Firefox profile xyz.snap"), HasSubstr("trusted."))));
  EXPECT_THAT(said, Contains(AllOf(HasSubstr("System store: not changed"),
                                   HasSubstr("update-ca-certificates"))));
  EXPECT_EQ(TrustedFlags(trust.Status(authority)), (std::vector<bool>{true, true, true, false}));
  EXPECT_THAT(trust.Trust(authority, false), Contains(HasSubstr("already trusted.")));

  const test::DevCertificate other;
  EXPECT_EQ(TrustedFlags(trust.Status(other.CaFile())),
            (std::vector<bool>{false, false, false, false}));

  // The system store counts as trusting when its file holds the authority.
  home.tree.Write("system/corvane-web-server.crt", FileText(authority));
  EXPECT_TRUE(trust.Status(authority)[3].Trusted);

  EXPECT_THAT(trust.Untrust(authority, false), Contains(HasSubstr("trust removed.")));
  EXPECT_EQ(TrustedFlags(trust.Status(authority)), (std::vector<bool>{false, false, false, true}));
}

}  // namespace
}  // namespace cw
