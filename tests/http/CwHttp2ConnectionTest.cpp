#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ConnectedPair.h"
#include "common/Deadline.h"
#include "http/CwHeldBody.h"
#include "http/CwHttp2Connection.h"
#include "support/CwException.h"
#include "support/CwTaskPool.h"
#include "tcp/CwIntercept.h"

namespace cw {
namespace {

// The peer over a real loopback socket: a client session of the library,
// and the test thread in the engine's place, resuming the connection when
// the socket has bytes or the connection asked to be woken.
class LoopbackPeer {
 public:
  struct Reply {
    int Status = 0;
    std::map<std::string, std::string> Fields;
    std::string Body;
    bool Ended = false;
    bool Reset = false;
  };

  explicit LoopbackPeer(std::uint32_t initialWindow = 65535) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks,
        [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
           const uint8_t* value, size_t valueLength, uint8_t, void* self) {
          Reply& reply = static_cast<LoopbackPeer*>(self)->replies[frame->hd.stream_id];
          const std::string field(reinterpret_cast<const char*>(name), nameLength);
          const std::string text(reinterpret_cast<const char*>(value), valueLength);
          if (field == ":status") reply.Status = std::stoi(text);
          reply.Fields[field] = text;
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks,
        [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t length, void* self) {
          static_cast<LoopbackPeer*>(self)->replies[id].Body.append(
              reinterpret_cast<const char*>(data), length);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* self) {
          auto& peer = *static_cast<LoopbackPeer*>(self);
          if (frame->hd.type == NGHTTP2_GOAWAY) peer.goAway = true;
          if (frame->hd.type == NGHTTP2_RST_STREAM) peer.replies[frame->hd.stream_id].Reset = true;
          if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
              (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA))
            peer.replies[frame->hd.stream_id].Ended = true;
          return 0;
        });
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, initialWindow};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &window, 1);
  }
  ~LoopbackPeer() { nghttp2_session_del(session_); }

  std::int32_t Request(const std::string& path, std::vector<TCwHttp2Field> extra = {}) {
    std::vector<TCwHttp2Field> fields{
        {":method", "GET"}, {":path", path}, {":scheme", "https"}, {":authority", "example.test"}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> list;
    for (auto& [name, value] : fields)
      list.push_back({reinterpret_cast<uint8_t*>(name.data()),
                      reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE});
    return nghttp2_submit_request(session_, nullptr, list.data(), list.size(), nullptr, nullptr);
  }

  // The connection under test, as the engine would hold it.
  void Hold(TCwHttp2Connection& connection) {
    connection_ = &connection;
    connection.Held([this] {
      std::scoped_lock guard(lock_);
      ++wakes_;
    });
  }

  // Exchanges bytes and resumes until done() or the connection ends; false
  // when it ended.
  template <typename Done>
  bool RunUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + test::WaitLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) test::GiveUpWaiting("the peers to settle");
      const uint8_t* data = nullptr;
      for (ssize_t length; (length = nghttp2_session_mem_send(session_, &data)) > 0;)
        pair.client.WriteText(
            std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(length)));
      bool woken = false;
      {
        std::scoped_lock guard(lock_);
        woken = std::exchange(wakes_, 0) > 0;
      }
      const bool readable = pair.server.SocketBinding().WaitReadable(0);
      if ((readable || woken) && !connection_->Resume(pair.server, readable)) return false;
      // A bounded look for the answer; the loop goes round again either way.
      if (pair.client.SocketBinding().WaitReadable(readable || woken ? 0 : 5)) {
        if (pair.client.ReceiveReady() <= 0) return false;
        const std::string_view input = pair.client.InputBuffer().View();
        nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(input.data()),
                                 input.size());
        pair.client.DiscardFromBuffer(static_cast<std::int64_t>(input.size()));
      }
    }
    return true;
  }

  bool Ended(std::int32_t id) { return replies[id].Ended || replies[id].Reset; }

  // Resumes as the engine's heartbeat would until the connection ends.
  void ResumeUntilEnd() {
    const auto deadline = std::chrono::steady_clock::now() + test::WaitLimit;
    while (connection_->Resume(pair.server, pair.server.SocketBinding().WaitReadable(5)))
      if (std::chrono::steady_clock::now() > deadline) test::GiveUpWaiting("the connection's end");
  }
  // What the server sent before it closed.
  void ReadToEnd() {
    const std::string input = pair.client.ReadUntilClosed();
    nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(input.data()),
                             input.size());
  }

  test::ConnectedPair pair;
  std::map<std::int32_t, Reply> replies;
  bool goAway = false;

 private:
  nghttp2_session* session_ = nullptr;
  TCwHttp2Connection* connection_ = nullptr;
  std::mutex lock_;
  int wakes_ = 0;
};

