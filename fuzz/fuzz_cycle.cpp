// What a client sends on one connection goes through the server's whole
// request cycle (reader, keep-alive, sessions) and the real document handler
// on a small web root, and the answers land in a recording sink. The
// answers must parse as whole responses, one per request the handler saw
// and at most one refusal after them, ending where the connection ends; no
// byte of the file beside the root may leave; a served file or range must
// be that file's bytes; and the reader must keep to its bounds. The rules
// below are judged on the bytes that went out, not by the code under test.
//
// A request that names a host under evil.test (never an allowed one) gets
// 403 and no file; an answer with credentials never names an origin under
// evil.test, and one for any origin ("*") carries no credentials.
//
// Input: two option bytes, then the client's bytes. The first byte's bits:
// 0-1 delivery (0 whole, 1 one byte per receive, 2 and 3 two pieces split
// at the offset the second byte gives), 2 keep-alive off, 3 authentication
// required, 4 sessions in the server, 5 the handler's session accounting,
// 6 a sink that takes five bytes per call, 7 cross-origin requests with
// hosts under allowed.test and the origin https://app.allowed.test allowed
// (and "*" as well when the second byte is odd and gives no split).

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/RecordingByteSink.h"
#include "common/TempFolder.h"
#include "handlers/DocumentHandler.h"
#include "http/CwByteSource.h"
#include "http/CwHTTPServer.h"
#include "support/CwException.h"

namespace {

using namespace cw;

// Small bounds, so that short inputs reach every refusal.
constexpr std::int32_t MaxLine = 256;
constexpr std::int32_t MaxHeaderLines = 12;
constexpr std::int32_t MaxHeaderBlock = 1024;
constexpr std::int64_t MaxBody = 512;
constexpr std::int32_t MaxParams = 8;
constexpr std::int32_t MaxRequests = 6;

// A web root with a few files of distinct sizes (a range names its file by
// its size), and a file beside it and one in a sibling folder sharing the
// root's name as a prefix, both holding marker bytes drawn afresh for each
// process, so that no seed carries them in.
struct Site {
  Site() {
    std::random_device random;
    marker = "marker-";
    for (int i = 0; i < 4; ++i) marker += std::to_string(random());
    root = folder.Path("root");
    for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
             {"root/index.html", "<html><body>root index</body></html>"},
             {"root/style.css", "body { color: red }"},
             {"root/sub/index.html", "sub index"},
             {"root/sub/page.txt", "a page of text: 0123456789"},
             {"root/a b.html", "blank in name"},
             {"root/empty.txt", ""}}) {
      folder.Write(name, content);
      files.push_back(content);
    }
    folder.MakeFolder("root/noindex");
    folder.Write("secret.txt", marker);
    folder.Write("root2/secret.txt", marker);
    for (const std::string& file : files)
      if (FileOfSize(file.size()) != &file || file.size() == marker.size()) std::abort();
  }

  const std::string* FileOfSize(std::size_t size) const {
    for (const std::string& file : files)
      if (file.size() == size) return &file;
    return nullptr;
  }

  test::TempFolder folder;
  std::string root;
  std::string marker;
  std::vector<std::string> files;
};

class Host final : public HandlerHost {
 public:
  RequestSettings ReadRequestSettings() const override { return settings; }
  void LogLine(std::string) override {}
  void ToggleSessionEntry(std::string) override {}

  RequestSettings settings;
};

// The client's bytes, whole, one per receive or in two pieces; then the
// client closes. In one-byte delivery it also judges the reader's bound: a
// reader that asks for more while it holds more than the longest line it
// may take (with its CR LF) buffers what it should have refused.
class ClientBytes final : public TCwByteSource {
 public:
  ClientBytes(std::string_view bytes, bool oneByte, std::size_t split)
      : bytes_(bytes), oneByte_(oneByte), split_(split) {}

  std::string_view Buffered() const override {
    return bytes_.substr(consumed_, delivered_ - consumed_);
  }
  void Consume(std::size_t count) override {
    if (count > delivered_ - consumed_) std::abort();
    consumed_ += count;
  }
  bool Receive() override {
    if (oneByte_ && Buffered().size() > static_cast<std::size_t>(MaxLine) + 1) std::abort();
    if (delivered_ == bytes_.size()) return false;
    if (oneByte_)
      ++delivered_;
    else if (delivered_ < split_)
      delivered_ = std::min(split_, bytes_.size());
    else
      delivered_ = bytes_.size();
    return true;
  }
  bool AwaitInput(std::int32_t) override { return !Buffered().empty() || Receive(); }

