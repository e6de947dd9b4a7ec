// The console serving HTTPS: real clients (curl, Python's ssl module,
// openssl s_client) against the console model with certificates made at
// test time.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/Command.h"
#include "common/Deadline.h"
#include "common/DevCertificate.h"
#include "common/FileText.h"
#include "common/LoopbackClient.h"
#include "common/TempFolder.h"
#include "console/ConsoleModel.h"
#include "console/ConsoleTestSupport.h"
#include "socket/CwLocalAddresses.h"
#include "support/CwCoder3To4.h"
#include "tls/CwCertificateMaker.h"

namespace cw {
namespace {

using test::CommandResult;
using test::DevCertificate;
using test::MakeRequest;
using test::RunCommand;
using ::testing::Contains;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

const DevCertificate& Certs() {
  return test::SharedDevCertificate();
}

// Sends standard input as the request and prints everything the server sent
// until it closed; fails (non-zero exit) when the handshake or the check of
// the server's certificate fails.
constexpr const char* PythonClient = R"(import socket, ssl, sys
context = ssl.create_default_context(cafile=sys.argv[1])
request = sys.stdin.buffer.read()
answer = b""
with socket.create_connection(("127.0.0.1", int(sys.argv[2])), timeout=30) as raw:
    with context.wrap_socket(raw, server_hostname="localhost") as tls:
        tls.sendall(request)
        while True:
            try:
                block = tls.recv(65536)
            except ssl.SSLEOFError:
                break
            if not block:
                break
            answer += block
sys.stdout.buffer.write(answer)
)";

// A console model on 127.0.0.1 with a port the system chose, serving a small
// web root, "Use SSL" ticked with the test certificates.
class TlsConsole {
 public:
  explicit TlsConsole(const DevCertificate& certs = Certs()) {
    tree.Write("Web/index.html", "<html>hello over TLS</html>");
    tree.Write("client.py", PythonClient);
    model.Settings().Write(&ConsoleSettingsData::WebRoot, tree.Path("Web"));
    model.Settings().Write(&ConsoleSettingsData::PortText, "0");
    model.Settings().Write(&ConsoleSettingsData::BindAddress, "127.0.0.1");
    model.Settings().Write(&ConsoleSettingsData::UseSsl, true);
    model.SetCertFolder(certs.Folder());
  }

  // Starts and returns the port from the listening line.
  std::int32_t Start() {
    model.ToggleServer();
    EXPECT_TRUE(model.Activated()) << model.StartFailure();
    const auto lines = watcher.Drain();
    port = lines.empty() ? 0 : test::ListeningPortOf(lines.back());
    if (port == 0) ADD_FAILURE() << "no listening line";
    return port;
  }

  CommandResult PythonExchange(const std::string& request,
                               const DevCertificate& trusted = Certs()) {
    const std::string requestFile = tree.Write("request", request);
    return RunCommand("python3 '" + tree.Path("client.py") + "' '" + trusted.CaFile() + "' " +
                      std::to_string(port) + " <'" + requestFile + "' 2>/dev/null");
  }

  // curl with the test CA, "localhost" resolved to the server's address.
  CommandResult Curl(const std::string& arguments, const std::string& path) {
    const std::string where = "localhost:" + std::to_string(port);
    return RunCommand("curl -sS --max-time 120 --cacert '" + Certs().CaFile() + "' --resolve " +
                      where + ":127.0.0.1 " + arguments + " https://" + where + path +
                      " 2>/dev/null");
  }

