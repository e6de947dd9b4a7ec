#include "http/CwLiveReload.h"

#include "http/CwAllowedOrigins.h"
#include "support/CwException.h"
#include "support/CwHttpGrammar.h"
#include "tcp/CwPeerThread.h"
#include "tcp/CwTCPConnection.h"

namespace cw {

namespace {

// Events kept for a stream that is still writing an earlier one; one that
// falls further behind is told that everything changed.
constexpr std::size_t MaxRecentEvents = 16;

// What a browser reconnects after when a stream breaks, in milliseconds:
// soon enough that a restarted server finds its pages again at once.
constexpr std::string_view StreamPreamble = "retry: 1000\n\n";
// A comment line: the client ignores it, but writing it finds out whether
// the client is still there.
constexpr std::string_view HeartbeatLine = ":\n\n";

bool SameTextAt(std::string_view text, std::size_t at, std::string_view lowerWord) {
  return at <= text.size() && StartsWithAsciiNoCase(text.substr(at), lowerWord);
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

// Where the last closing tag of that element begins ("</body>", also with
// blanks before its ">"), or npos.
std::size_t LastClosingTag(std::string_view page, std::string_view lowerName) {
  for (std::size_t at = page.rfind("</"); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : page.rfind("</", at - 1)) {
    if (!SameTextAt(page, at + 2, lowerName)) continue;
    std::size_t end = at + 2 + lowerName.size();
    while (end < page.size() && IsBlank(page[end])) ++end;
    if (end < page.size() && page[end] == '>') return at;
  }
  return std::string_view::npos;
}

bool IsPlainPathByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

// File names are bytes, not text: percent-encoded, any name is plain ASCII
// that needs no escape inside a JSON string and cannot end an event.
std::string EncodePath(std::string_view path) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsPlainPathByte(byte)) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += Hex[byte >> 4];
      encoded += Hex[byte & 0x0F];
    }
  }
  return encoded;
}

}  // namespace

bool TCwLiveReload::IsReservedPath(std::string_view requestPath) {
  return requestPath == StreamPath || requestPath == ScriptPath;
}

// A stream's place among the open ones and what it saw last, without a
// thread: woken by a change, it takes the news. Its slot is given back when
// it goes.
class TCwLiveReload::HeldBody final : public TCwHeldBody {
 public:
  HeldBody(TCwLiveReload& owner, std::uint64_t seen) : owner_(owner), seen_(seen) {}
  ~HeldBody() override {
    {
      std::scoped_lock guard(owner_.lock_);
      std::erase_if(owner_.wakes_, [this](const auto& wake) { return wake.first == this; });
    }
    owner_.CloseStream();
  }

  void Held(std::function<void()> wake) override {
    {
      std::scoped_lock guard(owner_.lock_);
      owner_.wakes_.emplace_back(this, std::move(wake));
    }
    // A change published between the preamble and now wakes nothing.
    if (owner_.PublishedSince(seen_)) owner_.WakeAll();
  }

  std::optional<std::string> Next() override { return owner_.NewsSince(seen_); }

 private:
  TCwLiveReload& owner_;
  std::uint64_t seen_;
};

// A stream the engine holds between events on its own connection.
class TCwLiveReload::HeldStream final : public TCwHeldStream {
 public:
  HeldStream(TCwLiveReload& owner, std::shared_ptr<HeldBody> body)
      : owner_(owner), body_(std::move(body)) {}

  void Held(std::function<void()> wake) override { body_->Held(std::move(wake)); }

  bool Resume(TCwTCPConnection& connection, bool readable) override {
    if (readable) {
      // The client sends nothing on a stream: bytes are dropped, a close
      // ends it.
      if (connection.ReceiveReady() <= 0 && !connection.IsConnected()) return false;
      connection.DiscardFromBuffer(connection.InputCount());
    }
    const std::optional<std::string> news = body_->Next();
    if (!news) return false;
    // Small enough for the socket's buffer: a write that waits is one whose
    // client stopped reading, and the socket's close ends it.
    connection.WriteText(news->empty() ? HeartbeatLine : *news);
    return true;
  }

  std::chrono::milliseconds Interval() const override { return owner_.heartbeat_; }

 private:
  TCwLiveReload& owner_;
  std::shared_ptr<HeldBody> body_;
};