// Reads all the socket has each time and hands it on a few bytes per read,
// as TLS hands on the records it read ahead: the socket is silent while
// the input waits here.
class ReadAhead final : public TCwConnectionIntercept {
 public:
  explicit ReadAhead(TCwSocketHandle& socket) : socket_(socket) { SetTakesOverReceive(true); }
  std::int32_t ReceiveThrough(void* buffer, std::int32_t capacity) override {
    std::string block(64 * 1024, '\0');
    while (held_.empty() || socket_.WaitReadable(0)) {
      const std::int32_t got = socket_.ReceiveBytes(block.data(), std::ssize(block));
      if (got <= 0) {
        if (held_.empty()) return got;
        break;
      }
      held_.append(block, 0, static_cast<std::size_t>(got));
    }
    const std::size_t count =
        std::min({held_.size(), static_cast<std::size_t>(capacity), std::size_t{9}});
    std::memcpy(buffer, held_.data(), count);
    held_.erase(0, count);
    return static_cast<std::int32_t>(count);
  }
  bool HasPendingInput() override { return !held_.empty(); }

 private:
  TCwSocketHandle& socket_;
  std::string held_;
};

TCwHttp2Settings SmallSettings() {
  TCwHttp2Settings settings;
  settings.StreamBuffer = 64 * 1024;
  return settings;
}

// Writes an HTTP/1.1 head with these lines and the request's text as body,
// as the server's cycle would answer.
void EchoCycle(TCwByteSource& source, TCwByteSink& sink, const std::string& headLines) {
  const std::string request(source.Buffered());
  sink.WriteAll("HTTP/1.1 203 Whatever\r\n" + headLines + "\r\n" + request);
}

// The head the cycle writes becomes the stream's status and fields, without
// the fields about the connection; the request reaches the cycle as text
// with :authority as Host and split cookies joined.
TEST(CwHttp2ConnectionTest, TheCyclesHeadAndBodyBecomeTheStreamsAnswer) {
  auto pool = std::make_shared<TCwTaskPool>(4);
  LoopbackPeer peer;
  TCwHttp2Connection connection(
      SmallSettings(), {"127.0.0.1", 1, true},
      [](TCwByteSource& source, TCwByteSink& sink) {
        EchoCycle(source, sink,
                  "Content-Type: text/plain\r\nConnection: close\r\nKeep-Alive: timeout=5\r\n"
                  "Transfer-Encoding: chunked\r\nX-Extra:  kept \r\n");
      },
      pool);
  peer.Hold(connection);
  const std::int32_t id = peer.Request("/a?b=c", {{"cookie", "x=1"}, {"cookie", "y=2"}});
  ASSERT_TRUE(peer.RunUntil([&] { return peer.Ended(id); }));
  const LoopbackPeer::Reply& reply = peer.replies[id];
  EXPECT_EQ(reply.Status, 203);
  EXPECT_EQ(reply.Fields.at("content-type"), "text/plain");
  EXPECT_EQ(reply.Fields.at("x-extra"), "kept");
  for (const char* gone : {"connection", "keep-alive", "transfer-encoding"})
    EXPECT_EQ(reply.Fields.count(gone), 0u) << gone;
  EXPECT_EQ(reply.Body, "GET /a?b=c HTTP/2\r\nHost: example.test\r\ncookie: x=1; y=2\r\n\r\n");
}