  test::TempFolder tree;
  std::int32_t port = 0;
  ConsoleModel model;
  // After the model, so that it stops listening before the model goes.
  test::LogWatcher watcher{model.Log()};
};

// The start attaches the intercept with the certificate folder's three files
// and its handlers; the stop detaches it.
TEST(ConsoleTlsTest, AStartWithUseSslAttachesTheInterceptAndTheStopDetachesIt) {
  TlsConsole console;
  console.Start();
  const TCwSSLOptions& options = console.model.ConsoleTlsIntercept().SSLOptions();
  EXPECT_EQ(options.Method, TCwSSLVersion::sslvSSLv23);
  EXPECT_EQ(options.RootCertFile, Certs().CaFile());
  EXPECT_EQ(options.CertFile, Certs().CertFile());
  EXPECT_EQ(options.KeyFile, Certs().KeyFile());
  EXPECT_EQ(console.model.HTTPServer().Intercept().get(), &console.model.ConsoleTlsIntercept());
  EXPECT_TRUE(console.model.ConsoleTlsIntercept().OnStatusInfo);
  EXPECT_TRUE(console.model.ConsoleTlsIntercept().OnGetPassword);
  console.model.ToggleServer();
  EXPECT_EQ(console.model.HTTPServer().Intercept(), nullptr);
}

// Over TLS a client gets, byte for byte, what it gets over plain TCP.
TEST(ConsoleTlsTest, GetHeadAndPostAnswerAsOverPlainTcp) {
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"GET", MakeRequest("GET", "/index.html")},
      {"HEAD", MakeRequest("HEAD", "/index.html")},
      {"POST", MakeRequest("POST", "/index.html", "", "a=1&b=two")},
  };
  TlsConsole console;
  console.model.Settings().Write(&ConsoleSettingsData::UseSsl, false);
  const std::int32_t plainPort = console.Start();
  std::vector<std::string> plain;
  for (const auto& c : cases) plain.push_back(test::ExchangeOnce(plainPort, c.request).Answer);
  console.model.ToggleServer();

  console.model.Settings().Write(&ConsoleSettingsData::UseSsl, true);
  console.Start();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_THAT(plain[i], StartsWith("HTTP/1.1 200 OK")) << cases[i].name;
    const CommandResult tls = console.PythonExchange(cases[i].request);
    EXPECT_EQ(tls.ExitCode, 0) << cases[i].name;
    EXPECT_EQ(tls.Output, plain[i]) << cases[i].name;
  }

  const std::string page = "<html>hello over TLS</html>";
  EXPECT_EQ(console.Curl("", "/index.html").Output, page);
  EXPECT_EQ(console.Curl("--data a=1", "/index.html").Output, page);
  EXPECT_THAT(console.Curl("--http1.1 -I", "/index.html").Output,
              StartsWith("HTTP/1.1 200 OK\r\n"));
  // A client that offers HTTP/2 gets it, unless it is turned off.
  EXPECT_THAT(console.Curl("-I", "/index.html").Output, StartsWith("HTTP/2 200 \r\n"));
  console.model.ToggleServer();
  console.model.Settings().Write(&ConsoleSettingsData::Http2, false);
  console.Start();
  EXPECT_THAT(console.Curl("-I", "/index.html").Output, StartsWith("HTTP/1.1 200 OK\r\n"));
}

// A name the certificate holds is one a browser was pointed at this server
// by: it is answered, though neither the machine nor the operator names it.
TEST(ConsoleTlsTest, TheCertificatesNamesAreAllowedHosts) {
  TlsConsole console;
  console.Start();
  const std::string port = std::to_string(console.port);
  for (const std::string host : {"dev.corvane.test", "other.corvane.test"}) {
    const CommandResult answer = RunCommand(
        "curl -sS --max-time 120 -o /dev/null -w '%{http_code}' --cacert '" + Certs().CaFile() +
        "' --resolve localhost:" + port + ":127.0.0.1 -H 'Host: " + host +
        "' https://localhost:" + port + "/index.html 2>/dev/null");
    EXPECT_EQ(answer.Output, host == "dev.corvane.test" ? "200" : "403") << host;
  }
}

