#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/CwHttp2Session.h"

namespace cw {
namespace {

// The client side in memory: a client session of the same library, which
// checks our framing as strictly as a browser's would, exchanging bytes
// with the server session until neither has anything to say.
class Http2Client {
 public:
  struct Reply {
    int Status = 0;
    std::string Body;
    bool Ended = false;
    // RST_STREAM's code, or -1 while none came.
    std::int64_t ResetCode = -1;
  };
  using Handler = std::function<void(TCwHttp2Session&, TCwHttp2Request&)>;

  Http2Client() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks,
        [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
           const uint8_t* value, size_t valueLength, uint8_t, void* self) {
          if (std::string_view(reinterpret_cast<const char*>(name), nameLength) == ":status")
            static_cast<Http2Client*>(self)->replies[frame->hd.stream_id].Status =
                std::stoi(std::string(reinterpret_cast<const char*>(value), valueLength));
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks,
        [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t length, void* self) {
          static_cast<Http2Client*>(self)->replies[id].Body.append(
              reinterpret_cast<const char*>(data), length);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* self) {
          auto& client = *static_cast<Http2Client*>(self);
          if (frame->hd.type == NGHTTP2_GOAWAY) client.goAwayCode = frame->goaway.error_code;
          if (frame->hd.type == NGHTTP2_RST_STREAM)
            client.replies[frame->hd.stream_id].ResetCode = frame->rst_stream.error_code;
          if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
              (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA))
            client.replies[frame->hd.stream_id].Ended = true;
          return 0;
        });
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Http2Client() { nghttp2_session_del(session_); }

  // A request with these fields after the pseudo-headers, and a body.
  std::int32_t Request(const std::string& method, const std::string& path,
                       std::vector<TCwHttp2Field> extra = {}, std::string body = {}) {
    std::vector<TCwHttp2Field> fields{
        {":method", method}, {":path", path}, {":scheme", "https"}, {":authority", "localhost"}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> list;
    for (auto& [name, value] : fields)
      list.push_back({reinterpret_cast<uint8_t*>(name.data()),
                      reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE});
    bodies_.push_back(std::make_unique<std::pair<std::string, std::size_t>>(std::move(body), 0));
    nghttp2_data_provider provider{};
    provider.source.ptr = bodies_.back().get();
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buffer, size_t length,
                                uint32_t* flags, nghttp2_data_source* source, void*) {
      auto& [text, sent] = *static_cast<std::pair<std::string, std::size_t>*>(source->ptr);
      const std::size_t count = std::min(length, text.size() - sent);
      std::memcpy(buffer, text.data() + sent, count);
      sent += count;
      if (sent == text.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(count);
    };
    const bool hasBody = !bodies_.back()->first.empty();
    return nghttp2_submit_request(session_, nullptr, list.data(), list.size(),
                                  hasBody ? &provider : nullptr, nullptr);
  }

  void Reset(std::int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }

  // Bytes both ways, each request the server completes to the handler,
  // until neither side has anything more; fails the test if they never
  // settle.
  void Exchange(TCwHttp2Session& server, const Handler& handler) {
    for (int round = 0; round < 100000; ++round) {
      bool moved = false;
      const uint8_t* data = nullptr;
      for (ssize_t length; (length = nghttp2_session_mem_send(session_, &data)) > 0;) {
        moved = true;
        serverReads =
            server.Receive(std::string_view(reinterpret_cast<const char*>(data), length)) &&
            serverReads;
      }
      for (TCwHttp2Request& request : server.TakeRequests()) {
        moved = true;
        handler(server, request);
      }
      const std::string_view out = server.Output();
      if (!out.empty()) {
        moved = true;
        nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(out.data()),
                                 out.size());
        server.Sent(out.size());
      }
      if (!moved) return;
    }
    ADD_FAILURE() << "the sessions never settled";
  }

  std::map<std::int32_t, Reply> replies;
  std::int64_t goAwayCode = -1;
  bool serverReads = true;

