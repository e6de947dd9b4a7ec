#include "http/CwHttp2Connection.h"

#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "http/CwHeldBody.h"
#include "socket/CwStack.h"
#include "socket/CwWinsock.h"
#include "support/CwCoder3To4.h"
#include "support/CwException.h"
#include "support/CwFileDescriptor.h"
#include "support/CwGlobal.h"
#include "support/CwHttpGrammar.h"
#include "support/CwTaskPool.h"
#include "tcp/CwTCPConnection.h"

namespace cw {

namespace {

// A head the cycle writes is a few lines; one that runs on without its
// blank line is a fault, not an answer to hold.
constexpr std::size_t MaxHeadSize = 256 * 1024;
// One send: a TLS record's worth, which a writable socket takes without
// waiting long.
constexpr std::size_t SendPiece = 16 * 1024;
// What one resume writes before it lets the other connections have the
// worker (it is resumed again at once).
constexpr std::size_t SendPerResume = 1024 * 1024;
// Reads in one resume; more input waits for the next.
constexpr int ReadsPerResume = 16;

// Fields an HTTP/2 answer must not carry: they speak of the connection,
// which HTTP/2 frames itself.
bool IsConnectionField(std::string_view name) {
  static constexpr std::string_view Fields[] = {"connection", "keep-alive", "proxy-connection",
                                                "transfer-encoding", "upgrade"};
  return std::ranges::find(Fields, name) != std::end(Fields);
}

// The request's text, read by the cycle as a connection's bytes would be.
class TextSource final : public TCwByteSource {
 public:
  TextSource(std::string text, TCwPeerIdentity peer) : text_(std::move(text)) {
    SetPeer(std::move(peer));
  }
  std::string_view Buffered() const override { return std::string_view(text_).substr(at_); }
  void Consume(std::size_t count) override { at_ = std::min(text_.size(), at_ + count); }
  bool Receive() override { return false; }
  bool AwaitInput(std::int32_t) override { return at_ < text_.size(); }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

// The key of the upgrade a tunnel stands for: the upstream checks its
// answer against it, and the client never sees either.
std::string FreshWebSocketKey() {
  unsigned char bytes[16] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    throw ECwException("no random bytes for a WebSocket key");
  return EncodeBase64Text(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

// A stream's answer on its way from its cycle to the session.
struct TCwHttp2Connection::Stream {
  Stream(std::int32_t id, bool runsInline) : Id(id), Inline(runsInline) {}
  const std::int32_t Id;
  // The cycle runs on the driving thread: its sink must not wait.
  const bool Inline;
  // All below under Shared::Lock.
  std::string Head;
  bool HeadDone = false;
  int Status = 0;
  std::vector<TCwHttp2Field> Fields;
  // Body bytes the session has not pulled yet, from Taken on.
  std::string Data;
  std::size_t Taken = 0;
  std::shared_ptr<TCwHeldBody> Held;
  // No bytes after Data.
  bool Finished = false;
  bool CycleDone = false;
  // The answer was cut short: the stream is reset, never ended as if whole.
  bool Failed = false;
  // The session was told to answer it.
  bool Answered = false;
  // The session waits for Resume: the last pull found nothing.
  bool Deferred = false;
  // The session closed it (answered, or reset by either side).
  bool Closed = false;
  // In Shared::News.
  bool Noted = false;
  // A tunnel: the client's bytes not yet read by the cycle, whether it
  // ended its side, the bytes read since the driver last opened the
  // stream's window for more, and a descriptor that polls readable while
  // the cycle has something to read (bytes, an end, a close).
  bool Tunnel = false;
  std::string Inbox;
  bool InboxEnded = false;
  std::size_t Passed = 0;
  TCwFileDescriptor Ready;
  void SignalLocked() const {
    const std::uint64_t one = 1;
    if (Ready) [[maybe_unused]]
      const ssize_t written = ::write(Ready.Get(), &one, sizeof one);
  }
  void UnsignalLocked() const {
    std::uint64_t count = 0;
    if (Ready) [[maybe_unused]]
      const ssize_t read = ::read(Ready.Get(), &count, sizeof count);
  }

  std::size_t Held_Bytes() const { return Data.size() - Taken; }
};

struct TCwHttp2Connection::Shared {
  explicit Shared(std::size_t streamBuffer) : StreamBuffer(streamBuffer) {}
  const std::size_t StreamBuffer;
  // Set once in Held, before any cycle starts.
  std::function<void()> Wake;
  std::mutex Lock;
  // Room in a stream's buffer, a stream closed, a cycle ended.
  std::condition_variable Changed;
  std::map<std::int32_t, std::shared_ptr<Stream>> Streams;
  // Streams with something for the driver, in order.
  std::vector<std::shared_ptr<Stream>> News;
  std::size_t Running = 0;
  // Of those, tunnels: they last as long as their sockets, so they do not
  // count against CyclesAtOnce but against TunnelsAtOnce.
  std::size_t Tunnels = 0;
  bool Ending = false;
  bool StopAsked = false;

  // Under Lock; true when the driver must be woken.
  bool NoteLocked(const std::shared_ptr<Stream>& stream) {
    if (stream->Noted) return false;
    stream->Noted = true;
    News.push_back(stream);
    return News.size() == 1;
  }
  void WakeDriver() const {
    if (Wake) Wake();
  }
};

// Where a stream's cycle writes: the head is taken apart into the status
// and fields, the rest is body.
class TCwHttp2Connection::StreamSink final : public TCwByteSink {
 public:
  StreamSink(std::shared_ptr<Shared> shared, std::shared_ptr<Stream> stream)
      : shared_(std::move(shared)), stream_(std::move(stream)) {}

  std::size_t Write(std::string_view bytes) override {
    if (bytes.empty()) return 0;
    bool wake = false;
    {
      std::unique_lock guard(shared_->Lock);
      Stream& stream = *stream_;
      // Only the driver takes bytes out: an inline cycle, which runs on it,
      // would wait for itself.
      if (!stream.Inline) {
        shared_->Changed.wait(guard, [&] {
          return stream.Closed || shared_->Ending || stream.Held_Bytes() < shared_->StreamBuffer;
        });
      } else if (stream.Held_Bytes() + bytes.size() > shared_->StreamBuffer) {
        stream.Failed = true;
      }
      if (stream.Closed || shared_->Ending || stream.Failed) throw ECwConnClosedGracefully();
      if (!stream.HeadDone) {
        const std::size_t before = stream.Head.size();
        stream.Head.append(bytes);
        const std::size_t end = stream.Head.find("\r\n\r\n", before < 3 ? 0 : before - 3);
        if (end == std::string::npos) {
          if (stream.Head.size() > MaxHeadSize) throw ECwConnClosedGracefully();
          return bytes.size();
        }
        stream.Data.assign(stream.Head, end + 4);
        stream.Head.resize(end + 2);
        ParseHeadLocked(stream);
        wake = shared_->NoteLocked(stream_);
      } else {
        stream.Data.append(bytes);
        if (stream.Deferred) wake = shared_->NoteLocked(stream_);
      }
    }
    // An inline cycle runs in the driver's resume, which takes the news
    // after it.
    if (wake && !stream_->Inline) shared_->WakeDriver();
    return bytes.size();
  }

  std::int64_t SendFile(TCwFileStream& file, std::int64_t offset, std::int64_t count) override {
    if (count <= 0) return 0;
    std::string block(static_cast<std::size_t>(std::min<std::int64_t>(count, 64 * 1024)), '\0');
    file.SetPosition(offset);
    const std::int64_t read = file.Read(block.data(), std::ssize(block));
    if (read <= 0) return 0;
    WriteAll(std::string_view(block.data(), static_cast<std::size_t>(read)));
    return read;
  }

  void Flush() override {}

  void CutShort() override {
    bool wake = false;
    {
      std::scoped_lock guard(shared_->Lock);
      stream_->Failed = true;
      if (!stream_->Closed) wake = shared_->NoteLocked(stream_);
    }
    if (wake && !stream_->Inline) shared_->WakeDriver();
  }

  bool HoldBody(std::shared_ptr<TCwHeldBody> body) override {
    if (!body) return false;
    TCwHeldBody& held = *body;
    {
      std::scoped_lock guard(shared_->Lock);
      if (!stream_->HeadDone) return false;
      // Taken also when the stream has ended meanwhile: the body then ends
      // here, and the caller must not serve it on the connection itself.
      if (stream_->Closed || shared_->Ending) return true;
      stream_->Held = body;
    }
    const std::weak_ptr<Shared> shared = shared_;
    const std::weak_ptr<Stream> stream = stream_;
    held.Held([shared, stream] {
      const std::shared_ptr<Shared> live = shared.lock();
      const std::shared_ptr<Stream> woken = stream.lock();
      if (!live || !woken) return;
      bool wake = false;
      {
        std::scoped_lock guard(live->Lock);
        if (!woken->Closed) wake = live->NoteLocked(woken);
      }
      if (wake) live->WakeDriver();
    });
    return true;
  }

 private:
  // "HTTP/1.1 200 OK" and "Name: value" lines, as the response wrote them.
  static void ParseHeadLocked(Stream& stream) {
    std::string_view head = stream.Head;
    const std::size_t lineEnd = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, lineEnd);
    const std::size_t blank = statusLine.find(' ');
    int status = 0;
    for (std::size_t i = blank + 1; blank != std::string_view::npos && i < statusLine.size() &&
                                    statusLine[i] >= '0' && statusLine[i] <= '9';
         ++i)
      status = status * 10 + (statusLine[i] - '0');
    stream.Status = status;
    head.remove_prefix(std::min(head.size(), lineEnd + 2));
    while (!head.empty()) {
      const std::size_t end = head.find("\r\n");
      const std::string_view line = head.substr(0, end);
      head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) continue;
      std::string name = AsciiLower(line.substr(0, colon));
      if (IsConnectionField(name)) continue;
      stream.Fields.emplace_back(std::move(name), std::string(TrimText(line.substr(colon + 1))));
    }
    stream.Head.clear();
    stream.Head.shrink_to_fit();
    stream.HeadDone = true;
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Stream> stream_;
};

// A tunnel's side toward the client: the request's text, then the bytes
// the client sends on its stream, as the driver hands them over. Each
// Receive takes all that came; the stream's window opens by as much
// (through the driver), so the client is a window ahead at most.
class TCwHttp2Connection::TunnelSource final : public TCwByteSource {
 public:
  TunnelSource(std::shared_ptr<Shared> shared, std::shared_ptr<Stream> stream, std::string text,
               TCwPeerIdentity peer)
      : shared_(std::move(shared)), stream_(std::move(stream)), text_(std::move(text)) {
    SetPeer(std::move(peer));
  }
  std::string_view Buffered() const override { return std::string_view(text_).substr(at_); }
  void Consume(std::size_t count) override {
    at_ = std::min(text_.size(), at_ + count);
    if (at_ == text_.size()) {
      text_.clear();
      at_ = 0;
    }
  }
  bool Receive() override { return Take(std::nullopt); }
  bool AwaitInput(std::int32_t timeoutMs) override {
    if (at_ < text_.size()) return true;
    if (timeoutMs == InfiniteTimeout) return Take(std::nullopt);
    return Take(std::chrono::milliseconds(std::max(timeoutMs, 0)));
  }
  int TunnelDescriptor() const override { return stream_->Ready.Get(); }

 private:
  bool Take(std::optional<std::chrono::milliseconds> timeout) {
    bool wake = false;
    {
      std::unique_lock guard(shared_->Lock);
      Stream& stream = *stream_;
      const auto news = [&] {
        return !stream.Inbox.empty() || stream.InboxEnded || stream.Closed || shared_->Ending;
      };
      if (timeout) {
        if (!shared_->Changed.wait_for(guard, *timeout, news)) return false;
      } else {
        shared_->Changed.wait(guard, news);
      }
      if (stream.Inbox.empty() || stream.Closed || shared_->Ending) return false;
      text_.erase(0, at_);
      at_ = 0;
      text_.append(stream.Inbox);
      stream.Passed += stream.Inbox.size();
      stream.Inbox.clear();
      if (!stream.InboxEnded) stream.UnsignalLocked();
      wake = shared_->NoteLocked(stream_);
    }
    if (wake) shared_->WakeDriver();
    return true;
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Stream> stream_;
  std::string text_;
  std::size_t at_ = 0;
};

// The body the session pulls from a stream's buffer (or its held body).
class TCwHttp2Connection::StreamBody final : public TCwHttp2Body {
 public:
  StreamBody(std::shared_ptr<Shared> shared, std::shared_ptr<Stream> stream)
      : shared_(std::move(shared)), stream_(std::move(stream)) {}

  TCwHttp2Piece Pull(std::span<char> buffer) override {
    std::scoped_lock guard(shared_->Lock);
    Stream& stream = *stream_;
    // Reset on the driver's next look at its news, not ended.
    if (stream.Failed) {
      stream.Deferred = true;
      return {.Later = true};
    }
    if (stream.Held_Bytes() == 0 && stream.Held) {
      std::optional<std::string> news = stream.Held->Next();
      if (news) {
        stream.Data.append(*news);
      } else {
        stream.Held.reset();
        stream.Finished = true;
      }
    }
    const std::size_t count = std::min(buffer.size(), stream.Held_Bytes());
    std::memcpy(buffer.data(), stream.Data.data() + stream.Taken, count);
    stream.Taken += count;
    if (stream.Taken == stream.Data.size()) {
      stream.Data.clear();
      stream.Taken = 0;
    } else if (stream.Taken >= SendPiece && stream.Taken * 2 >= stream.Data.size()) {
      // A cycle that writes as fast as the client reads never lets the
      // buffer run dry: without this the bytes already sent would stay in
      // front of it for as long as the answer lasts.
      stream.Data.erase(0, stream.Taken);
      stream.Taken = 0;
    }
    if (count > 0) shared_->Changed.notify_all();
    if (count == 0 && !stream.Finished) {
      stream.Deferred = true;
      return {.Later = true};
    }
    stream.Deferred = false;
    return {.Count = count, .End = stream.Finished && stream.Held_Bytes() == 0};
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Stream> stream_;
};

TCwHttp2Connection::TCwHttp2Connection(TCwHttp2Settings settings, TCwPeerIdentity peer,
                                       TCwHttp2Cycle cycle, std::shared_ptr<TCwTaskPool> pool)
    : settings_(settings),
      peer_(std::move(peer)),
      cycle_(std::move(cycle)),
      pool_(std::move(pool)),
      shared_(std::make_shared<Shared>(settings.StreamBuffer)),
      session_(settings.Limits) {
  session_.OnStreamClosed = [this](std::int32_t streamId) {
    early_.erase(streamId);
    std::erase_if(waiting_,
                  [&](const TCwHttp2Request& request) { return request.StreamId == streamId; });
    std::shared_ptr<Stream> closed;
    {
      std::scoped_lock guard(shared_->Lock);
      const auto found = shared_->Streams.find(streamId);
      if (found == shared_->Streams.end()) return;
      closed = std::move(found->second);
      shared_->Streams.erase(found);
      closed->Closed = true;
      closed->SignalLocked();
      // The held body's slot is given back now.
      closed->Held.reset();
    }
    shared_->Changed.notify_all();
  };
  session_.OnTunnelData = [this](std::int32_t streamId, std::string_view bytes) {
    {
      std::scoped_lock guard(shared_->Lock);
      const auto found = shared_->Streams.find(streamId);
      if (found != shared_->Streams.end()) {
        found->second->Inbox.append(bytes);
        found->second->SignalLocked();
        shared_->Changed.notify_all();
        return;
      }
    }
    // Not started yet: held here, as much as the stream's window lets in.
    early_[streamId].Bytes.append(bytes);
  };
  session_.OnTunnelEnd = [this](std::int32_t streamId) {
    {
      std::scoped_lock guard(shared_->Lock);
      const auto found = shared_->Streams.find(streamId);
      if (found != shared_->Streams.end()) {
        found->second->InboxEnded = true;
        found->second->SignalLocked();
        shared_->Changed.notify_all();
        return;
      }
    }
    early_[streamId].Ended = true;
  };
}

TCwHttp2Connection::~TCwHttp2Connection() {
  std::unique_lock guard(shared_->Lock);
  shared_->Ending = true;
  for (const auto& [id, stream] : shared_->Streams) stream->SignalLocked();
  shared_->Changed.notify_all();
  // Every sink raises from here on, so each cycle returns soon; none may
  // outlive the connection record it was given.
  shared_->Changed.wait(guard, [&] { return shared_->Running == 0; });
  for (auto& [id, stream] : shared_->Streams) stream->Held.reset();
  shared_->News.clear();
  guard.unlock();
  if (OnEnded) {
    try {
      OnEnded(this);
    } catch (...) {
      // The connection has ended either way.
    }
  }
}

void TCwHttp2Connection::Held(std::function<void()> wake) {
  shared_->Wake = std::move(wake);
  // The client's first bytes may sit decrypted in TLS already, where the
  // socket's readiness does not show them.
  shared_->Wake();
}

std::chrono::milliseconds TCwHttp2Connection::Interval() const {
  // Looked at a few times per time-out, so that an idle or stalled
  // connection ends soon after its time.
  return std::max(std::chrono::milliseconds(10),
                  std::min(settings_.IdleTimeout, settings_.StallTimeout) / 4);
}

void TCwHttp2Connection::Stop() {
  {
    std::scoped_lock guard(shared_->Lock);
    shared_->StopAsked = true;
  }
  shared_->WakeDriver();
}

std::optional<std::string> TCwHttp2Connection::RequestText(const TCwHttp2Request& request) {
  const bool tunnel = request.Tunnel;
  if (tunnel && request.Field(":protocol") != "websocket") return std::nullopt;
  const std::string_view method = tunnel ? "GET" : request.Field(":method");
  const std::string_view path = request.Field(":path");
  if (method.empty() || path.empty()) return std::nullopt;
  std::string text;
  text.reserve(256);
  text.append(method).append(" ").append(path).append(" HTTP/2\r\n");
  const std::string_view authority = request.Field(":authority");
  if (!authority.empty()) text.append("Host: ").append(authority).append("\r\n");
  std::string cookies;
  for (const auto& [name, value] : request.Fields) {
    if (name.empty() || name.front() == ':' || name == "content-length") continue;
    if (name == "host" && !authority.empty()) continue;
    if (tunnel && name == "sec-websocket-key") continue;
    // A client may split its cookies into many fields; they join into the
    // one line HTTP/1.1 has.
    if (name == "cookie") {
      if (!cookies.empty()) cookies.append("; ");
      cookies.append(value);
      continue;
    }
    text.append(name).append(": ").append(value).append("\r\n");
  }
  if (!cookies.empty()) text.append("cookie: ").append(cookies).append("\r\n");
  if (tunnel) {
    text.append("Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: ")
        .append(FreshWebSocketKey())
        .append("\r\n\r\n");
    return text;
  }
  if (!request.Body.empty() || method == "POST")
    text.append("Content-Length: ").append(std::to_string(request.Body.size())).append("\r\n");
  text.append("\r\n");
  text.append(request.Body);
  return text;
}

bool TCwHttp2Connection::Resume(TCwTCPConnection& connection, bool readable) {
  const Clock::time_point now = Clock::now();
  if (!timeoutsSet_) {
    timeoutsSet_ = true;
    // A client that stops in the middle of a TLS record, or stops reading
    // while a piece is being sent, must not hold the worker: the call
    // fails after this long and the connection ends.
    const auto ms = static_cast<std::uint32_t>(settings_.StallTimeout.count());
    try {
      connection.SocketBinding().SetOption(winsock::SolSocket, winsock::SoRcvTimeO, &ms, sizeof ms);
      connection.SocketBinding().SetOption(winsock::SolSocket, winsock::SoSndTimeO, &ms, sizeof ms);
    } catch (const ECwException&) {
      // Without them a stalled client holds a worker longer; still bounded
      // by the system's own time-outs.
    }
  }
  bool broken = false;
  const auto pending = [&] {
    const std::shared_ptr<TCwConnectionIntercept> intercept =
        connection.InterceptEnabled() ? connection.Intercept() : nullptr;
    return intercept && intercept->HasPendingInput();
  };
  if (readable || pending() || connection.InputCount() > 0) {
    for (int i = 0; i < ReadsPerResume && !broken; ++i) {
      if (connection.InputCount() == 0) {
        const std::int32_t got = connection.ReceiveReady();
        if (got <= 0) {
          if (!connection.IsConnected()) return false;
          break;
        }
      }
      const std::string_view input = connection.InputBuffer().View();
      broken = !session_.Receive(input);
      connection.DiscardFromBuffer(static_cast<std::int64_t>(input.size()));
      lastActivity_ = now;
      if (!pending()) break;
    }
    // Records left in TLS past this resume's reads are input the socket's
    // readiness no longer shows: without a wake they would wait for the
    // next heartbeat, seconds away.
    if (!broken && pending()) shared_->WakeDriver();
  }
  bool stopAsked = false;
  {
    std::scoped_lock guard(shared_->Lock);
    stopAsked = shared_->StopAsked;
  }
  for (TCwHttp2Request& request : session_.TakeRequests()) {
    if (!broken && !stopAsked && request.Tunnel && RefuseTunnel(request)) continue;
    if (!broken && !stopAsked && request.Tunnel) {
      StartCycle(request);
      continue;
    }
    if (broken || stopAsked || request.Tunnel || !RunInline(request))
      waiting_.push_back(std::move(request));
  }
  if (!broken && !stopAsked) StartCycles();
  TakeNews();
  bool running = false;
  // Some answer has bytes the client's windows do not let go.
  bool blocked = false;
  {
    std::scoped_lock guard(shared_->Lock);
    running = shared_->Running > 0 || !shared_->Streams.empty();
    for (const auto& [id, stream] : shared_->Streams)
      blocked = blocked || (stream->Answered && !stream->Deferred && stream->Held_Bytes() > 0);
  }
  bool ending = broken;
  if (stopAsked && !goingAway_) {
    goingAway_ = true;
    session_.GoAway();
    ending = true;
  }
  if (!goingAway_ && !broken && session_.OpenStreams() == 0 && waiting_.empty() && !running &&
      now - lastActivity_ >= settings_.IdleTimeout) {
    goingAway_ = true;
    session_.GoAway();
    ending = true;
  }
  const bool wrote = WriteOutput(connection);
  const bool waitsToSend = !session_.Output().empty();
  if (wrote || !(waitsToSend || blocked)) lastWrite_ = now;
  // A window that never opens holds a cycle and its buffer: the client
  // gets the stall's time, as one that stops reading the socket does.
  if (blocked && !waitsToSend && now - lastWrite_ >= settings_.StallTimeout) return false;
  if (ending || stopAsked) return false;
  if (!session_.Alive()) return false;
  if (waitsToSend) {
    if (now - lastWrite_ >= settings_.StallTimeout) return false;
    // Resumed when the socket takes bytes again.
    shared_->WakeDriver();
  }
  return true;
}

void TCwHttp2Connection::StartCycles() {
  while (!waiting_.empty()) {
    {
      std::scoped_lock guard(shared_->Lock);
      if (shared_->Running - shared_->Tunnels >= settings_.CyclesAtOnce) return;
    }
    TCwHttp2Request request = std::move(waiting_.front());
    waiting_.pop_front();
    StartCycle(request);
  }
}

void TCwHttp2Connection::StartCycle(const TCwHttp2Request& request) {
  std::optional<std::string> text = RequestText(request);
  if (!text) {
    session_.Cancel(request.StreamId);
    return;
  }
  auto stream = std::make_shared<Stream>(request.StreamId, false);
  if (request.Tunnel) {
    stream->Tunnel = true;
    stream->Ready = TCwFileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stream->Ready) {
      session_.Cancel(request.StreamId);
      return;
    }
    const auto early = early_.find(request.StreamId);
    if (early != early_.end()) {
      stream->Inbox = std::move(early->second.Bytes);
      stream->InboxEnded = early->second.Ended;
      early_.erase(early);
      if (!stream->Inbox.empty() || stream->InboxEnded) stream->SignalLocked();
    }
  }
  {
    std::scoped_lock guard(shared_->Lock);
    shared_->Streams[stream->Id] = stream;
    ++shared_->Running;
    if (stream->Tunnel) ++shared_->Tunnels;
  }
  const bool submitted = pool_->Submit(
      [shared = shared_, stream, cycle = cycle_, peer = peer_, text = std::move(*text)]() mutable {
        // Before the count drops: the wake belongs to a connection that may
        // end as soon as it does.
        if (RunCycle(shared, stream, cycle, std::move(peer), std::move(text))) shared->WakeDriver();
        {
          std::scoped_lock guard(shared->Lock);
          --shared->Running;
          if (stream->Tunnel) --shared->Tunnels;
        }
        shared->Changed.notify_all();
      });
  if (!submitted) {
    {
      std::scoped_lock guard(shared_->Lock);
      --shared_->Running;
      if (stream->Tunnel) --shared_->Tunnels;
      shared_->Streams.erase(stream->Id);
    }
    shared_->Changed.notify_all();
    session_.Cancel(stream->Id);
  }
}

bool TCwHttp2Connection::RunCycle(const std::shared_ptr<Shared>& shared,
                                  const std::shared_ptr<Stream>& stream, const TCwHttp2Cycle& cycle,
                                  TCwPeerIdentity peer, std::string text) {
  bool run = false;
  {
    std::scoped_lock guard(shared->Lock);
    run = !stream->Closed && !shared->Ending;
  }
  if (run) {
    std::unique_ptr<TCwByteSource> source;
    if (stream->Tunnel)
      source = std::make_unique<TunnelSource>(shared, stream, std::move(text), std::move(peer));
    else
      source = std::make_unique<TextSource>(std::move(text), std::move(peer));
    StreamSink sink(shared, stream);
    try {
      cycle(*source, sink);
    } catch (...) {
      // The cycle's own failures are answered inside it; what comes out is
      // a stream that ended under it, or an answer that failed part-way
      // (a file that shrank under it): never ended as if whole.
      sink.CutShort();
    }
  }
  std::scoped_lock guard(shared->Lock);
  stream->CycleDone = true;
  if (!stream->Held) stream->Finished = true;
  return !stream->Closed && shared->NoteLocked(stream);
}

bool TCwHttp2Connection::RefuseTunnel(const TCwHttp2Request& request) {
  int status = 0;
  // The only protocol we relay; for others the client learns that the
  // server does not do them, not that the path is wrong.
  if (request.Field(":protocol") != "websocket") {
    status = 501;
  } else {
    bool taken = false;
    try {
      taken = TakesTunnel && TakesTunnel(request.Field(":path"));
    } catch (...) {
      taken = false;
    }
    if (!taken) status = 404;
  }
  if (status == 0) {
    std::scoped_lock guard(shared_->Lock);
    // Past the bound, the browser is told to try again later rather than
    // kept waiting with its socket half open.
    if (shared_->Tunnels >= settings_.TunnelsAtOnce) status = 503;
  }
  if (status == 0) return false;
  early_.erase(request.StreamId);
  if (!session_.Answer(request.StreamId, status, {}, nullptr)) session_.Cancel(request.StreamId);
  return true;
}

bool TCwHttp2Connection::RunInline(const TCwHttp2Request& request) {
  if (!IsQuick || !request.Body.empty()) return false;
  const std::size_t maxBody = std::min(settings_.InlineAnswer, settings_.StreamBuffer / 2);
  const TCwQuickQuestion question{request.Field(":method"), request.Field(":path"),
                                  static_cast<std::int64_t>(maxBody)};
  try {
    if (!IsQuick(question)) return false;
  } catch (...) {
    return false;
  }
  std::optional<std::string> text = RequestText(request);
  if (!text) return false;
  auto stream = std::make_shared<Stream>(request.StreamId, true);
  {
    std::scoped_lock guard(shared_->Lock);
    shared_->Streams[stream->Id] = stream;
  }
  // What it left is taken by this resume's TakeNews: no wake.
  RunCycle(shared_, stream, cycle_, peer_, std::move(*text));
  return true;
}

void TCwHttp2Connection::TakeNews() {
  std::vector<std::shared_ptr<Stream>> news;
  {
    std::scoped_lock guard(shared_->Lock);
    news.swap(shared_->News);
    for (const std::shared_ptr<Stream>& stream : news) stream->Noted = false;
  }
  // The session calls back into the streams (pulls, closes), which take
  // the lock: it is not held while the session works.
  for (const std::shared_ptr<Stream>& stream : news) {
    enum class Step { None, Answer, Resume, Reset } step = Step::None;
    int status = 0;
    std::vector<TCwHttp2Field> fields;
    bool withBody = true;
    std::size_t passed = 0;
    {
      std::scoped_lock guard(shared_->Lock);
      if (stream->Closed) continue;
      passed = std::exchange(stream->Passed, 0);
      if (stream->Failed) {
        step = Step::Reset;
      } else if (stream->HeadDone && !stream->Answered) {
        step = Step::Answer;
        stream->Answered = true;
        status = stream->Status;
        fields = std::move(stream->Fields);
        // The upgrade's answer: a tunnel says 200, and the accept key was
        // for the key the client never saw.
        if (stream->Tunnel && status == 101) {
          status = 200;
          std::erase_if(fields, [](const TCwHttp2Field& field) {
            return field.first == "sec-websocket-accept";
          });
        } else if (stream->Tunnel && status >= 200 && status < 300) {
          // Any 2xx opens the tunnel for the client, which would then take
          // the page that came instead for the socket's bytes: the upstream
          // did not switch, so the gateway failed.
          status = 502;
        }
        withBody = !(stream->Finished && stream->Held_Bytes() == 0);
      } else if (stream->Answered && stream->Deferred) {
        step = Step::Resume;
        stream->Deferred = false;
      } else if (!stream->HeadDone && stream->CycleDone) {
        // The cycle wrote no answer (a command nobody answers, or a
        // failure before the head): the stream is reset.
        step = Step::Reset;
      }
    }
    if (passed > 0) session_.ConsumeTunnel(stream->Id, passed);
    switch (step) {
      case Step::None:
        break;
      case Step::Answer:
        if (status < 100 || status > 999 ||
            !session_.Answer(stream->Id, status, fields,
                             withBody ? std::make_unique<StreamBody>(shared_, stream) : nullptr))
          session_.Cancel(stream->Id);
        break;
      case Step::Resume:
        session_.Resume(stream->Id);
        break;
      case Step::Reset:
        session_.Cancel(stream->Id);
        break;
    }
  }
  // A cycle that ended makes room for a waiting request.
  StartCycles();
}

bool TCwHttp2Connection::WriteOutput(TCwTCPConnection& connection) {
  bool wrote = false;
  std::size_t written = 0;
  for (;;) {
    const std::string_view output = session_.Output();
    if (output.empty()) return wrote;
    if (written >= SendPerResume) {
      // The rest after the other connections had their turn.
      shared_->WakeDriver();
      return wrote;
    }
    if (!connection.SocketBinding().WaitWritable(0)) return wrote;
    const std::size_t piece = std::min(output.size(), SendPiece);
    connection.WriteText(output.substr(0, piece));
    session_.Sent(piece);
    written += piece;
    wrote = true;
  }
}

}  // namespace cw
