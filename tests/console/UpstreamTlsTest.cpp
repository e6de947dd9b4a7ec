#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/TempFolder.h"
#include "console/UpstreamTls.h"
#include "handlers/HandlerFixture.h"
#include "tls/CwCertificateMaker.h"
#include "tls/CwSSLOpenSSL.h"

namespace cw::test {
namespace {

// An https:// back-end: our own server over TLS with a certificate for the
// given names, signed by the authority, answering every GET with its name.
class TlsUpstream {
 public:
  TlsUpstream(const TempFolder& folder, const std::string& name,
              const TCwMadeCertificate& authority, const TCwCertificateTemplate& wanted) {
    const TCwMadeCertificate made =
        MakeCertificate(wanted, authority.CertificatePem, authority.KeyPem);
    auto intercept = std::make_shared<TCwServerInterceptOpenSSL>();
    TCwSSLOptions& options = intercept->SSLOptions();
    options.Method = TCwSSLVersion::sslvSSLv23;
    options.CertFile = folder.Write(name + "/cert.pem", made.CertificatePem);
    options.KeyFile = folder.Write(name + "/key.pem", made.KeyPem.Text());
    live_.server.SetIntercept(intercept);
    live_.server.OnCommandGet = [name](TCwPeerThread&, TCwHTTPRequestInfo&,
                                       TCwHTTPResponseInfo& response) {
      response.SetBodyText("from " + name);
    };
    live_.Start();
  }
  std::int32_t Port() const { return live_.Port(); }

 private:
  LiveServer live_;
};

TCwCertificateTemplate ServerNames(std::vector<std::string> dns, std::vector<std::string> ips) {
  TCwCertificateTemplate wanted;
  wanted.CommonName = dns.empty() ? "server" : dns.front();
  wanted.Days = 1;
  wanted.DnsNames = std::move(dns);
  wanted.IpAddresses = std::move(ips);
  return wanted;
}

class UpstreamTlsTest : public HandlerServerTest {};

// The check of an https:// upstream is what keeps a proxied page from
// trusting whatever answers on that port: the chain must lead to the
// system's authorities or ours, and the certificate must name the host the
// rule names; only an insecure rule skips both.
TEST_F(UpstreamTlsTest, ChecksTheUpstreamsCertificateUnlessInsecure) {
  TempFolder folder;
  TCwCertificateTemplate authorityWanted;
  authorityWanted.CommonName = "Test authority";
  authorityWanted.Days = 1;
  authorityWanted.Authority = true;
  const TCwMadeCertificate authority = MakeCertificate(authorityWanted);
  const std::string authorityFile = folder.Write("authority.pem", authority.CertificatePem);
  const TCwMadeCertificate stranger = MakeCertificate(authorityWanted);
  const std::string strangerFile = folder.Write("stranger.pem", stranger.CertificatePem);

  const TlsUpstream named(folder, "named", authority, ServerNames({"localhost"}, {"127.0.0.1"}));
  const TlsUpstream misnamed(folder, "misnamed", authority, ServerNames({"elsewhere.test"}, {}));

  struct Case {
    const char* name;
    std::string url;
    std::string trusted;
    bool insecure;
    std::string body;  // empty: a 502
  } cases[] = {
      {"host name", "https://localhost:" + std::to_string(named.Port()), authorityFile, false,
       "from named"},
      {"address", "https://127.0.0.1:" + std::to_string(named.Port()), authorityFile, false,
       "from named"},
      {"another authority", "https://localhost:" + std::to_string(named.Port()), strangerFile,
       false, ""},
      {"no authority of ours", "https://localhost:" + std::to_string(named.Port()),
       folder.Path("missing.pem"), false, ""},
      {"wrong name", "https://localhost:" + std::to_string(misnamed.Port()), authorityFile, false,
       ""},
      {"wrong name, insecure", "https://localhost:" + std::to_string(misnamed.Port()),
       authorityFile, true, "from misnamed"},
      {"another authority, insecure", "https://localhost:" + std::to_string(named.Port()),
       strangerFile, true, "from named"},
  };
  StartServer();
  handler.Proxy().SetHasRules(true);
  for (const Case& c : cases) {
    ProxyRule rule;
    ASSERT_EQ(ReadProxyRule("/api=" + c.url, rule), "") << c.name;
    RequestSettings settings;
    settings.WebRoot = tree.Path();
    settings.ProxyRules = {rule};
    settings.ProxyInsecure = c.insecure;
    host.SetSettings(settings);
    handler.Proxy().Pool().SetTls(MakeUpstreamTls(c.trusted));
    // Each case connects afresh: a kept connection was checked before.
    handler.Proxy().Pool().Close();
    const Exchanged answer = Exchange("GET /api/x HTTP/1.1\r\nHost: localhost\r\n\r\n");
    if (c.body.empty()) {
      EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 502 Bad Gateway") << c.name;
      EXPECT_NE(answer.Body().find(c.url), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK") << c.name;
      EXPECT_EQ(answer.Body(), c.body) << c.name;
    }
  }
}

}  // namespace
}  // namespace cw::test