 private:
  nghttp2_session* session_ = nullptr;
  std::vector<std::unique_ptr<std::pair<std::string, std::size_t>>> bodies_;
};

// Answers 200 with the path repeated to the length the "x-size" field asks
// for; the method and authority must have come through.
void AnswerWithPath(TCwHttp2Session& server, TCwHttp2Request& request) {
  const std::string path(request.Field(":path"));
  std::string body;
  const std::string size(request.Field("x-size"));
  while (body.size() < (size.empty() ? 0u : std::stoul(size))) body += path;
  body += "|" + std::string(request.Field(":method")) + "|" +
          std::string(request.Field(":authority")) + "|" + request.Body;
  server.Answer(request.StreamId, 200, {{"content-type", "text/plain"}},
                std::make_unique<TCwHttp2TextBody>(body));
}

std::string ExpectedBody(const std::string& path, std::size_t size, const std::string& method,
                         const std::string& requestBody = {}) {
  std::string body;
  while (body.size() < size) body += path;
  return body + "|" + method + "|localhost|" + requestBody;
}

// Many streams on one connection each get their own answer, also answers
// larger than the initial flow-control window (they need the client's
// WINDOW_UPDATEs), and a request body reaches its handler.
TEST(CwHttp2SessionTest, EveryStreamOfAConnectionGetsItsOwnAnswer) {
  TCwHttp2Session server;
  Http2Client client;
  std::map<std::int32_t, std::string> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string path = "/file" + std::to_string(i) + ".js";
    const std::size_t size = i % 4 == 0 ? 200 * 1024 : 10 * i;
    expected[client.Request("GET", path, {{"x-size", std::to_string(size)}})] =
        ExpectedBody(path, size, "GET");
  }
  expected[client.Request("POST", "/form", {}, "a=1&b=2")] =
      ExpectedBody("/form", 0, "POST", "a=1&b=2");
  client.Exchange(server, AnswerWithPath);
  ASSERT_EQ(client.replies.size(), expected.size());
  for (const auto& [id, body] : expected) {
    const Http2Client::Reply& reply = client.replies[id];
    EXPECT_EQ(reply.Status, 200) << "stream " << id;
    EXPECT_TRUE(reply.Ended) << "stream " << id;
    EXPECT_EQ(reply.Body, body) << "stream " << id;
  }
  EXPECT_EQ(server.OpenStreams(), 0u);
  EXPECT_TRUE(client.serverReads);
}

// A request over a bound gets its status and no handler sees it, while a
// request beside it on the same connection is served as usual.
TEST(CwHttp2SessionTest, ARequestOverABoundIsRefusedAndItsNeighbourServed) {
  TCwHttp2Limits limits;
  limits.MaxHeaderFields = 10;
  limits.MaxHeaderListSize = 1000;
  limits.MaxBodySize = 5000;
  struct Case {
    const char* name;
    std::vector<TCwHttp2Field> fields;
    std::string body;
    int status;
  } cases[] = {
      {"too many fields", std::vector<TCwHttp2Field>(10, {"x-a", "b"}), "", 431},
      {"too long a list", {{"x-long", std::string(1000, 'v')}}, "", 431},
      {"too long a body", {}, std::string(5001, 'b'), 413},
      {"body at the bound", {}, std::string(5000, 'b'), 200},
  };
  for (const Case& c : cases) {
    TCwHttp2Session server(limits);
    Http2Client client;
    const std::int32_t tested = client.Request("POST", "/tested", c.fields, c.body);
    const std::int32_t neighbour = client.Request("GET", "/neighbour");
    std::vector<std::string> seen;
    client.Exchange(server, [&](TCwHttp2Session& session, TCwHttp2Request& request) {
      seen.emplace_back(request.Field(":path"));
      AnswerWithPath(session, request);
    });
    EXPECT_EQ(client.replies[tested].Status, c.status) << c.name;
    EXPECT_EQ(client.replies[neighbour].Status, 200) << c.name;
    EXPECT_EQ(client.replies[neighbour].Body, ExpectedBody("/neighbour", 0, "GET")) << c.name;
    const bool handled = std::find(seen.begin(), seen.end(), "/tested") != seen.end();
    EXPECT_EQ(handled, c.status == 200) << c.name;
    EXPECT_TRUE(client.serverReads) << c.name;
  }
}

