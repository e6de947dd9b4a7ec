#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <random>
#include <string>
#include <vector>

#include "common/ContentDecoders.h"
#include "handlers/HandlerFixture.h"
#include "http/CwCompression.h"
#include "http/CwLiveReload.h"
#include "http/CwLiveReloadInjection.h"

namespace cw {
namespace {

using test::Exchanged;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string AllCodings = "gzip, deflate, br, zstd";

// Text that compresses, as a script does: repeated words, not one byte.
std::string ScriptText(std::size_t size) {
  static const std::string words[] = {"function ", "return ", "const ", "value", "(x)", ";\n",
                                      "{ ",        "} ",      "this.",  "index", " = ", "1"};
  std::mt19937 random(7);
  std::string text;
  while (text.size() < size) text += words[random() % std::size(words)];
  text.resize(size);
  return text;
}

// What a client reads as the body: chunks joined when the answer came in
// chunks; nullopt when the framing is broken.
std::optional<std::string> BodyOf(const Exchanged& answer) {
  std::string body = answer.Body();
  if (answer.Header("Transfer-Encoding") != "chunked") return body;
  std::string joined;
  for (std::size_t at = 0;;) {
    const std::size_t lineEnd = body.find("\r\n", at);
    if (lineEnd == std::string::npos) return std::nullopt;
    const std::size_t size = std::stoul(body.substr(at, lineEnd - at), nullptr, 16);
    if (size == 0) return body.substr(lineEnd) == "\r\n\r\n" ? std::optional(joined) : std::nullopt;
    if (body.compare(lineEnd + 2 + size, 2, "\r\n") != 0) return std::nullopt;
    joined += body.substr(lineEnd + 2, size);
    at = lineEnd + 2 + size + 2;
  }
}

TCwContentCoding CodingNamed(const std::string& token) {
  for (TCwContentCoding coding : PreferredCodings)
    if (ContentCodingToken(coding) == token) return coding;
  return TCwContentCoding::Identity;
}

// The decoded body, checked against the coding the answer names.
std::optional<std::string> DecodedBody(const Exchanged& answer) {
  const std::optional<std::string> body = BodyOf(answer);
  if (!body) return std::nullopt;
  return test::Decode(CodingNamed(answer.Header("Content-Encoding")), *body);
}

std::string Request(std::string_view method, std::string_view path, std::string_view lines = "") {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n" +
         std::string(lines) + "Connection: close\r\n\r\n";
}

std::string Accepting(std::string_view codings) {
  return "Accept-Encoding: " + std::string(codings) + "\r\n";
}

// Sets a file's modification time, seconds after an old fixed date.
void SetAge(const std::string& path, int seconds) {
  const timeval times[2] = {{784111777 + seconds, 0}, {784111777 + seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

class CompressionTest : public test::HandlerServerTest {
 protected:
  void SetUp() override {
    RequestSettings settings;
    settings.WebRoot = tree.Path("Web");
    settings.ListFolders = true;
    host.SetSettings(settings);
    StartServer();
    server.SetResponseFilters({&compression});
  }

  std::string Put(const std::string& relative, const std::string& content) {
    return tree.Write("Web/" + relative, content);
  }

  TCwCompression compression{server.ServerMimeTable()};
};

// Which answers are compressed, in which coding, and which say that they
// vary with Accept-Encoding.
TEST_F(CompressionTest, ChoosesByTypeSizeAndWhatTheClientAccepts) {
  const std::string script = ScriptText(4096);
  for (const char* name :
       {"app.js", "data.json", "module.wasm", "icon.svg", "font.ttf", "app.js.map", "page.html",
        "style.css", "small.js", "photo.png", "font.woff2", "archive.zip", "movie.mp4"})
    Put(name, std::string(name) == "small.js" ? script.substr(0, 1023) : script);
  Put("listed/a.txt", "a");
  struct Case {
    const char* path;
    std::string accept;
    const char* coding;  // "" for the identity bytes
    bool varies;
  } cases[] = {
      {"/app.js", AllCodings, "br", true},
      {"/app.js", "gzip", "gzip", true},
      {"/app.js", "GZIP", "gzip", true},
      {"/app.js", "x-gzip", "gzip", true},
      {"/app.js", "zstd;q=0.5, gzip;q=1.0", "zstd", true},
      {"/app.js", "br;q=0, *", "zstd", true},
      {"/app.js", "*;q=0, identity", "", true},
      {"/app.js", "", "", true},
      {"/app.js", "deflate", "", true},
      {"/app.js", "br;q=x, ,;", "", true},
      {"/data.json", AllCodings, "br", true},
      {"/module.wasm", AllCodings, "br", true},
      {"/icon.svg", AllCodings, "br", true},
      {"/font.ttf", AllCodings, "br", true},
      {"/app.js.map", AllCodings, "br", true},
      {"/page.html", AllCodings, "br", true},
      {"/style.css", AllCodings, "br", true},
      {"/small.js", AllCodings, "", false},
      {"/photo.png", AllCodings, "", false},
      {"/font.woff2", AllCodings, "", false},
      {"/archive.zip", AllCodings, "", false},
      {"/movie.mp4", AllCodings, "", false},
      // Generated pages: an error, a listing.
      {"/missing.js", AllCodings, "", false},
      {"/listed/", AllCodings, "", false},
  };
  for (const Case& c : cases) {
    const std::string lines = c.accept.empty() ? "" : Accepting(c.accept);
    const Exchanged answer = Exchange(Request("GET", c.path, lines));
    const std::string at = std::string(c.path) + " with \"" + c.accept + "\"";
    EXPECT_EQ(answer.Header("Content-Encoding"), c.coding) << at;
    EXPECT_EQ(answer.Header("Vary"), c.varies ? "Accept-Encoding" : "") << at;
    const std::optional<std::string> decoded = DecodedBody(answer);
    ASSERT_TRUE(decoded) << at;
    if (answer.StatusLine() == "HTTP/1.1 200 OK" && std::string(c.path) != "/listed/") {
      const std::string expected =
          std::string(c.path) == "/small.js" ? script.substr(0, 1023) : script;
      EXPECT_EQ(*decoded, expected) << at;
    }
  }
}

// The first request streams as it compresses; the next ones send the kept
// bytes with their length, compressed again meanwhile at a slower level.
// An edit makes a new version, compressed anew.
TEST_F(CompressionTest, TheFirstAnswerStreamsAndTheNextComesFromTheCache) {
  const std::string path = Put("app.js", ScriptText(300 * 1024));
  for (const char* coding : {"br", "zstd", "gzip"}) {
    const Exchanged first = Exchange(Request("GET", "/app.js", Accepting(coding)));
    compression.Refiner().WaitIdle();
    const Exchanged second = Exchange(Request("GET", "/app.js", Accepting(coding)));
    const Exchanged third = Exchange(Request("GET", "/app.js", Accepting(coding)));
    EXPECT_EQ(first.Header("Transfer-Encoding"), "chunked") << coding;
    EXPECT_EQ(first.Header("Content-Length"), "") << coding;
    EXPECT_EQ(second.Header("Transfer-Encoding"), "") << coding;
    const std::optional<std::string> firstBody = BodyOf(first);
    ASSERT_TRUE(firstBody) << coding;
    EXPECT_LT(firstBody->size(), 300u * 1024 / 3) << coding;
    EXPECT_EQ(second.Header("Content-Length"), std::to_string(second.Body().size())) << coding;
    EXPECT_LE(second.Body().size(), firstBody->size()) << coding;
    EXPECT_EQ(test::Decode(CodingNamed(coding), second.Body()), ScriptText(300 * 1024)) << coding;
    EXPECT_EQ(third.Answer, second.Answer) << coding;
    EXPECT_EQ(first.Header("ETag"), second.Header("ETag")) << coding;
  }
  const std::size_t held = compression.Cache().HeldBytes();
  EXPECT_GT(held, 0u);

  tree.Write("Web/app.js", ScriptText(200 * 1024));
  SetAge(path, 100);
  const Exchanged edited = Exchange(Request("GET", "/app.js", Accepting("br")));
  EXPECT_EQ(edited.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(DecodedBody(edited), ScriptText(200 * 1024));
}

// Each coding has its own tag, the identity's with the coding's name; a 304
// answers for the representation the request would get, and says so.
TEST_F(CompressionTest, EachCodingHasItsOwnTagAndItsOwn304) {
  Put("app.js", ScriptText(8192));
  const std::string identity = Exchange(Request("GET", "/app.js")).Header("ETag");
  ASSERT_THAT(identity, StartsWith("\""));
  std::vector<std::string> tags;
  for (const char* coding : {"br", "zstd", "gzip"}) {
    const std::string tag = Exchange(Request("GET", "/app.js", Accepting(coding))).Header("ETag");
    EXPECT_EQ(tag, identity.substr(0, identity.size() - 1) + "-" + coding + "\"");
    tags.push_back(tag);
  }
  struct Case {
    std::string accept;
    std::string held;
    const char* status;
  } cases[] = {
      {"br", tags[0], "304"},  {"gzip", tags[2], "304"},
      {"", identity, "304"},   {"gzip", tags[0], "200"},
      {"br", identity, "200"}, {"br, gzip", tags[2] + ", " + tags[0], "304"},
  };
  for (const Case& c : cases) {
    const std::string lines =
        (c.accept.empty() ? "" : Accepting(c.accept)) + "If-None-Match: " + c.held + "\r\n";
    const Exchanged answer = Exchange(Request("GET", "/app.js", lines));
    EXPECT_THAT(answer.StatusLine(), HasSubstr(c.status)) << c.accept << " " << c.held;
    EXPECT_EQ(answer.Header("Vary"), "Accept-Encoding") << c.accept << " " << c.held;
  }
}

// HEAD carries the head GET would; a Range gets the identity bytes of its
// range, whatever the client accepts.
TEST_F(CompressionTest, HeadMatchesGetAndRangesStayIdentity) {
  const std::string script = ScriptText(8192);
  Put("app.js", script);
  Exchange(Request("GET", "/app.js", Accepting("br")));
  compression.Refiner().WaitIdle();
  const Exchanged get = Exchange(Request("GET", "/app.js", Accepting("br")));
  const Exchanged head = Exchange(Request("HEAD", "/app.js", Accepting("br")));
  EXPECT_EQ(head.Head(), get.Head());
  EXPECT_EQ(head.Body(), "");

  const Exchanged range =
      Exchange(Request("GET", "/app.js", Accepting("br") + "Range: bytes=100-199\r\n"));
  EXPECT_THAT(range.StatusLine(), HasSubstr("206"));
  EXPECT_EQ(range.Header("Content-Encoding"), "");
  EXPECT_EQ(range.Body(), script.substr(100, 100));
  EXPECT_EQ(get.Header("Accept-Ranges"), "bytes");
}

// A precompressed file beside the original is sent in its place when it is
// not older; a precompressed file without its original is the original,
// encoded, for a client that can decode it.
TEST_F(CompressionTest, PrecompressedFilesStandInForTheirOriginals) {
  const std::string script = ScriptText(8192);
  SetAge(Put("newer.js", script), 0);
  SetAge(Put("newer.js.br", "brotli bytes made by a build"), 10);
  SetAge(Put("older.js", script), 10);
  SetAge(Put("older.js.gz", "stale gzip bytes"), 0);
  SetAge(Put("onlygz.js", script), 0);
  SetAge(Put("onlygz.js.gz", "gzip bytes made by a build"), 0);
  Put("Build/game.wasm.br", "wasm in brotli");
  Put("Build/game.framework.js.gz", "script in gzip");
  Put("release.tar.gz", "a tarball");
  Put("notes.gz", "bare gzip");
  TCwMimeTable& types = server.ServerMimeTable();
  const std::string scriptType = types.MediaTypeOf("a.js");
  const std::string wasmType = types.MediaTypeOf("a.wasm");
  const std::string gzipType = types.MediaTypeOf("a.gz");
  struct Case {
    const char* path;
    std::string accept;
    const char* status;
    const char* coding;
    std::string type;
    std::string body;  // as sent, before decoding; empty: decoded is the script
  } cases[] = {
      {"/newer.js", AllCodings, "200", "br", scriptType, "brotli bytes made by a build"},
      {"/newer.js", "gzip", "200", "gzip", scriptType, ""},
      {"/older.js", "gzip", "200", "gzip", scriptType, ""},
      {"/onlygz.js", AllCodings, "200", "gzip", scriptType, "gzip bytes made by a build"},
      {"/Build/game.wasm.br", AllCodings, "200", "br", wasmType, "wasm in brotli"},
      {"/Build/game.framework.js.gz", "gzip", "200", "gzip", scriptType, "script in gzip"},
      {"/Build/game.wasm.br", "gzip", "406", "", "text/html", ""},
      // Downloads that are compressed files in their own right.
      {"/release.tar.gz", AllCodings, "200", "", gzipType, "a tarball"},
      {"/notes.gz", AllCodings, "200", "", gzipType, "bare gzip"},
  };
  for (const Case& c : cases) {
    const Exchanged answer = Exchange(Request("GET", c.path, Accepting(c.accept)));
    const std::string at = std::string(c.path) + " with " + c.accept;
    EXPECT_THAT(answer.StatusLine(), HasSubstr(c.status)) << at;
    EXPECT_EQ(answer.Header("Content-Encoding"), c.coding) << at;
    EXPECT_EQ(answer.Header("Content-Type"), c.type) << at;
    if (std::string(c.status) == "406") {
      EXPECT_EQ(answer.Header("ETag"), "") << at;
      EXPECT_EQ(answer.Header("Cache-Control"), "no-store") << at;
      continue;
    }
    if (!c.body.empty()) {
      EXPECT_EQ(answer.Body(), c.body) << at;
      EXPECT_EQ(answer.Header("Content-Length"), std::to_string(c.body.size())) << at;
    } else {
      EXPECT_EQ(DecodedBody(answer), script) << at;
    }
  }
  // The tag of the file in place is not the tag of the file compressed here.
  EXPECT_NE(Exchange(Request("GET", "/newer.js", Accepting("br"))).Header("ETag"),
            Exchange(Request("GET", "/newer.js", Accepting("gzip"))).Header("ETag"));
}

// A page with the live-reload script is compressed with the script in it,
// and the log names the coding and the bytes that went out.
TEST_F(CompressionTest, AnInjectedPageIsCompressedAndTheLogNamesTheCoding) {
  TCwLiveReloadInjection injection;
  server.SetResponseFilters({&injection, &compression});
  const std::string page = "<html><body>" + ScriptText(4000) + "</body></html>";
  const std::string file = Put("index.html", page);
  host.TakeLines();
  const Exchanged answer = Exchange(Request("GET", "/index.html", Accepting("gzip")));
  EXPECT_EQ(answer.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(DecodedBody(answer), TCwLiveReload::WithScriptTag(page));
  const std::vector<std::string> lines = host.TakeLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "Serving file " + file + " (" + std::to_string(page.size()) + " bytes / " +
                std::to_string(BodyOf(answer)->size()) +
                " bytes sent as gzip) to 127.0.0.1:" + std::to_string(answer.LocalPort));
}

// An HTTP/1.0 client reads no chunks: the first compressed answer ends with
// the connection.
TEST_F(CompressionTest, AnOlderClientGetsTheStreamUntilTheClose) {
  Put("app.js", ScriptText(8192));
  const Exchanged answer =
      Exchange("GET /app.js HTTP/1.0\r\nHost: localhost\r\n" + Accepting("br") + "\r\n");
  EXPECT_EQ(answer.Header("Transfer-Encoding"), "");
  EXPECT_EQ(answer.Header("Content-Length"), "");
  EXPECT_EQ(test::Decode(TCwContentCoding::Brotli, answer.Body()), ScriptText(8192));
}

}  // namespace
}  // namespace cw