// A cycle that blocks (a handler waiting on something) holds up neither the
// other streams nor the connection: they are answered meanwhile.
TEST(CwHttp2ConnectionTest, ABlockedCycleHoldsUpNoOtherStream) {
  auto pool = std::make_shared<TCwTaskPool>(8);
  test::Latch release(1);
  LoopbackPeer peer;
  {
    TCwHttp2Connection connection(
        SmallSettings(), {"127.0.0.1", 1, true},
        [&](TCwByteSource& source, TCwByteSink& sink) {
          if (source.Buffered().starts_with("GET /slow")) release.Wait("the slow cycle's release");
          EchoCycle(source, sink, "");
        },
        pool);
    peer.Hold(connection);
    const std::int32_t slow = peer.Request("/slow");
    std::vector<std::int32_t> fast;
    for (int i = 0; i < 20; ++i) fast.push_back(peer.Request("/fast" + std::to_string(i)));
    ASSERT_TRUE(peer.RunUntil([&] {
      for (std::int32_t id : fast)
        if (!peer.Ended(id)) return false;
      return true;
    }));
    EXPECT_FALSE(peer.Ended(slow));
    release.CountDown();
    ASSERT_TRUE(peer.RunUntil([&] { return peer.Ended(slow); }));
    EXPECT_EQ(peer.replies[slow].Status, 203);
  }
}

// A request the server calls quick runs on the thread that drives the
// connection, inside its resume; any other on the pool, where it may wait.
// The question carries the method, the path and the body bound.
TEST(CwHttp2ConnectionTest, QuickRequestsRunOnTheDrivingThread) {
  auto pool = std::make_shared<TCwTaskPool>(4);
  std::mutex lock;
  std::map<std::string, std::thread::id> ranOn;
  std::vector<std::string> askedPaths;
  LoopbackPeer peer;
  TCwHttp2Settings settings = SmallSettings();
  settings.InlineAnswer = 1000;
  TCwHttp2Connection connection(
      settings, {"127.0.0.1", 1, true},
      [&](TCwByteSource& source, TCwByteSink& sink) {
        const std::string request(source.Buffered());
        {
          std::scoped_lock guard(lock);
          ranOn[request.substr(4, request.find(' ', 4) - 4)] = std::this_thread::get_id();
        }
        EchoCycle(source, sink, "");
      },
      pool);
  connection.IsQuick = [&](const TCwQuickQuestion& question) {
    std::scoped_lock guard(lock);
    askedPaths.emplace_back(question.Target);
    EXPECT_EQ(question.Command, "GET");
    EXPECT_EQ(question.MaxBody, 1000);
    return question.Path().starts_with("/quick");
  };
  peer.Hold(connection);
  const std::vector<std::string> paths{"/quick1", "/slow1", "/quick2?x", "/slow2"};
  std::vector<std::int32_t> ids;
  for (const std::string& path : paths) ids.push_back(peer.Request(path));
  ASSERT_TRUE(peer.RunUntil([&] {
    for (std::int32_t id : ids)
      if (!peer.Ended(id)) return false;
    return true;
  }));
  std::scoped_lock guard(lock);
  EXPECT_EQ(askedPaths, paths);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(peer.replies[ids[i]].Status, 203);
    EXPECT_TRUE(peer.replies[ids[i]].Body.starts_with("GET " + paths[i] + " HTTP/2\r\n"));
    EXPECT_EQ(ranOn.at(paths[i]) == std::this_thread::get_id(), paths[i].starts_with("/quick"));
  }
}