TEST(ConsoleTlsTest, AMissingCertificateFolderClosesEveryConnectionAndRetries) {
  TlsConsole console;
  console.model.SetCertFolder(console.tree.Path("NoCert"));
  console.Start();
  const std::int32_t contexts = ContextsMade();
  for (int attempt = 1; attempt <= 2; ++attempt)
    EXPECT_NE(console.PythonExchange(MakeRequest("GET", "/")).ExitCode, 0) << attempt;
  // Each connection built a context and read the files again.
  EXPECT_EQ(ContextsMade(), contexts + 2);
  EXPECT_TRUE(console.model.Activated());
  // A connection whose handshake failed fires no event.
  EXPECT_THAT(console.watcher.Drain(), Not(Contains("User logged in")));
}

// The pass phrase reaches OpenSSL only: a wrong or missing one drops every
// connection while the server stays up, and it appears in no log line.
TEST(ConsoleTlsTest, AnEncryptedKeyWorksOnlyWithTheRightPassPhrase) {
  static const DevCertificate encrypted("tls pass phrase 1");
  struct Case {
    const char* name;
    const char* phrase;
    bool works;
  } cases[] = {
      {"right", "tls pass phrase 1", true},
      {"wrong", "tls pass phrase 2", false},
      {"missing", "", false},
  };
  for (const auto& c : cases) {
    TlsConsole console(encrypted);
    console.model.Settings().Write(&ConsoleSettingsData::KeyPassPhrase, c.phrase);
    console.Start();
    for (int attempt = 1; attempt <= 2; ++attempt) {
      const CommandResult result = console.PythonExchange(MakeRequest("GET", "/"), encrypted);
      EXPECT_EQ(result.ExitCode == 0, c.works) << c.name << " attempt " << attempt;
      if (c.works) {
        EXPECT_THAT(result.Output, StartsWith("HTTP/1.1 200 OK")) << c.name;
        console.watcher.DrainUntil("User logged out");
      }
    }
    EXPECT_TRUE(console.model.Activated()) << c.name;
    console.model.ToggleServer();
    EXPECT_THAT(console.watcher.Drain(), Contains("Stop listening.")) << c.name;
    for (const auto& line : console.model.Log().LogLines())
      EXPECT_THAT(line, Not(HasSubstr("tls pass phrase"))) << c.name;
  }
}

using test::FileText;