bool TCwLiveReload::HandleRequest(TCwPeerThread& AThread, TCwHTTPRequestInfo& RequestInfo,
                                  TCwHTTPResponseInfo& ResponseInfo) {
  if (!IsReservedPath(RequestInfo.RequestPath())) return false;
  AnswerFor(RequestInfo, ResponseInfo, AThread.CanHoldStreams() ? &AThread : nullptr);
  return true;
}

bool TCwLiveReload::IsAnsweredOrigin(const TCwHTTPRequestInfo& request) const {
  const std::string origin = request.HeaderLines().HeaderValue("Origin");
  if (origin.empty() || IsOwnOrigin(origin, RequestedHost(request))) return true;
  TCwOriginRules rules;
  if (ReadCorsOrigins) rules.CorsOrigins = ReadCorsOrigins();
  rules.Machine = TCwMachineIdentity::Current();
  return AllowsAnyOrigin(rules) || IsAllowedOrigin(origin, rules);
}

void TCwLiveReload::Answer(const TCwHTTPRequestInfo& request, TCwHTTPResponseInfo& response) {
  AnswerFor(request, response, nullptr);
}

void TCwLiveReload::AnswerFor(const TCwHTTPRequestInfo& request, TCwHTTPResponseInfo& response,
                              TCwPeerThread* holder) {
  if (!IsAnsweredOrigin(request)) {
    const std::string line = RefuseOrigin(request.HeaderLines().HeaderValue("Origin"),
                                          request.ClientAddress(), request.ClientPort(), response);
    if (OnRefusal) OnRefusal(line);
    return;
  }
  if (request.RequestPath() == StreamPath) {
    ServeStream(request, response, holder);
    return;
  }
  response.SetStatus(200);
  response.SetMediaType("text/javascript; charset=utf-8");
  response.ForbidStoring();
  if (request.RequestMethod() == "HEAD")
    response.SetBodyLength(static_cast<std::int64_t>(ClientScript().size()));
  else
    response.SetBodyText(std::string(ClientScript()));
}

std::optional<std::uint64_t> TCwLiveReload::OpenStream() {
  std::size_t streams = 0;
  std::uint64_t newest = 0;
  {
    std::scoped_lock guard(lock_);
    if (stopped_ || streams_ >= maxStreams_) return std::nullopt;
    streams = ++streams_;
    newest = newest_;
  }
  ReportCount(streams);
  return newest;
}

void TCwLiveReload::CloseStream() {
  std::size_t streams = 0;
  {
    std::scoped_lock guard(lock_);
    streams = --streams_;
  }
  ReportCount(streams);
}

void TCwLiveReload::ReportCount(std::size_t streams) const {
  if (!OnStreamCountChanged) return;
  try {
    OnStreamCountChanged(streams);
  } catch (...) {
    // Showing the number is not worth a stream.
  }
}

void TCwLiveReload::ServeStream(const TCwHTTPRequestInfo& request, TCwHTTPResponseInfo& response,
                                TCwPeerThread* holder) {
  const bool head = request.RequestMethod() == "HEAD";
  std::optional<std::uint64_t> seen;
  if (!head) seen = OpenStream();
  if (!head && !seen) {
    // Full, or stopping: the browser's script gives up on this page, which
    // then simply does not reload.
    response.SetStatus(503);
    response.ForbidStoring();
    response.SetBodyText(response.DefaultPage());
    return;
  }
  struct Slot {
    TCwLiveReload* Owner;
    ~Slot() {
      if (Owner != nullptr) Owner->CloseStream();
    }
  } slot{head ? nullptr : this};

  response.SetStatus(200);
  response.SetMediaType("text/event-stream");
  response.ForbidStoring();
  // No length: the stream ends with the connection.
  response.SetBodyLength(std::nullopt);
  if (head) return;
  response.HeaderLines().PutHeader("Connection", "close");
  try {
    response.SendHeader();
    TCwByteSink& sink = response.BodySink();
    sink.WriteAll(StreamPreamble);
    sink.Flush();
    // The slot goes with the body from here on.
    slot.Owner = nullptr;
    auto body = std::make_shared<HeldBody>(*this, *seen);
    // An HTTP/2 stream carries the body among its connection's others.
    if (response.OutputSink().HoldBody(body)) return;
    if (holder != nullptr) {
      holder->HoldStream(std::make_shared<HeldStream>(*this, std::move(body)));
      return;
    }
    for (;;) {
      std::string text;
      {
        std::unique_lock guard(lock_);
        wake_.wait_for(guard, heartbeat_, [&] { return stopped_ || newest_ != *seen; });
        if (stopped_) return;
        text = TakeNewsLocked(*seen);
      }
      if (text.empty()) text = HeartbeatLine;
      sink.WriteAll(text);
      sink.Flush();
    }
  } catch (const ECwException&) {
    // The client went away (or the stop closed the connection): the way
    // every stream ends but by the stop itself.
  }
}