  bool AllConsumed() const { return consumed_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  bool oneByte_;
  std::size_t split_;
  std::size_t delivered_ = 0;
  std::size_t consumed_ = 0;
};

// What the cycle handed the handler, in order.
struct Handled {
  std::string method;
  std::string path;
  // HTTP/1.1 and nothing like a close asked for: such a client reads on
  // after the answer unless it says the connection ends.
  bool clientKeeps;
  bool foreignHost;
};

std::string LowerText(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A host (with a port or not) under evil.test, whatever its case or
// trailing dot.
bool IsForeignName(std::string_view host) {
  std::string name = LowerText(std::string(host.substr(0, host.find(':'))));
  if (name.ends_with('.')) name.pop_back();
  return name.ends_with("evil.test");
}

// Any Host line (or, without one, the absolute target) naming a foreign
// host.
bool NamesForeignHost(const TCwHTTPRequestInfo& request) {
  TCwStringList values;
  request.HeaderLines().CollectValues("Host", &values);
  std::vector<std::string> hosts(values.begin(), values.end());
  if (hosts.empty() || (hosts.size() == 1 && hosts.front().empty()))
    hosts = {request.RequestHost()};
  return std::any_of(hosts.begin(), hosts.end(),
                     [](const std::string& host) { return IsForeignName(host); });
}

struct Rig {
  Rig() {
    server.SetMaxRequestLineLength(MaxLine);
    server.SetMaxHeaderLineLength(MaxLine);
    server.SetMaxHeaderLines(MaxHeaderLines);
    server.SetMaxHeaderBlockSize(MaxHeaderBlock);
    server.SetMaxBodySize(MaxBody);
    server.SetMaxParamCount(MaxParams);
    server.SetMaxKeepAliveRequests(MaxRequests);
    server.SetAutoStartSession(true);
    server.SetSessionTimeOut(600000);
    // The server starts its session list only when it goes live; this one
    // never listens.
    TCwHTTPSessionList& sessions = server.SessionStore();
    sessions.SetTimeoutMillis(600000);
    sessions.SetSessionStartHandler(
        [this](TCwHTTPSession& session) { handler.Sessions().HTTPServerSessionStart(session); });
    sessions.SetSessionEndHandler(
        [this](TCwHTTPSession& session) { handler.Sessions().HTTPServerSessionEnd(session); });
    host.settings.WebRoot = site.root;
    host.settings.AuthUserName = "user";
    host.settings.AuthPassword = "pass";
    // The console's stages, behind one that records what reached them.
    std::vector<TCwRequestHandler*> stages{&recorder};
    for (TCwRequestHandler* stage : handler.RequestHandlers()) stages.push_back(stage);
    server.SetRequestHandlers(std::move(stages));
    server.OnCommandGet = [this](TCwPeerThread& thread, TCwHTTPRequestInfo& request,
                                 TCwHTTPResponseInfo& response) {
      handler.HTTPServerCommandGet(thread, request, response);
    };
  }

  // Records every request the cycle hands the stages, and passes it on.
  struct Recorder final : TCwRequestHandler {
    explicit Recorder(std::vector<Handled>& handled) : handled(handled) {}
    bool HandleRequest(TCwPeerThread&, TCwHTTPRequestInfo& request, TCwHTTPResponseInfo&) override {
      CheckBounds(request);
      std::string headers;
      for (const std::string& line : request.HeaderLines()) headers += line;
      headers = LowerText(std::move(headers));
      handled.push_back(
          {request.RequestMethod(), request.RequestPath(),
           request.ProtocolVersion() == "HTTP/1.1" && headers.find("close") == std::string::npos,
           NamesForeignHost(request)});
      return false;
    }
    std::vector<Handled>& handled;
  };

  // Nothing over a bound reaches a handler.
  static void CheckBounds(const TCwHTTPRequestInfo& request) {
    const TCwHeaderList& lines = request.HeaderLines();
    // The list keeps the blank line that ends the block.
    if (lines.Count() > MaxHeaderLines + 1) std::abort();
    std::size_t block = 0;
    for (const std::string& line : lines) {
      if (line.size() > static_cast<std::size_t>(MaxLine)) std::abort();
      block += line.size() + 2;
    }
    if (block > static_cast<std::size_t>(MaxHeaderBlock)) std::abort();
    if (request.ParamList().Count() > MaxParams) std::abort();
  }

  Site site;
  Host host;
  TCwHTTPServer server;
  DocumentHandler handler{host, server};
  std::vector<Handled> handled;
  Recorder recorder{handled};
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::size_t> length;
  std::string body;

  std::optional<std::string> Header(std::string_view name) const {
    std::optional<std::string> found;
    for (const auto& [key, value] : headers) {
      if (key.size() != name.size() ||
          !std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          }))
        continue;
      // The same header twice leaves a client to guess which one counts.
      if (found) std::abort();
      found = value;
    }
    return found;
  }
};