// A body that has nothing yet holds only its own stream: the stream beside
// it is answered meanwhile, and Resume sends the rest.
TEST(CwHttp2SessionTest, AStreamWithNothingYetWaitsWithoutHoldingTheOthers) {
  struct Later : TCwHttp2Body {
    std::string pending;
    bool ended = false;
    TCwHttp2Piece Pull(std::span<char> buffer) override {
      if (pending.empty() && !ended) return {.Later = true};
      const std::size_t count = std::min(buffer.size(), pending.size());
      std::memcpy(buffer.data(), pending.data(), count);
      pending.erase(0, count);
      return {.Count = count, .End = ended && pending.empty()};
    }
  };
  TCwHttp2Session server;
  Http2Client client;
  Later* events = nullptr;
  std::int32_t eventsId = 0;
  const auto handler = [&](TCwHttp2Session& session, TCwHttp2Request& request) {
    if (request.Field(":path") != "/events") return AnswerWithPath(session, request);
    auto body = std::make_unique<Later>();
    events = body.get();
    eventsId = request.StreamId;
    session.Answer(request.StreamId, 200, {{"content-type", "text/event-stream"}}, std::move(body));
  };
  const std::int32_t stream = client.Request("GET", "/events");
  const std::int32_t page = client.Request("GET", "/page");
  client.Exchange(server, handler);
  ASSERT_NE(events, nullptr);
  EXPECT_EQ(client.replies[page].Body, ExpectedBody("/page", 0, "GET"));
  EXPECT_EQ(client.replies[stream].Status, 200);
  EXPECT_TRUE(client.replies[stream].Body.empty());
  EXPECT_FALSE(client.replies[stream].Ended);

  events->pending = "data: one\n\n";
  server.Resume(eventsId);
  client.Exchange(server, handler);
  EXPECT_EQ(client.replies[stream].Body, "data: one\n\n");
  events->pending = "data: two\n\n";
  events->ended = true;
  server.Resume(eventsId);
  client.Exchange(server, handler);
  EXPECT_EQ(client.replies[stream].Body, "data: one\n\ndata: two\n\n");
  EXPECT_TRUE(client.replies[stream].Ended);
}

// A request the client resets before it was taken runs no handler (a reset
// of every stream right after its HEADERS would otherwise cost a full cycle
// each), and the streams beside it are served.
TEST(CwHttp2SessionTest, ARequestResetBeforeItWasTakenRunsNoHandler) {
  TCwHttp2Session server;
  Http2Client client;
  std::vector<std::int32_t> reset;
  for (int i = 0; i < 20; ++i) {
    reset.push_back(client.Request("GET", "/reset" + std::to_string(i)));
    client.Reset(reset.back());
  }
  const std::int32_t kept = client.Request("GET", "/kept");
  std::vector<std::string> seen;
  client.Exchange(server, [&](TCwHttp2Session& session, TCwHttp2Request& request) {
    seen.emplace_back(request.Field(":path"));
    AnswerWithPath(session, request);
  });
  EXPECT_EQ(seen, std::vector<std::string>{"/kept"});
  EXPECT_EQ(client.replies[kept].Body, ExpectedBody("/kept", 0, "GET"));
  EXPECT_EQ(server.OpenStreams(), 0u);
}

// Bytes that are not HTTP/2 end the connection with a GOAWAY, and nothing
// after them is read.
TEST(CwHttp2SessionTest, BytesThatAreNotHttp2EndTheConnectionWithAGoAway) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string settings("\0\0\0\x04\0\0\0\0\0", 9);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"HTTP/1.1 request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"no SETTINGS first", preface + std::string("\0\0\0\x06\0\0\0\0\0", 9)},
      {"DATA on stream 0", preface + settings + std::string("\0\0\x01\0\0\0\0\0\0x", 10)},
      {"frame over the maximum size",
       preface + settings + std::string("\xff\xff\xff\0\0\0\0\0\x01", 9)},
  };
  for (const Case& c : cases) {
    TCwHttp2Session server;
    server.Receive(c.bytes);
    const std::string out(server.Output());
    server.Sent(out.size());
    // Frames: our SETTINGS first, then a GOAWAY (type 7).
    bool goAway = false;
    for (std::size_t at = 0; at + 9 <= out.size();) {
      const std::size_t length = (static_cast<unsigned char>(out[at]) << 16) |
                                 (static_cast<unsigned char>(out[at + 1]) << 8) |
                                 static_cast<unsigned char>(out[at + 2]);
      goAway = goAway || out[at + 3] == 7;
      at += 9 + length;
    }
    EXPECT_TRUE(goAway) << c.name;
    EXPECT_FALSE(server.Receive(settings)) << c.name;
    EXPECT_FALSE(server.Alive()) << c.name;
  }
}

