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
// given names, signed by the authority, answering every GET with its name
// and the Host it was sent (X-Seen-Host). It keeps its connections, as a
// back-end does, so that the proxy's pool holds them.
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
    live_.server.SetKeepAlive(true);
    live_.server.OnCommandGet = [name](TCwPeerThread&, TCwHTTPRequestInfo& request,
                                       TCwHTTPResponseInfo& response) {
      response.HeaderLines().PutHeader("X-Seen-Host", request.HeaderLines().HeaderValue("Host"));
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
    ASSERT_EQ(ReadProxyRule("/api=" + c.url + (c.insecure ? " insecure" : ""), rule), "") << c.name;
    RequestSettings settings;
    settings.WebRoot = tree.Path();
    settings.ProxyRules = {rule};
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

// A rule's flags are its own. The insecure, host-keeping rule reaches a
// back-end whose certificate names another host and sends the browser's
// Host; a plain rule to the same back-end is still refused, also after the
// insecure rule's connection was kept (a pool shared across the flags would
// hand it the unchecked one), and a plain rule elsewhere sends the
// back-end's own Host.
TEST_F(UpstreamTlsTest, FlagsApplyToTheirOwnRuleOnly) {
  TempFolder folder;
  TCwCertificateTemplate authorityWanted;
  authorityWanted.CommonName = "Test authority";
  authorityWanted.Days = 1;
  authorityWanted.Authority = true;
  const TCwMadeCertificate authority = MakeCertificate(authorityWanted);
  const std::string authorityFile = folder.Write("authority.pem", authority.CertificatePem);
  const TlsUpstream named(folder, "named", authority, ServerNames({"localhost"}, {"127.0.0.1"}));
  const TlsUpstream misnamed(folder, "misnamed", authority, ServerNames({"elsewhere.test"}, {}));
  const std::string misnamedUrl = "https://localhost:" + std::to_string(misnamed.Port());
  const std::string namedUrl = "https://localhost:" + std::to_string(named.Port());

  RequestSettings settings;
  settings.WebRoot = tree.Path();
  for (const std::string& text : {"/loose=" + misnamedUrl + " insecure keep-host",
                                  "/strict=" + misnamedUrl, "/plain=" + namedUrl}) {
    ProxyRule rule;
    ASSERT_EQ(ReadProxyRule(text, rule), "") << text;
    settings.ProxyRules.push_back(rule);
  }
  host.SetSettings(settings);
  StartServer();
  handler.Proxy().SetHasRules(true);
  handler.Proxy().Pool().SetTls(MakeUpstreamTls(authorityFile));

  struct Case {
    const char* path;
    const char* status;
    std::string body;
    std::string seenHost;
  } cases[] = {
      {"/loose/a", "HTTP/1.1 200 OK", "from misnamed", "browser.localhost:8080"},
      {"/strict/a", "HTTP/1.1 502 Bad Gateway", "", ""},
      {"/plain/a", "HTTP/1.1 200 OK", "from named", "localhost:" + std::to_string(named.Port())},
      {"/loose/b", "HTTP/1.1 200 OK", "from misnamed", "browser.localhost:8080"},
      {"/strict/b", "HTTP/1.1 502 Bad Gateway", "", ""},
  };
  for (const Case& c : cases) {
    const Exchanged answer = Exchange(std::string("GET ") + c.path +
                                      " HTTP/1.1\r\nHost: browser.localhost:8080\r\n\r\n");
    EXPECT_EQ(answer.StatusLine(), c.status) << c.path;
    if (c.body.empty()) {
      EXPECT_NE(answer.Body().find(misnamedUrl), std::string::npos) << c.path;
    } else {
      EXPECT_EQ(answer.Body(), c.body) << c.path;
      EXPECT_EQ(answer.Header("X-Seen-Host"), c.seenHost) << c.path;
    }
  }
}

}  // namespace
}  // namespace cw::test