// A quick answer that turns out larger than the stream may hold (a file
// that grew after the question) cannot wait on the driving thread for the
// client: its stream is reset, never ended as if the body were whole, and
// the connection goes on serving.
TEST(CwHttp2ConnectionTest, AQuickAnswerOverTheBoundResetsItsStream) {
  auto pool = std::make_shared<TCwTaskPool>(2);
  const TCwHttp2Settings settings = SmallSettings();
  bool raised = false;
  LoopbackPeer peer;
  TCwHttp2Connection connection(
      settings, {"127.0.0.1", 1, true},
      [&](TCwByteSource& source, TCwByteSink& sink) {
        if (!source.Buffered().starts_with("GET /grown")) {
          EchoCycle(source, sink, "");
          return;
        }
        sink.WriteAll("HTTP/1.1 200 OK\r\n\r\n");
        try {
          sink.WriteAll(std::string(settings.StreamBuffer + 1, 'g'));
        } catch (const ECwException&) {
          raised = true;
        }
      },
      pool);
  connection.IsQuick = [](const TCwQuickQuestion&) { return true; };
  peer.Hold(connection);
  const std::int32_t grown = peer.Request("/grown");
  ASSERT_TRUE(peer.RunUntil([&] { return peer.Ended(grown); }));
  EXPECT_TRUE(raised);
  EXPECT_TRUE(peer.replies[grown].Reset);
  EXPECT_FALSE(peer.replies[grown].Ended);
  const std::int32_t next = peer.Request("/next");
  ASSERT_TRUE(peer.RunUntil([&] { return peer.Ended(next); }));
  EXPECT_EQ(peer.replies[next].Status, 203);
}

// An answer that fails after its head and part of its body (a handler that
// raised, a file that shrank under it) is reset, never ended as if the body
// were whole, whether it ran on the driving thread or on the pool; the
// connection goes on serving.
TEST(CwHttp2ConnectionTest, AnAnswerThatFailsPartWayResetsItsStream) {
  auto pool = std::make_shared<TCwTaskPool>(2);
  for (const bool quick : {false, true}) {
    LoopbackPeer peer;
    TCwHttp2Connection connection(
        SmallSettings(), {"127.0.0.1", 1, true},
        [](TCwByteSource& source, TCwByteSink& sink) {
          const std::string_view request = source.Buffered();
          if (!request.starts_with("GET /raises") && !request.starts_with("GET /cut")) {
            EchoCycle(source, sink, "");
            return;
          }
          sink.WriteAll("HTTP/1.1 200 OK\r\n\r\npart");
          if (request.starts_with("GET /raises")) throw ECwNoDataToRead();
          sink.CutShort();
        },
        pool);
    if (quick) connection.IsQuick = [](const TCwQuickQuestion&) { return true; };
    peer.Hold(connection);
    for (const char* path : {"/raises", "/cut"}) {
      const std::int32_t id = peer.Request(path);
      ASSERT_TRUE(peer.RunUntil([&] { return peer.Ended(id); })) << path;
      EXPECT_TRUE(peer.replies[id].Reset) << path << (quick ? ", quick" : "");
      EXPECT_FALSE(peer.replies[id].Ended) << path << (quick ? ", quick" : "");
    }
    const std::int32_t next = peer.Request("/next");
    ASSERT_TRUE(peer.RunUntil([&] { return peer.Ended(next); }));
    EXPECT_EQ(peer.replies[next].Status, 203);
    EXPECT_TRUE(peer.replies[next].Ended);
  }
}

// Input read ahead beyond what one resume takes is taken by the next one
// at once: the socket says nothing of it, and the connection asks for that
// resume itself rather than wait for its heartbeat (here: forever).
TEST(CwHttp2ConnectionTest, InputReadAheadIsTakenWithoutTheSocketsWord) {
  auto pool = std::make_shared<TCwTaskPool>(4);
  LoopbackPeer peer;
  peer.pair.server.SetIntercept(std::make_shared<ReadAhead>(peer.pair.server.SocketBinding()));
  peer.pair.server.SetInterceptEnabled(true);
  TCwHttp2Connection connection(
      SmallSettings(), {"127.0.0.1", 1, true},
      [](TCwByteSource& source, TCwByteSink& sink) { EchoCycle(source, sink, ""); }, pool);
  connection.IsQuick = [](const TCwQuickQuestion&) { return true; };
  peer.Hold(connection);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(peer.Request("/" + std::to_string(i)));
  ASSERT_TRUE(peer.RunUntil([&] {
    for (std::int32_t id : ids)
      if (!peer.Ended(id)) return false;
    return true;
  }));
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(peer.replies[ids[i]].Status, 203) << i;
}