// A graceful end lets the client know, and the connection has no use
// afterwards once its streams are done.
TEST(CwHttp2SessionTest, GoAwayEndsTheConnectionOnceItsStreamsAreDone) {
  TCwHttp2Session server;
  Http2Client client;
  const std::int32_t id = client.Request("GET", "/last");
  client.Exchange(server, AnswerWithPath);
  EXPECT_TRUE(server.Alive());
  server.GoAway();
  client.Exchange(server, AnswerWithPath);
  EXPECT_EQ(client.goAwayCode, NGHTTP2_NO_ERROR);
  EXPECT_EQ(client.replies[id].Status, 200);
  EXPECT_FALSE(server.Alive());
}

// A tunnel's bytes reach the server no more than a window ahead of what it
// passed on (a client that sends faster than the upstream reads would
// otherwise grow the server's buffer without end), all of them in order
// with the end after them. Without the setting, a tunnel is never opened.
TEST(CwHttp2SessionTest, ATunnelGetsNoMoreThanAWindowBeyondWhatWasPassedOn) {
  // More than a window, and not a multiple of it.
  std::string sent(300000, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 23);
  constexpr std::size_t Window = 65535;
  const struct {
    const char* name;
    bool offered;
  } cases[] = {{"offered", true}, {"not offered", false}};
  for (const auto& c : cases) {
    TCwHttp2Limits limits;
    limits.ConnectProtocol = c.offered;
    TCwHttp2Session server(limits);
    Http2Client client;
    std::string received;
    bool ended = false;
    std::vector<std::int32_t> tunnels;
    server.OnTunnelData = [&](std::int32_t, std::string_view bytes) { received.append(bytes); };
    server.OnTunnelEnd = [&](std::int32_t) { ended = true; };
    const auto handler = [&](TCwHttp2Session& session, TCwHttp2Request& request) {
      if (!request.Tunnel) return AnswerWithPath(session, request);
      EXPECT_EQ(request.Field(":protocol"), "websocket") << c.name;
      tunnels.push_back(request.StreamId);
      // Open toward the client too, as a relay's answer stays.
      struct Open : TCwHttp2Body {
        TCwHttp2Piece Pull(std::span<char>) override { return {.Later = true}; }
      };
      session.Answer(request.StreamId, 200, {}, std::make_unique<Open>());
    };
    // The client's SETTINGS and ours first, as a browser waits for them.
    client.Exchange(server, handler);
    const std::int32_t id = client.Request("CONNECT", "/ws", {{":protocol", "websocket"}}, sent);
    client.Exchange(server, handler);
    if (!c.offered) {
      EXPECT_TRUE(tunnels.empty()) << c.name;
      EXPECT_TRUE(received.empty()) << c.name;
      EXPECT_NE(client.replies[id].ResetCode, -1) << c.name;
      continue;
    }
    ASSERT_EQ(tunnels, std::vector<std::int32_t>{id}) << c.name;
    EXPECT_EQ(client.replies[id].Status, 200) << c.name;
    std::size_t passed = 0;
    for (int round = 0; round < 100; ++round) {
      EXPECT_LE(received.size(), passed + Window) << c.name << " round " << round;
      if (ended) break;
      ASSERT_GT(received.size(), passed) << c.name << " round " << round;
      server.ConsumeTunnel(id, received.size() - passed);
      passed = received.size();
      client.Exchange(server, handler);
    }
    EXPECT_TRUE(ended) << c.name;
    EXPECT_EQ(received.size(), sent.size()) << c.name;
    EXPECT_TRUE(received == sent) << c.name;
  }
}

}  // namespace
}  // namespace cw