// A start whose files cannot be used says so in one line naming the file
// and the reason (never the pass phrase); the connections that fail after
// it add no more such lines, and a start with usable files says nothing.
TEST(ConsoleTlsTest, AStartWithUnusableFilesSaysWhichFileAndWhyOnce) {
  static const DevCertificate encrypted("tls pass phrase 3");
  static const DevCertificate other;
  struct Case {
    const char* name;
    const DevCertificate* source;
    // Files put over the copied ones; an empty text removes the file.
    std::vector<std::pair<std::string, std::string>> replaced;
    const char* phrase;
    std::vector<std::string> said;  // empty: no line at all
  } cases[] = {
      {"usable", &Certs(), {}, "", {}},
      {"no folder", nullptr, {}, "", {"no certificate in", "NoCert/", "--make-cert"}},
      {"no key", &Certs(), {{"WSSkey.pem", ""}}, "", {"WSSkey.pem", "No such file or directory"}},
      {"not a certificate",
       &Certs(),
       {{"WSScert.pem", "not a certificate\n"}},
       "",
       {"cannot load the certificate", "WSScert.pem"}},
      {"key of another certificate",
       &Certs(),
       {{"WSSkey.pem", FileText(other.KeyFile())}},
       "",
       {"WSSkey.pem", "does not belong to the certificate", "WSScert.pem"}},
      {"wrong pass phrase",
       &encrypted,
       {},
       "tls pass phrase 4",
       {"cannot load the key", "WSSkey.pem", "wrong or missing pass phrase"}},
      {"missing pass phrase", &encrypted, {}, "", {"WSSkey.pem", "wrong or missing pass phrase"}},
  };
  for (const auto& c : cases) {
    TlsConsole console(c.source != nullptr ? *c.source : Certs());
    if (c.source == nullptr) {
      console.model.SetCertFolder(console.tree.Path("NoCert"));
    } else {
      for (const char* file : {"CAcert.pem", "WSScert.pem", "WSSkey.pem"})
        console.tree.Write(std::string("Cert/") + file, FileText(c.source->Folder() + file));
      for (const auto& [file, text] : c.replaced)
        if (text.empty())
          std::filesystem::remove(console.tree.Path("Cert/" + file));
        else
          console.tree.Write("Cert/" + file, text);
      console.model.SetCertFolder(console.tree.Path("Cert"));
    }
    console.model.Settings().Write(&ConsoleSettingsData::KeyPassPhrase, c.phrase);
    console.Start();
    std::vector<std::string> said;
    for (const auto& line : console.model.Log().LogLines())
      if (line.starts_with("Use SSL: ")) said.push_back(line);
    if (c.said.empty()) {
      EXPECT_THAT(said, ::testing::IsEmpty()) << c.name;
      continue;
    }
    ASSERT_EQ(said.size(), 1u) << c.name;
    for (const auto& part : c.said) EXPECT_THAT(said[0], HasSubstr(part)) << c.name;
    EXPECT_THAT(said[0], Not(HasSubstr("tls pass phrase"))) << c.name;

    EXPECT_NE(console.PythonExchange(MakeRequest("GET", "/")).ExitCode, 0) << c.name;
    EXPECT_TRUE(console.model.Activated()) << c.name;
    console.model.ToggleServer();
    console.watcher.DrainUntil("Stop listening.");
    std::size_t count = 0;
    for (const auto& line : console.model.Log().LogLines())
      count += line.starts_with("Use SSL: ") ? 1 : 0;
    EXPECT_EQ(count, 1u) << c.name;
  }
}

// XDG_DATA_HOME pointed at a folder of the test's while it lives, so that
// the console keeps its authority there.
class DataHomeScope {
 public:
  explicit DataHomeScope(const std::string& folder) {
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
  }
  ~DataHomeScope() {
    if (old_)
      ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
  }
  DataHomeScope(const DataHomeScope&) = delete;
  DataHomeScope& operator=(const DataHomeScope&) = delete;

 private:
  std::optional<std::string> old_;
};

// A certificate from the kept authority that is close to its end is made
// again by the start, which says so, and the new one serves at once.
TEST(ConsoleTlsTest, AStartRenewsItsOwnCertificateCloseToItsEnd) {
  test::TempFolder data;
  DataHomeScope scope(data.Path());
  TlsConsole console;
  const std::string folder = console.tree.Path("Cert") + "/";
  console.model.SetCertFolder(folder);
  ASSERT_EQ(console.model.MakeCertificate(), folder);
  const CertificateStore& store = console.model.Certificates();
  ASSERT_EQ(store.DataFolder(), data.Path() + "/corvane-web-server/");
  TCwCertificateTemplate wanted;
  wanted.CommonName = "localhost";
  wanted.DnsNames = {"localhost"};
  wanted.Days = 10;
  const TCwMadeCertificate ending = MakeCertificate(wanted, FileText(store.AuthorityCertFile()),
                                                    TCwKeyPem(FileText(store.AuthorityKeyFile())));
  console.tree.Write("Cert/WSScert.pem", ending.CertificatePem);
  console.tree.Write("Cert/WSSkey.pem", ending.KeyPem.Text());

  console.Start();
  EXPECT_THAT(console.model.Log().LogLines(),
              Contains("Use SSL: made a new certificate in " + folder +
                       " (the old one it expires within 30 days)."));
  EXPECT_GT(ReadCertificateFacts(FileText(folder + "WSScert.pem")).NotAfter,
            std::time(nullptr) + 300 * 86400);
  const std::string where = "localhost:" + std::to_string(console.port);
  const CommandResult page =
      RunCommand("curl -sS --max-time 60 --cacert '" + folder + "CAcert.pem' --resolve " + where +
                 ":127.0.0.1 https://" + where + "/index.html 2>&1");
  EXPECT_EQ(page.Output, "<html>hello over TLS</html>");
}