// A cycle writing more than the client takes waits once the stream holds
// StreamBuffer bytes, instead of buffering the whole answer; the
// connection's end releases it with an error rather than leaving it
// blocked.
TEST(CwHttp2ConnectionTest, AnAnswerTheClientDoesNotTakeWaitsAtTheBound) {
  auto pool = std::make_shared<TCwTaskPool>(2);
  constexpr std::size_t Piece = 16 * 1024;
  constexpr std::size_t Total = 8 * 1024 * 1024;
  std::mutex lock;
  std::condition_variable changed;
  std::size_t written = 0;
  bool ended = false;
  bool raised = false;
  // A window of nothing: no body byte may leave.
  LoopbackPeer peer(0);
  {
    const TCwHttp2Settings settings = SmallSettings();
    TCwHttp2Connection connection(
        settings, {"127.0.0.1", 1, true},
        [&](TCwByteSource&, TCwByteSink& sink) {
          try {
            sink.WriteAll("HTTP/1.1 200 OK\r\n\r\n");
            for (std::size_t sent = 0; sent < Total; sent += Piece) {
              sink.WriteAll(std::string(Piece, 'b'));
              std::scoped_lock guard(lock);
              written += Piece;
              changed.notify_all();
            }
          } catch (const ECwException&) {
            std::scoped_lock guard(lock);
            raised = true;
          }
          std::scoped_lock guard(lock);
          ended = true;
          changed.notify_all();
        },
        pool);
    peer.Hold(connection);
    const std::int32_t id = peer.Request("/big");
    ASSERT_TRUE(peer.RunUntil([&] { return peer.replies[id].Status == 200; }));
    std::unique_lock guard(lock);
    test::WaitFor(
        changed, guard, [&] { return written >= settings.StreamBuffer; }, "the buffer to fill");
  }
  std::scoped_lock guard(lock);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(raised);
  EXPECT_LE(written, SmallSettings().StreamBuffer + Piece);
}

// A body held without a thread (the live-reload stream) sends what its
// source has each time it wakes the connection, and its end ends the
// stream.
TEST(CwHttp2ConnectionTest, AHeldBodySendsItsNewsWhenWoken) {
  class News final : public TCwHeldBody {
   public:
    void Held(std::function<void()> wake) override {
      std::scoped_lock guard(lock);
      Wake = std::move(wake);
    }
    std::optional<std::string> Next() override {
      std::scoped_lock guard(lock);
      if (Over) return std::nullopt;
      return std::exchange(Text, {});
    }
    void Say(std::string text, bool over = false) {
      std::function<void()> wake;
      {
        std::scoped_lock guard(lock);
        Text += text;
        Over = over;
        wake = Wake;
      }
      if (wake) wake();
    }
    std::mutex lock;
    std::function<void()> Wake;
    std::string Text;
    bool Over = false;
  };
  auto news = std::make_shared<News>();
  auto pool = std::make_shared<TCwTaskPool>(2);
  LoopbackPeer peer;
  TCwHttp2Connection connection(
      SmallSettings(), {"127.0.0.1", 1, true},
      [&](TCwByteSource&, TCwByteSink& sink) {
        sink.WriteAll("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\nhello\n");
        EXPECT_TRUE(sink.HoldBody(news));
      },
      pool);
  peer.Hold(connection);
  const std::int32_t id = peer.Request("/events");
  ASSERT_TRUE(peer.RunUntil([&] { return peer.replies[id].Body == "hello\n"; }));
  for (const char* event : {"one\n", "two\n"}) {
    news->Say(event);
    const std::string expected = peer.replies[id].Body + event;
    ASSERT_TRUE(peer.RunUntil([&] { return peer.replies[id].Body == expected; }));
    EXPECT_FALSE(peer.Ended(id));
  }
  news->Say("", true);
  ASSERT_TRUE(peer.RunUntil([&] { return peer.Ended(id); }));
  EXPECT_EQ(peer.replies[id].Body, "hello\none\ntwo\n");
}

