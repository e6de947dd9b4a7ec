#pragma once

// One HTTP/2 connection's protocol state over libnghttp2, without a socket:
// the bytes a client sent go in through Receive, the bytes to send come out
// of Output, so whoever drives it reads what is there and writes what the
// socket takes, on any thread, one call at a time. The library keeps the
// framing, HPACK, flow control and stream states; this class keeps the
// bounds and turns streams into requests and answers.
//
// A stream's request is handed out (TakeRequests) once its HEADERS and body
// are in. Its answer (Answer) takes a body that is pulled in pieces as flow
// control lets it go; a body with nothing yet says Later, and the stream
// waits, holding neither the connection nor the others, until Resume.
//
// Memory per connection is bounded: at most MaxConcurrentStreams streams,
// each request's header list and body are bounded (over a bound the stream
// gets 431 or 413, then a reset of what the client still sends), and Output
// holds at most what one pull of the library makes beyond OutputWatermark.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct nghttp2_session;

namespace cw {

struct TCwHttp2Limits {
  std::uint32_t MaxConcurrentStreams = 128;
  // As for HTTP/1.1: header fields per request, and their names and values
  // together (each counted with ": " and a line end, as a head would be).
  std::size_t MaxHeaderFields = 100;
  std::size_t MaxHeaderListSize = 64 * 1024;
  std::int64_t MaxBodySize = 64 * 1024 * 1024;
  // Output stops pulling frames from the library once it holds this much.
  std::size_t OutputWatermark = 64 * 1024;
  // Streams may be opened as tunnels (CONNECT with ":protocol"), which
  // browsers try for WebSockets only when our SETTINGS allow them.
  bool ConnectProtocol = false;
};

using TCwHttp2Field = std::pair<std::string, std::string>;

// One stream's request as it came: the fields in order, pseudo-headers
// (":method", ":path", ":authority", ":scheme") first, and the body.
struct TCwHttp2Request {
  std::int32_t StreamId = 0;
  std::vector<TCwHttp2Field> Fields;
  std::string Body;
  // A CONNECT with ":protocol": handed out as its HEADERS are in; the
  // client's DATA then comes through OnTunnelData, not Body.
  bool Tunnel = false;
  // The first field of that name, or empty.
  std::string_view Field(std::string_view name) const;
};

// What a pull of an answer's body gave.
struct TCwHttp2Piece {
  std::size_t Count = 0;
  // No more bytes after these.
  bool End = false;
  // Nothing now (Count is 0): the stream waits for Resume.
  bool Later = false;
};

class TCwHttp2Body {
 public:
  TCwHttp2Body() = default;
  TCwHttp2Body(const TCwHttp2Body&) = delete;
  TCwHttp2Body& operator=(const TCwHttp2Body&) = delete;
  virtual ~TCwHttp2Body() = default;
  // Up to buffer.size() bytes into buffer. Raising resets the stream.
  virtual TCwHttp2Piece Pull(std::span<char> buffer) = 0;
};

// A body that is all there: a page, an error text.
class TCwHttp2TextBody : public TCwHttp2Body {
 public:
  explicit TCwHttp2TextBody(std::string text) : text_(std::move(text)) {}
  TCwHttp2Piece Pull(std::span<char> buffer) override;

 private:
  std::string text_;
  std::size_t sent_ = 0;
};

class TCwHttp2Session {
 public:
  explicit TCwHttp2Session(TCwHttp2Limits limits = {});
  TCwHttp2Session(const TCwHttp2Session&) = delete;
  TCwHttp2Session& operator=(const TCwHttp2Session&) = delete;
  ~TCwHttp2Session();

  const TCwHttp2Limits& Limits() const noexcept { return limits_; }
  // A stream closed (answered, reset by either side, or refused), from
  // inside Receive, Output or Cancel; the id is not used again.
  std::function<void(std::int32_t streamId)> OnStreamClosed;
  // A tunnel's bytes from the client, and its end (END_STREAM), from inside
  // Receive. The stream's window opens only as ConsumeTunnel says, so the
  // client sends no more than the window until the bytes are passed on.
  std::function<void(std::int32_t streamId, std::string_view bytes)> OnTunnelData;
  std::function<void(std::int32_t streamId)> OnTunnelEnd;

  // Takes every byte the client sent; false when the connection must end
  // (the client broke the protocol, or flooded it): a GOAWAY saying why is
  // then in Output, and nothing more is read.
  bool Receive(std::string_view bytes);
  // The requests whose HEADERS and body are complete, oldest first.
  std::vector<TCwHttp2Request> TakeRequests();

  // Answers a stream: status, fields (names in lower case, as HTTP/2
  // wants; the caller leaves out the connection-specific ones) and a body,
  // none for an answer without one. A stream the client has reset meanwhile
  // is not answered; false then.
  bool Answer(std::int32_t streamId, int status, const std::vector<TCwHttp2Field>& fields,
              std::unique_ptr<TCwHttp2Body> body);
  // A tunnel passed on count of its bytes: the client may send more.
  void ConsumeTunnel(std::int32_t streamId, std::size_t count);
  // A stream whose body said Later has more.
  void Resume(std::int32_t streamId);
  // Ends one stream at once (RST_STREAM, CANCEL).
  void Cancel(std::int32_t streamId);
  // A graceful end (idle time-out, stop): GOAWAY with the last stream taken;
  // streams already answered still finish, no new one is taken.
  void GoAway();

  // Bytes to send, oldest first; the driver writes what the socket takes
  // and says how many with Sent.
  std::string_view Output();
  void Sent(std::size_t count);
  // Whether the connection still has a use: the library wants to read or to
  // write, or Output holds bytes. False: close it.
  bool Alive() const;
  // Streams open now (answered or not, until closed).
  std::size_t OpenStreams() const noexcept { return streams_.size(); }

 private:
  struct TStream;
  struct Callbacks;
  TStream* StreamOf(std::int32_t streamId);
  void Refuse(TStream& stream, int status);

  TCwHttp2Limits limits_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<TStream>> streams_;
  std::vector<TCwHttp2Request> ready_;
  std::string output_;
  std::size_t outputSent_ = 0;
  // Request body bytes of the open streams.
  std::int64_t bodyBytes_ = 0;
  bool failed_ = false;
};

}  // namespace cw