// Plain HTTP to the TLS port gets a 400 page that links to the https://
// address (a Host of ours, else the address reached) and the connection
// closes; TLS clients on the same port are served as before, also while a
// plain client holds its connection open without finishing its request.
TEST(ConsoleTlsTest, PlainHttpToTheTlsPortGetsA400PageLinkingToHttps) {
  TlsConsole console;
  const std::int32_t port = console.Start();
  struct Case {
    const char* name;
    std::string request;
    const char* host;
  } cases[] = {
      {"Host localhost", MakeRequest("GET", "/index.html", "Host: localhost:1\r\n"), "localhost"},
      {"no Host", MakeRequest("GET", "/index.html"), "127.0.0.1"},
      {"hostile Host", MakeRequest("GET", "/", "Host: <b>x</b>\r\n"), "127.0.0.1"},
      {"not HTTP at all", std::string(20000, 'x'), "127.0.0.1"},
  };
  for (const auto& c : cases) {
    const std::string answer = test::ExchangeOnce(port, c.request).Answer;
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 400 Bad Request\r\n")) << c.name;
    EXPECT_THAT(answer, HasSubstr("href=\"https://" + std::string(c.host) + ":" +
                                  std::to_string(port) + "/\""))
        << c.name;
    EXPECT_THAT(answer, Not(HasSubstr("<b>"))) << c.name;
  }
  test::LoopbackClient unfinished(port);
  unfinished.Send("GET / HTTP/1.1\r\n");
  EXPECT_EQ(console.PythonExchange(MakeRequest("GET", "/")).ExitCode, 0);
  EXPECT_THAT(console.Curl("", "/index.html").Output, StartsWith("<html>hello"));
}

// A key as it must show in no answer: its PEM body, its DER and the private
// scalar inside it (the public key it also holds is in the certificate).
std::vector<std::string> KeyForms(const std::string& pem) {
  std::string body;
  for (std::size_t at = 0; at < pem.size();) {
    std::size_t end = pem.find('\n', at);
    if (end == std::string::npos) end = pem.size();
    if (const std::string line = pem.substr(at, end - at); !line.starts_with("-----")) body += line;
    at = end + 1;
  }
  const std::string der = DecodeBase64Text(body);
  // ECPrivateKey: version 1, then the 32 bytes of a P-256 scalar.
  const std::size_t scalar = der.find(std::string("\x02\x01\x01\x04\x20", 5));
  EXPECT_NE(scalar, std::string::npos);
  return {body, der, scalar == std::string::npos ? der : der.substr(scalar + 5, 32)};
}