// The ends of a connection: a stop, and the idle time with no stream open;
// each says GOAWAY before the connection ends, the idle one not before its
// time.
TEST(CwHttp2ConnectionTest, AStopAndTheIdleTimeEndWithGoAway) {
  constexpr auto Idle = std::chrono::milliseconds(200);
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stop" : "idle");
    auto pool = std::make_shared<TCwTaskPool>(2);
    LoopbackPeer peer;
    TCwHttp2Settings settings = SmallSettings();
    settings.IdleTimeout = stop ? std::chrono::milliseconds(60000) : Idle;
    TCwHttp2Connection connection(
        settings, {"127.0.0.1", 1, true},
        [](TCwByteSource& source, TCwByteSink& sink) { EchoCycle(source, sink, ""); }, pool);
    peer.Hold(connection);
    const auto asked = std::chrono::steady_clock::now();
    const std::int32_t id = peer.Request("/one");
    ASSERT_TRUE(peer.RunUntil([&] { return peer.Ended(id); }));
    if (stop) connection.Stop();
    peer.ResumeUntilEnd();
    if (!stop) EXPECT_GE(std::chrono::steady_clock::now() - asked, Idle);
    peer.pair.server.DropConnection();
    peer.ReadToEnd();
    EXPECT_TRUE(peer.goAway);
  }
}

// A WebSocket tunnel reads as the upgrade it stands for, with a key of its
// own each time (the client's, if it sent one, never goes on: the accept
// the upstream makes of it is dropped); a tunnel of another protocol has
// no request to read.
TEST(CwHttp2ConnectionTest, ATunnelReadsAsAnUpgradeWithAFreshKey) {
  const auto tunnel = [](std::string protocol) {
    TCwHttp2Request request;
    request.Tunnel = true;
    request.Fields = {{":method", "CONNECT"},
                      {":protocol", std::move(protocol)},
                      {":scheme", "https"},
                      {":path", "/ws/chat?room=1"},
                      {":authority", "localhost:8443"},
                      {"sec-websocket-version", "13"},
                      {"sec-websocket-key", "Y2xpZW50cyBvd24ga2V5IQ=="}};
    return request;
  };
  const std::optional<std::string> first = TCwHttp2Connection::RequestText(tunnel("websocket"));
  const std::optional<std::string> second = TCwHttp2Connection::RequestText(tunnel("websocket"));
  ASSERT_TRUE(first && second);
  const auto keyOf = [](const std::string& text) {
    const std::string name = "Sec-WebSocket-Key: ";
    const std::size_t at = text.find(name);
    return at == std::string::npos
               ? std::string()
               : text.substr(at + name.size(), text.find("\r\n", at) - at - name.size());
  };
  EXPECT_TRUE(first->starts_with("GET /ws/chat?room=1 HTTP/2\r\nHost: localhost:8443\r\n"))
      << *first;
  for (const char* line : {"\r\nsec-websocket-version: 13\r\n", "\r\nConnection: Upgrade\r\n",
                           "\r\nUpgrade: websocket\r\n"})
    EXPECT_NE(first->find(line), std::string::npos) << line << " in " << *first;
  EXPECT_TRUE(first->ends_with("\r\n\r\n")) << *first;
  EXPECT_EQ(first->find("Y2xpZW50cyBvd24ga2V5IQ=="), std::string::npos) << *first;
  EXPECT_EQ(first->find("ontent-"), std::string::npos) << *first;
  // Sixteen bytes in base64.
  EXPECT_EQ(keyOf(*first).size(), 24u) << *first;
  EXPECT_TRUE(keyOf(*first).ends_with("==")) << *first;
  EXPECT_NE(keyOf(*first), keyOf(*second));
  EXPECT_FALSE(TCwHttp2Connection::RequestText(tunnel("connect-udp")));
}

}  // namespace
}  // namespace cw