bool IsDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::size_t Number(std::string_view digits) {
  if (!IsDigits(digits) || digits.size() > 12) std::abort();
  return static_cast<std::size_t>(std::stoull(std::string(digits)));
}

// One response's head at the front of out, without its body; aborts on
// anything a client could not read as a response head.
Response ParseHead(std::string_view& out) {
  Response response;
  std::size_t end = out.find("\r\n");
  if (end == std::string_view::npos) std::abort();
  const std::string_view status = out.substr(0, end);
  if (status.size() < 14 || !status.starts_with("HTTP/1.1 ") || status[12] != ' ') std::abort();
  response.status = static_cast<int>(Number(status.substr(9, 3)));
  for (char c : status.substr(13))
    if (c < 0x20 || c == 0x7f) std::abort();
  out.remove_prefix(end + 2);
  for (;;) {
    end = out.find("\r\n");
    if (end == std::string_view::npos) std::abort();
    const std::string_view line = out.substr(0, end);
    out.remove_prefix(end + 2);
    if (line.empty()) break;
    // A control byte in a header line (a bare CR or LF above all) lets
    // whatever put it there write headers or a response of its own.
    for (char c : line)
      if ((c < 0x20 && c != '\t') || c == 0x7f) std::abort();
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos || colon == 0) std::abort();
    for (char c : line.substr(0, colon))
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') std::abort();
    response.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  if (const auto length = response.Header("Content-Length")) response.length = Number(*length);
  return response;
}

