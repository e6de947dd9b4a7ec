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
// took the client's address from the thread's connection unconditionally and
// crashed on the first request there; it now logs an empty address.
TEST(DocumentHandlerCycleTest, ServesWithoutAConnection) {
  test::TempFolder tree;
  tree.Write("Web/index.html", "root index");
  test::RecordingHost host;
  RequestSettings settings;
  settings.WebRoot = tree.Path("Web");
  host.SetSettings(settings);
  TCwHTTPServer server;
  DocumentHandler handler(host, server);
  server.OnCommandGet = [&handler](TCwPeerThread& thread, TCwHTTPRequestInfo& request,
                                   TCwHTTPResponseInfo& response) {
    handler.HTTPServerCommandGet(thread, request, response);
  };

  TCwPeerThread thread;
  test::ScriptedByteSource source("GET / HTTP/1.1\r\n\r\nGET /missing HTTP/1.1\r\n\r\n");
  test::RecordingByteSink sink;
  EXPECT_EQ(server.ServeRequests(thread, source, sink, nullptr), TCwRequestsEnd::ReadToEnd);
  EXPECT_THAT(sink.Bytes(), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(sink.Bytes(), ::testing::HasSubstr("\r\n\r\nroot index"));
  EXPECT_THAT(sink.Bytes(), ::testing::HasSubstr("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_THAT(host.TakeLines(), ElementsAre("Command GET / received from :0",
                                            "Serving file " + tree.Path("Web/index.html") +
                                                " (10 bytes / 10 bytes sent) to :0",
                                            "Command GET /missing received from :0"));
}

}  // namespace
}  // namespace cw
