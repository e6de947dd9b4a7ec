#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/Deadline.h"
#include "common/DevCertificate.h"
#include "support/CwException.h"
#include "tls/CwSSLOpenSSL.h"
#include "tls/TlsPair.h"

namespace cw {
namespace {

using test::DevCertificate;
using test::MakeServerIntercept;
using test::StatusLines;
using test::TlsPair;
using ::testing::Contains;
using ::testing::Each;
using ::testing::MatchesRegex;
using ::testing::Not;

const DevCertificate& Certs() {
  return test::SharedDevCertificate();
}

// Bytes cross both ways, and the client's check of the server's certificate
// ran through the verify callback (chain CA first, then the server).
TEST(CwSSLOpenSSLTest, BytesCrossBothWaysAfterTheHandshake) {
  TlsPair tls(MakeServerIntercept(Certs()), Certs());
  tls.Handshake();
  ASSERT_FALSE(tls.clientFailure);
  tls.pair.client.WriteTextLine("ping");
  EXPECT_EQ(tls.pair.server.ReadTextLine(), "ping");
  tls.pair.server.WriteTextLine("pong");
  EXPECT_EQ(tls.pair.client.ReadTextLine(), "pong");
  EXPECT_THAT(tls.verified, Contains("/O=CorvaneWebServer/CN=localhost"));
}

// The server intercept keeps nothing per connection: each per-connection
// intercept goes with its connection, or a long-running server would grow
// with every handshake.
TEST(CwSSLOpenSSLTest, PerConnectionInterceptsGoWithTheirConnections) {
  auto server = MakeServerIntercept(Certs());
  for (int i = 0; i < 5; ++i) {
    TlsPair tls(server, Certs());
    tls.Handshake();
    ASSERT_TRUE(tls.serverSide);
  }
  EXPECT_EQ(server.use_count(), 1);
}

// A verify handler that says no stops the client's handshake.
TEST(CwSSLOpenSSLTest, AVerifyHandlerThatRefusesEndsTheHandshake) {
  TlsPair tls(MakeServerIntercept(Certs()), Certs());
  tls.acceptServer = false;
  EXPECT_THROW(tls.Handshake(), ECwOSSLAcceptError);
  ASSERT_TRUE(tls.clientFailure);
  EXPECT_THROW(std::rethrow_exception(tls.clientFailure), ECwOSSLConnectError);
}

// Both sides learn the protocol the handshake agreed on, in the server's
// order; a client offering none of the server's (or nothing) still connects,
// with no protocol, and so is served HTTP/1.1.
TEST(CwSSLOpenSSLTest, TheHandshakeAgreesOnTheServersFirstSharedProtocol) {
  struct Case {
    const char* name;
    std::vector<std::string> server;
    std::vector<std::string> client;
    std::string expected;
  } cases[] = {
      {"both offer h2", {"h2", "http/1.1"}, {"http/1.1", "h2"}, "h2"},
      {"client without h2", {"h2", "http/1.1"}, {"http/1.1"}, "http/1.1"},
      {"server without h2", {"http/1.1"}, {"h2", "http/1.1"}, "http/1.1"},
      {"nothing shared", {"h2", "http/1.1"}, {"h3"}, ""},
      {"client offers nothing", {"h2", "http/1.1"}, {}, ""},
      {"server agrees to nothing", {}, {"h2", "http/1.1"}, ""},
  };
  for (const Case& c : cases) {
    auto server = MakeServerIntercept(Certs());
    server->SSLOptions().ApplicationProtocols = c.server;
    TlsPair tls(server, Certs());
    tls.client->SSLOptions().ApplicationProtocols = c.client;
    tls.Handshake();
    ASSERT_FALSE(tls.clientFailure) << c.name;
    ASSERT_TRUE(tls.serverSide) << c.name;
    EXPECT_EQ(tls.serverSide->NegotiatedProtocol(), c.expected) << c.name;
    EXPECT_EQ(tls.client->NegotiatedProtocol(), c.expected) << c.name;
    tls.pair.client.WriteTextLine("ping");
    EXPECT_EQ(tls.pair.server.ReadTextLine(), "ping") << c.name;
  }
}

// Reading less than a record leaves the rest inside OpenSSL, not on the
// socket: a connection that waited for the socket before each read would
// time out here with the client waiting for an answer.
TEST(CwSSLOpenSSLTest, ARecordReadInPiecesIsDeliveredWithoutWaitingForTheSocket) {
  TlsPair tls(MakeServerIntercept(Certs()), Certs());
  tls.Handshake();
  const std::string record(16000, 'r');
  tls.pair.client.WriteText(record);
  tls.pair.server.SetRecvBufferSize(100);
  while (tls.pair.server.InputCount() < static_cast<std::int64_t>(record.size()))
    ASSERT_GT(tls.pair.server.ReceiveOnce(true, 10000, true), 0)
        << "stuck after " << tls.pair.server.InputCount() << " bytes";
  EXPECT_EQ(tls.pair.server.TakeFromBuffer(tls.pair.server.InputCount()), record);
}

TEST(CwSSLOpenSSLTest, StatusLinesNameTheStateInQuotes) {
  auto server = MakeServerIntercept(Certs());
  StatusLines status;
  server->OnStatusInfo = status.Handler();
  TlsPair tls(server, Certs());
  tls.Handshake();
  const auto lines = status.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines, Each(MatchesRegex("SSL status: \"[^\"]+\"")));
  EXPECT_THAT(lines, Contains("SSL status: \"SSL negotiation finished successfully\""));
}

// Whether status lines flow is fixed when the context is built.
TEST(CwSSLOpenSSLTest, AStatusHandlerAssignedAfterTheContextWasBuiltGetsNoLines) {
  auto server = MakeServerIntercept(Certs());
  TlsPair(server, Certs()).Handshake();
  StatusLines status;
  server->OnStatusInfo = status.Handler();
  TlsPair(server, Certs()).Handshake();
  EXPECT_TRUE(status.Lines().empty());
}

// The key's pass phrase is asked for at each attempt to build the context,
// until one succeeds; a wrong or missing one fails that connection only.
TEST(CwSSLOpenSSLTest, EncryptedKeyNeedsTheRightPassPhrase) {
  static const DevCertificate encrypted("right phrase");
  struct Case {
    const char* name;
    const char* supplied;  // none: no handler
    bool works;
  } cases[] = {
      {"right pass phrase", "right phrase", true},
      {"wrong pass phrase", "wrong phrase", false},
      {"no handler", nullptr, false},
  };
  for (const auto& c : cases) {
    auto server = MakeServerIntercept(encrypted);
    int asked = 0;
    if (c.supplied != nullptr)
      server->OnGetPassword = [&](std::string& Password) {
        ++asked;
        Password = c.supplied;
      };
    for (int attempt = 1; attempt <= 2; ++attempt) {
      TlsPair tls(server, encrypted);
      if (c.works) {
        EXPECT_NO_THROW(tls.Handshake()) << c.name;
      } else {
        EXPECT_THROW(tls.Handshake(), ECwOSSLLoadingKeyError) << c.name << " attempt " << attempt;
        EXPECT_FALSE(server->IsInitialised()) << c.name;
      }
    }
    if (c.supplied != nullptr) {
      EXPECT_EQ(asked, c.works ? 1 : 2) << c.name;
    }
  }
}

// Each failed set-up leaves the intercept uninitialised, and the next
// connection reads the files again: mended options then work. A context
// built without any file fails every handshake instead.
TEST(CwSSLOpenSSLTest, SetUpFailuresAreRetriedByTheNextConnection) {
  static const DevCertificate other;
  const std::string missing = Certs().Folder() + "missing.pem";
  struct Case {
    const char* name;
    std::string root, cert, key;
    void (*expectFailure)(TlsPair&);
    bool setUpFails = true;
  } cases[] = {
      {"root file missing", missing, Certs().CertFile(), Certs().KeyFile(),
       [](TlsPair& tls) { EXPECT_THROW(tls.Handshake(), ECwOSSLLoadingRootCertError); }},
      {"certificate missing", Certs().CaFile(), missing, Certs().KeyFile(),
       [](TlsPair& tls) { EXPECT_THROW(tls.Handshake(), ECwOSSLLoadingCertError); }},
      {"key missing", Certs().CaFile(), Certs().CertFile(), missing,
       [](TlsPair& tls) { EXPECT_THROW(tls.Handshake(), ECwOSSLLoadingKeyError); }},
      {"key of another certificate", Certs().CaFile(), Certs().CertFile(), other.KeyFile(),
       [](TlsPair& tls) { EXPECT_THROW(tls.Handshake(), ECwOSSLLoadingKeyError); }},
      {"no certificate or key at all", "", "", "",
       [](TlsPair& tls) { EXPECT_THROW(tls.Handshake(), ECwOSSLAcceptError); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = MakeServerIntercept(Certs());
    TCwSSLOptions& options = server->SSLOptions();
    options.RootCertFile = c.root;
    options.CertFile = c.cert;
    options.KeyFile = c.key;
    const std::int32_t contexts = ContextsMade();
    TlsPair failing(server, Certs());
    c.expectFailure(failing);
    // One context on each side.
    EXPECT_EQ(ContextsMade(), contexts + 2);

    options = MakeServerIntercept(Certs())->SSLOptions();
    TlsPair next(server, Certs());
    if (c.setUpFails) {
      EXPECT_FALSE(failing.serverSide);
      EXPECT_NO_THROW(next.Handshake());
      EXPECT_TRUE(server->IsInitialised());
    } else {
      // Built without files, the context stays as it is: only the handshake
      // failed.
      c.expectFailure(next);
    }
  }
}

TEST(CwSSLOpenSSLTest, ChooseMethodKnowsOnlyTls) {
  ASSERT_TRUE(StartTlsLibrary());
  using V = TCwSSLVersion;
  using M = TCwSSLMode;
  for (const V method : {V::sslvSSLv23, V::sslvTLSv1})
    for (const M mode : {M::sslmClient, M::sslmServer, M::sslmBoth})
      EXPECT_NE(ChooseMethod(method, mode), nullptr) << static_cast<int>(method);
  for (const V method : {V::sslvSSLv2, V::sslvSSLv3})
    EXPECT_THROW(ChooseMethod(method, M::sslmServer), ECwOSSLGetMethodError)
        << static_cast<int>(method);
  EXPECT_THROW(ChooseMethod(V::sslvSSLv23, M::sslmUnassigned), ECwOSSLModeNotSet);
  // What a new options object says: no longer a protocol anyone speaks.
  auto server = std::make_shared<TCwServerInterceptOpenSSL>();
  EXPECT_EQ(server->SSLOptions().Method, V::sslvSSLv2);
  EXPECT_THROW(server->Initialise(), ECwOSSLGetMethodError);
}

// Without the libraries every connection fails with the load error, and the
// next one tries to load them again.
TEST(CwSSLOpenSSLTest, AMissingLibraryIsTriedAgainByTheNextConnection) {
  if (ContextsMade() != 0)
    GTEST_SKIP() << "needs a process without a TLS context (ctest runs it so)";
  UnloadTlsLibraries();
  SetTlsLibraryNames({"libssl-absent.so.3"}, {"libcrypto-absent.so.3"});
  auto server = MakeServerIntercept(Certs());
  {
    test::ConnectedPair pair;
    EXPECT_THROW(server->AcceptConnection(pair.server.SocketBinding()),
                 ECwOSSLCouldNotLoadSSLLibrary);
  }
  EXPECT_FALSE(TlsLibrariesLoaded());
  EXPECT_EQ(ContextsMade(), 0);

  SetTlsLibraryNames({"libssl.so.3", "libssl.so"}, {"libcrypto.so.3", "libcrypto.so"});
  TlsPair tls(server, Certs());
  EXPECT_NO_THROW(tls.Handshake());
  // The server's and the client's.
  EXPECT_EQ(ContextsMade(), 2);
}

// A stop detaches the intercept from its own thread while the connection's
// thread is inside SSL_read: the socket's shutdown ends the read, the lock
// orders the release after it, and later reads get 0.
TEST(CwSSLOpenSSLTest, DetachFromAnotherThreadEndsABlockedRead) {
  TlsPair tls(MakeServerIntercept(Certs()), Certs());
  tls.Handshake();
  // The start of a record header: the server's read blocks for the rest.
  const char partial[] = {0x17, 0x03};
  ASSERT_EQ(tls.pair.client.SocketBinding().SendBytes(partial, sizeof partial), 2);
  test::Latch reading(1);
  std::atomic<bool> ended{false};
  test::Thread peer(
      [&] {
        reading.CountDown();
        try {
          tls.pair.server.ReceiveOnce(true, InfiniteTimeout, true);
        } catch (const std::exception&) {
        }
        ended = true;
      },
      "the blocked read to end after DropConnection");
  reading.Wait("the reading thread to start");
  tls.pair.server.DropConnection();
  peer.Join();
  EXPECT_TRUE(ended);
  char byte;
  EXPECT_EQ(tls.serverSide->ReceiveThrough(&byte, 1), 0);
  EXPECT_EQ(tls.serverSide->SendThrough("x", 1), 0);
  tls.serverSide->Detach();
}

// The same inside SSL_write, blocked on a client that reads nothing.
TEST(CwSSLOpenSSLTest, DetachFromAnotherThreadEndsABlockedWrite) {
  TlsPair tls(MakeServerIntercept(Certs()), Certs());
  tls.Handshake();
  test::Latch writing(1);
  test::Thread peer(
      [&] {
        const std::string block(1 << 20, 'w');
        writing.CountDown();
        try {
          for (;;) tls.pair.server.WriteText(block);
        } catch (const std::exception&) {
        }
      },
      "the blocked write to end after DropConnection");
  writing.Wait("the writing thread to start");
  tls.pair.server.DropConnection();
  peer.Join();
  EXPECT_FALSE(tls.pair.server.SocketBinding().IsAllocated());
}

}  // namespace
}  // namespace cw