// The bytes of a served whole file or range are the site's.
void CheckContent(const Site& site, const Handled& request, const Response& response) {
  std::string path = request.path;
  std::transform(path.begin(), path.end(), path.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The session page answers 200 with a page of its own.
  if (path.find("session") != std::string::npos) return;
  if (response.status == 200 && request.method == "HEAD") {
    if (!response.length || site.FileOfSize(*response.length) == nullptr) std::abort();
  } else if (response.status == 200) {
    if (site.FileOfSize(response.body.size()) == nullptr ||
        *site.FileOfSize(response.body.size()) != response.body)
      std::abort();
  } else if (response.status == 206) {
    const auto range = response.Header("Content-Range");
    if (!range || !range->starts_with("bytes ")) std::abort();
    const std::size_t dash = range->find('-');
    const std::size_t slash = range->find('/');
    if (dash == std::string::npos || slash == std::string::npos || dash > slash) std::abort();
    const std::size_t first = Number(std::string_view(*range).substr(6, dash - 6));
    const std::size_t last = Number(std::string_view(*range).substr(dash + 1, slash - dash - 1));
    const std::string* file = site.FileOfSize(Number(std::string_view(*range).substr(slash + 1)));
    if (file == nullptr || first > last || last >= file->size() ||
        response.body != file->substr(first, last - first + 1))
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig rig;
  if (size < 2) return 0;
  const std::uint8_t options = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  const bool oneByte = (options & 3) == 1;
  const std::size_t split = (options & 2) != 0 ? data[1] : 0;
  const bool keepAlive = (options & 4) == 0;
  const bool sessions = (options & 16) != 0;

  rig.handled.clear();
  rig.host.settings.RequireAuthentication = (options & 8) != 0;
  rig.host.settings.ManageSessions = (options & 32) != 0;
  const bool crossOrigin = (options & 128) != 0;
  rig.host.settings.CrossOrigin = crossOrigin;
  rig.host.settings.AllowedHosts.clear();
  rig.host.settings.CorsOrigins.clear();
  if (crossOrigin) {
    rig.host.settings.AllowedHosts = {".allowed.test"};
    rig.host.settings.CorsOrigins = {"https://app.allowed.test"};
    if ((options & 2) == 0 && (data[1] & 1) != 0) rig.host.settings.CorsOrigins.push_back("*");
  }
  rig.server.SetKeepAlive(keepAlive);
  rig.server.SetSessionState(sessions);
  rig.server.SessionStore().SetAccepting(sessions);

  ClientBytes source(input, oneByte, split);
  test::RecordingByteSink sink;
  if ((options & 64) != 0) sink.AcceptAtMost(5);
  TCwPeerThread thread;
  bool ended = false;
  try {
    ended = rig.server.ServeRequests(thread, source, sink) == TCwRequestsEnd::ReadToEnd;
  } catch (const ECwException&) {
    // Input cut short or unparsable ends the connection without an answer.
  }
  rig.server.SessionStore().ClearSessions();

  const std::string& out = sink.Bytes();
  // The session page shows the request's path: only marker bytes the client
  // did not send can have come from the file. (The fuzzer learns the marker
  // from this very comparison.)
  if (input.find(rig.site.marker) == std::string_view::npos &&
      out.find(rig.site.marker) != std::string::npos)
    std::abort();

  std::vector<Response> responses;
  std::string_view rest = out;
  while (!rest.empty()) {
    const std::size_t index = responses.size();
    // Every handled request is answered in turn; a refusal can only follow
    // them, and nothing follows it.
    if (index > rig.handled.size()) std::abort();
    Response response = ParseHead(rest);
    const bool head = index < rig.handled.size() && rig.handled[index].method == "HEAD";
    const bool bodiless = head || response.status == 204 || response.status == 304 ||
                          (response.status >= 100 && response.status < 200);
    if (bodiless) {
      // A HEAD answer may carry its error page only when the connection
      // ends after it: a client reading on would take the page for the
      // next answer.
      if (!rest.empty() && !rest.starts_with("HTTP/1.1 ")) {
        if (!head || !response.length || rest.size() != *response.length) std::abort();
        response.body = rest;
        rest = {};
      }
    } else if (response.length) {
      if (rest.size() < *response.length) std::abort();
      response.body = rest.substr(0, *response.length);
      rest.remove_prefix(*response.length);
    } else {
      // Without a length only the close ends the body.
      response.body = rest;
      rest = {};
    }
    if (index == rig.handled.size()) {
      const int s = response.status;
      if ((s != 400 && s != 411 && s != 413 && s != 414) || !rest.empty()) std::abort();
    } else {
      if (rig.handled[index].foreignHost && response.status != 403) std::abort();
      CheckContent(rig.site, rig.handled[index], response);
    }
    const auto allowedOrigin = response.Header("Access-Control-Allow-Origin");
    const auto credentials = response.Header("Access-Control-Allow-Credentials");
    if (allowedOrigin && credentials) {
      const std::size_t scheme = allowedOrigin->find("://");
      if (*allowedOrigin == "*" ||
          (scheme != std::string::npos && IsForeignName(allowedOrigin->substr(scheme + 3))))
        std::abort();
    }
    const auto connection = response.Header("Connection");
    // Without keep-alive an answer says nothing about the connection.
    if (connection && !keepAlive) std::abort();
    if (connection == "close" && !rest.empty()) std::abort();
    responses.push_back(std::move(response));
  }
  if (responses.size() < rig.handled.size()) std::abort();
  if (responses.size() > static_cast<std::size_t>(keepAlive ? MaxRequests : 1)) std::abort();

  // The server ended a connection with bytes still coming: a client that
  // expected it kept must have been told.
  if (ended && keepAlive && !source.AllConsumed() && !responses.empty() &&
      responses.size() == rig.handled.size() && rig.handled.back().clientKeeps &&
      responses.back().Header("Connection") != "close")
    std::abort();

  // A request line over its bound is answered with 414 and nothing else.
  std::size_t lineEnd = input.find('\n');
  bool overLong = false;
  if (lineEnd == std::string_view::npos) {
    overLong = input.size() > static_cast<std::size_t>(MaxLine) + 1;
  } else {
    if (lineEnd > 0 && input[lineEnd - 1] == '\r') --lineEnd;
    overLong = lineEnd > static_cast<std::size_t>(MaxLine);
  }
  if (overLong && (responses.size() != 1 || responses[0].status != 414)) std::abort();
  return 0;
}
