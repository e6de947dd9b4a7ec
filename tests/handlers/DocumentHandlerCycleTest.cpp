#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/RecordingByteSink.h"
#include "common/ScriptedByteSource.h"
#include "common/TempFolder.h"
#include "handlers/DocumentHandler.h"
#include "handlers/HandlerFixture.h"

namespace cw {
namespace {

using ::testing::ElementsAre;

// The server runs a request cycle over a byte source and sink with no
// connection behind it (the fuzz target of whole requests does). The handler
// once took the client's address from the thread's connection and crashed
// there; the source names the client, and the log lines carry it.
TEST(DocumentHandlerCycleTest, ServesWithoutAConnection) {
  test::TempFolder tree;
  tree.Write("Web/index.html", "root index");
  test::RecordingHost host;
  RequestSettings settings;
  settings.WebRoot = tree.Path("Web");
  host.SetSettings(settings);
  TCwHTTPServer server;
  DocumentHandler handler(host, server);
  test::WireDocumentHandler(server, handler);

  TCwPeerThread thread;
  test::ScriptedByteSource source("GET / HTTP/1.1\r\n\r\nGET /missing HTTP/1.1\r\n\r\n");
  source.FromPeer("192.0.2.7", 40001);
  test::RecordingByteSink sink;
  EXPECT_EQ(server.ServeRequests(thread, source, sink), TCwRequestsEnd::ReadToEnd);
  EXPECT_THAT(sink.Bytes(), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(sink.Bytes(), ::testing::HasSubstr("\r\n\r\nroot index"));
  EXPECT_THAT(sink.Bytes(), ::testing::HasSubstr("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_THAT(host.TakeLines(), ElementsAre("Command GET / received from 192.0.2.7:40001",
                                            "Serving file " + tree.Path("Web/index.html") +
                                                " (10 bytes / 10 bytes sent) to 192.0.2.7:40001",
                                            "Command GET /missing received from 192.0.2.7:40001"));
}

}  // namespace
}  // namespace cw