// Plain HTTP to the TLS port offers the kept authority: the page's
// fingerprint is the authority's, the download read by openssl is the
// authority that verifies the server's certificate for the machine's
// addresses and its .local name, and refuses a certificate it signed for a
// public name. No answer of a crawl of the reserved paths and their
// neighbours holds a key.
TEST(ConsoleTlsTest, TheInstallPageOffersTheKeptAuthorityAndNeverAKey) {
  test::TempFolder data;
  DataHomeScope scope(data.Path());
  TlsConsole console;
  const std::string folder = console.tree.Path("Cert") + "/";
  console.model.SetCertFolder(folder);
  ASSERT_EQ(console.model.MakeCertificate(), folder);
  const std::int32_t port = console.Start();
  const CertificateStore& store = console.model.Certificates();
  const std::string host = "Host: localhost:" + std::to_string(port) + "\r\n";
  const auto get = [&](const std::string& method, const std::string& path) {
    return test::ExchangeOnce(port, MakeRequest(method, path, host)).Answer;
  };

  const std::string page = get("GET", "/.corvane/trust");
  EXPECT_THAT(page, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(page,
              HasSubstr(ReadCertificateFacts(FileText(store.AuthorityCertFile())).Fingerprint));

  const std::string crt = get("GET", "/.corvane/trust/corvane-ca.crt");
  const std::string der =
      console.tree.Write("downloaded.crt", crt.substr(crt.find("\r\n\r\n") + 4));
  const std::string pem = console.tree.Path("downloaded.pem");
  const CommandResult converted =
      RunCommand("openssl x509 -inform DER -in '" + der + "' -out '" + pem + "' 2>&1");
  ASSERT_EQ(converted.ExitCode, 0) << converted.Output;
  EXPECT_EQ(FileText(pem), FileText(store.AuthorityCertFile()));
  const auto verify = [&](const std::string& certificate, const std::string& option) {
    return RunCommand("openssl verify -CAfile '" + pem + "' -purpose sslserver " + option + " '" +
                      certificate + "' 2>&1");
  };
  const MachineNames names = CurrentMachineNames();
  std::vector<std::string> options{"-verify_hostname localhost", "-verify_ip 127.0.0.1"};
  if (!MulticastDnsName(names.HostName).empty())
    options.push_back("-verify_hostname " + MulticastDnsName(names.HostName));
  for (const std::string& address : names.Addresses) options.push_back("-verify_ip " + address);
  for (const std::string& option : options) {
    const CommandResult result = verify(folder + "WSScert.pem", option);
    EXPECT_EQ(result.ExitCode, 0) << option << ": " << result.Output;
  }
  TCwCertificateTemplate outside;
  outside.CommonName = "bank.example";
  outside.DnsNames = {"bank.example"};
  outside.IpAddresses = {"192.0.2.2"};
  outside.Days = 30;
  const TCwMadeCertificate forged = MakeCertificate(outside, FileText(store.AuthorityCertFile()),
                                                    TCwKeyPem(FileText(store.AuthorityKeyFile())));
  const CommandResult refused = verify(console.tree.Write("forged.pem", forged.CertificatePem), "");
  EXPECT_NE(refused.ExitCode, 0);
  EXPECT_THAT(refused.Output, HasSubstr("subtree violation"));

  std::vector<std::string> keyForms = KeyForms(FileText(store.AuthorityKeyFile()));
  for (std::string& form : KeyForms(FileText(folder + "WSSkey.pem"))) keyForms.push_back(form);
  for (const char* path :
       {"/.corvane/trust", "/.corvane/trust/", "/.corvane/trust/corvane-ca.crt",
        "/.corvane/trust/corvane-ca.mobileconfig", "/.corvane/trust?CAkey.pem",
        "/.corvane/trust/CAkey.pem", "/.corvane/trust/WSSkey.pem", "/.corvane/trust/../CAkey.pem",
        "/.corvane/trust/corvane-ca.key", "/.corvane/", "/CAkey.pem", "/"}) {
    for (const char* method : {"GET", "HEAD"}) {
      const std::string answer = get(method, path);
      EXPECT_THAT(answer, StartsWith("HTTP/1.1 ")) << method << " " << path;
      EXPECT_THAT(answer, Not(HasSubstr("PRIVATE KEY"))) << method << " " << path;
      for (const std::string& form : keyForms)
        EXPECT_THAT(answer, Not(HasSubstr(form))) << method << " " << path;
    }
  }
}

// The operator's own certificate: the page says so and offers no download,
// and the start offers no install address.
TEST(ConsoleTlsTest, TheInstallPageOffersNothingForTheOperatorsOwnCertificate) {
  test::TempFolder data;
  DataHomeScope scope(data.Path());
  TlsConsole console;
  const std::int32_t port = console.Start();
  const std::string host = "Host: localhost\r\n";
  EXPECT_THAT(test::ExchangeOnce(port, MakeRequest("GET", "/.corvane/trust", host)).Answer,
              HasSubstr("not made by this machine's local authority"));
  EXPECT_THAT(
      test::ExchangeOnce(port, MakeRequest("GET", "/.corvane/trust/corvane-ca.crt", host)).Answer,
      StartsWith("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_TRUE(console.model.Addresses().Install.empty());
}

// With "Use SSL" a server on every address offers only the network
// addresses its certificate names: the test certificate names none of the
// machine's.
TEST(ConsoleTlsTest, OnlyAddressesTheCertificateNamesAreOffered) {
  if (LocalNetworkAddresses().empty()) GTEST_SKIP() << "the machine has no network address";
  TlsConsole console;
  console.model.Settings().Write(&ConsoleSettingsData::BindAddress, "0.0.0.0");
  console.model.Settings().Write(&ConsoleSettingsData::UseSsl, false);
  console.model.ToggleServer();
  ASSERT_TRUE(console.model.Activated()) << console.model.StartFailure();
  EXPECT_EQ(console.model.Addresses().Network.size(), LocalNetworkAddresses().size());
  console.model.ToggleServer();
  console.model.Settings().Write(&ConsoleSettingsData::UseSsl, true);
  console.model.ToggleServer();
  ASSERT_TRUE(console.model.Activated()) << console.model.StartFailure();
  EXPECT_THAT(console.model.Addresses().Local, StartsWith("https://localhost:"));
  EXPECT_TRUE(console.model.Addresses().Network.empty());
  EXPECT_TRUE(console.model.Addresses().Install.empty());
}

// The handshake runs on the connection's own thread: a client that sends
// nothing holds up no one, and the stop shuts its socket down.
TEST(ConsoleTlsTest, ASilentClientDelaysNeitherOthersNorTheStop) {
  TlsConsole console;
  const std::int32_t port = console.Start();
  test::LoopbackClient silent(port);
  const CommandResult other = console.PythonExchange(MakeRequest("GET", "/"));
  EXPECT_EQ(other.ExitCode, 0);
  EXPECT_THAT(other.Output, StartsWith("HTTP/1.1 200 OK"));

  const auto before = std::chrono::steady_clock::now();
  console.model.ToggleServer();
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, std::chrono::milliseconds(console.model.HTTPServer().TerminateWaitTime()));
  EXPECT_EQ(console.model.HTTPServer().PeerThreadCount(), 0u);
}

// A client that starts its handshake and stops half-way holds the worker
// that took it (the handshake runs there, with its own time-out); the stop
// ends it at once with the others and leaves no connection behind.
TEST(ConsoleTlsTest, AStopDuringAHandshakeEndsIt) {
  TlsConsole console;
  const std::int32_t port = console.Start();
  TCwHTTPServer& server = console.model.HTTPServer();
  test::LoopbackClient stalled(port);
  const auto deadline = std::chrono::steady_clock::now() + test::WaitLimit;
  // Parked until its first byte; a worker takes it with the first bytes of
  // a handshake record, and waits inside the handshake for the rest.
  while (server.ParkedCount() != 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the connection parked";
    std::this_thread::yield();
  }
  stalled.Send(std::string("\x16\x03\x01\x00\xc8\x01\x00", 7));
  while (server.ParkedCount() != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a worker taking it";
    std::this_thread::yield();
  }
  console.model.ToggleServer();
  EXPECT_EQ(server.PeerThreadCount(), 0u);
  EXPECT_TRUE(stalled.ReadUntilClosed().has_value());
}

// Anonymous suites (no server authentication at all) and protocols before
// TLS 1.2 are refused; the two current protocols show the rig works, and
// each refused client completes its handshake with a server that allows it.
TEST(ConsoleTlsTest, OldProtocolsAndAnonymousSuitesAreRefused) {
  TlsConsole console;
  const std::int32_t port = console.Start();
  struct Case {
    const char* name;
    const char* options;
    bool accepted;
  } cases[] = {
      {"TLS 1.3", "-tls1_3", true},
      {"TLS 1.2", "-tls1_2", true},
      {"TLS 1.1", "-tls1_1 -cipher DEFAULT:@SECLEVEL=0", false},
      {"TLS 1.0", "-tls1 -cipher DEFAULT:@SECLEVEL=0", false},
      {"anonymous suites", "-tls1_2 -cipher aNULL:@SECLEVEL=0", false},
      // CBC is open to padding oracles; only AEAD suites are offered.
      {"TLS 1.2 CBC", "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA", false},
      {"TLS 1.2 AES-GCM", "-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"TLS 1.2 ChaCha20", "-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", true},
  };
  for (const auto& c : cases) {
    const CommandResult result = RunCommand(
        "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -CAfile '" +
        Certs().CaFile() + "' -verify_return_error " + c.options + " </dev/null >/dev/null 2>&1");
    EXPECT_EQ(result.ExitCode == 0, c.accepted) << c.name;
  }
}

// The server picks from the client's list in its own order: a client that
// prefers ChaCha20 still gets AES-GCM, first in the server's list.
TEST(ConsoleTlsTest, TheServerChoosesTheSuiteInItsOwnOrder) {
  TlsConsole console;
  const std::int32_t port = console.Start();
  const CommandResult result =
      RunCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -CAfile '" +
                 Certs().CaFile() +
                 "' -tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384"
                 " </dev/null 2>/dev/null");
  EXPECT_THAT(result.Output, HasSubstr("Cipher is ECDHE-ECDSA-AES256-GCM-SHA384"));
}

TEST(ConsoleTlsTest, StatusLinesAreLoggedWithTheStateInQuotes) {
  TlsConsole console;
  console.Start();
  ASSERT_EQ(console.PythonExchange(MakeRequest("GET", "/")).ExitCode, 0);
  std::vector<std::string> status;
  for (const auto& line : console.watcher.DrainUntil("User logged out"))
    if (line.starts_with("SSL status: ")) status.push_back(line);
  ASSERT_FALSE(status.empty());
  EXPECT_THAT(status, Each(MatchesRegex("SSL status: \"[^\"]+\"")));
  EXPECT_THAT(status, Contains("SSL status: \"SSL negotiation finished successfully\""));
}

// A failed start leaves the intercept attached; unticking "Use SSL" must
// still give plain HTTP at the next start.
TEST(ConsoleTlsTest, AStartWithoutUseSslServesPlainHttpAfterAFailedTlsStart) {
  TlsConsole console;
  {
    test::BusyPort busy;
    console.model.Settings().Write(&ConsoleSettingsData::PortText, std::to_string(busy.Port()));
    console.model.ToggleServer();
    ASSERT_FALSE(console.model.Activated());
  }
  console.model.Settings().Write(&ConsoleSettingsData::PortText, "0");
  console.model.Settings().Write(&ConsoleSettingsData::UseSsl, false);
  const std::int32_t port = console.Start();
  EXPECT_THAT(test::ExchangeOnce(port, MakeRequest("GET", "/index.html")).Answer,
              StartsWith("HTTP/1.1 200 OK"));
}

// Large files go through the ordinary write path in pieces.
TEST(ConsoleTlsTest, AHundredMebibyteFileArrivesWhole) {
  TlsConsole console;
  const std::string file = console.tree.Write("Web/large.bin", "");
  {
    std::string block(1 << 20, '\0');
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 100; ++i) {
      for (std::size_t at = 0; at < block.size(); at += 4096) block[at] = static_cast<char>(i + at);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  console.Start();
  const CommandResult result = console.Curl("-o - ", "/large.bin | cmp - '" + file + "'");
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
}

}  // namespace
}  // namespace cw