std::size_t TCwLiveReload::Publish(const TCwFolderChange& change) {
  std::string event = "data: " + EventOf(change) + "\n\n";
  std::size_t streams = 0;
  {
    std::scoped_lock guard(lock_);
    ++newest_;
    recent_.push_back(std::move(event));
    if (recent_.size() > MaxRecentEvents) recent_.pop_front();
    streams = streams_;
  }
  wake_.notify_all();
  WakeAll();
  return streams;
}

void TCwLiveReload::WakeAll() {
  std::vector<std::function<void()>> wakes;
  {
    std::scoped_lock guard(lock_);
    for (const auto& wake : wakes_) wakes.push_back(wake.second);
  }
  // Outside the lock: a wake takes the engine's lock, and a stream ending
  // on a worker takes this one.
  for (const std::function<void()>& wake : wakes) wake();
}

bool TCwLiveReload::PublishedSince(std::uint64_t seen) const {
  std::scoped_lock guard(lock_);
  return stopped_ || newest_ != seen;
}

std::optional<std::string> TCwLiveReload::NewsSince(std::uint64_t& seen) {
  std::scoped_lock guard(lock_);
  if (stopped_) return std::nullopt;
  return TakeNewsLocked(seen);
}

std::string TCwLiveReload::TakeNewsLocked(std::uint64_t& seen) const {
  std::string text;
  const std::uint64_t missed = newest_ - seen;
  if (missed > recent_.size()) {
    // Events the stream missed are gone: it is told that anything changed.
    TCwFolderChange everything;
    everything.More = true;
    text = "data: " + EventOf(everything) + "\n\n";
  } else {
    for (std::size_t i = recent_.size() - missed; i < recent_.size(); ++i) text += recent_[i];
  }
  seen = newest_;
  return text;
}

void TCwLiveReload::Stop() {
  {
    std::scoped_lock guard(lock_);
    stopped_ = true;
  }
  wake_.notify_all();
  WakeAll();
}

void TCwLiveReload::Start() {
  std::scoped_lock guard(lock_);
  stopped_ = false;
}

std::size_t TCwLiveReload::StreamCount() const {
  std::scoped_lock guard(lock_);
  return streams_;
}

std::string TCwLiveReload::EventOf(const TCwFolderChange& change) {
  std::string text = "{\"paths\":[";
  for (std::size_t i = 0; i < change.Paths.size(); ++i) {
    if (i > 0) text += ',';
    text += '"';
    text += EncodePath(change.Paths[i]);
    text += '"';
  }
  text += "],\"more\":";
  text += change.More ? "true" : "false";
  text += '}';
  return text;
}

std::string TCwLiveReload::WithScriptTag(std::string_view page) {
  std::size_t at = LastClosingTag(page, "body");
  if (at == std::string_view::npos) at = LastClosingTag(page, "html");
  if (at == std::string_view::npos) at = page.size();
  std::string result;
  result.reserve(page.size() + ScriptTag.size());
  result.append(page.substr(0, at));
  result.append(ScriptTag);
  result.append(page.substr(at));
  return result;
}

bool TCwLiveReload::IsHtmlMediaType(std::string_view mediaType) {
  std::string_view essence = mediaType.substr(0, mediaType.find(';'));
  while (!essence.empty() && IsBlank(essence.back())) essence.remove_suffix(1);
  while (!essence.empty() && IsBlank(essence.front())) essence.remove_prefix(1);
  return essence.size() == 9 && SameTextAt(essence, 0, "text/html");
}

std::string TCwLiveReload::LiveEntityTag(std::string_view fileTag) {
  std::string tag(fileTag);
  if (!tag.empty() && tag.back() == '"')
    tag.insert(tag.size() - 1, "-live");
  else
    tag += "-live";
  return tag;
}

}  // namespace cw
