/*
 * Turns recorded requests into text for export: a curl command that repeats one request, and a HAR
 * 1.2 log of many. Both go through ShownHeaders, which masks header values unless the caller asks
 * to reveal them. The HAR writer adds cookie, query and form fields, head sizes, times and timings
 * for each record through TCwJsonWriter, and head sizes are reckoned from the recorded method,
 * target, protocol and headers.
 */
#include "console/RequestExport.h"

#include <cmath>
#include <ctime>

#include "support/CwGlobal.h"
#include "support/CwHttpGrammar.h"
#include "support/CwJsonText.h"

namespace cw {

namespace {

// Headers curl writes itself from what the command gives it.
bool CurlFramesIt(std::string_view name) {
  // Content-Length, Connection and Transfer-Encoding are left to curl, which frames the request
  // from the body and URL it is given; names match in any case.
  return EqualsAsciiNoCase(name, "Content-Length") || EqualsAsciiNoCase(name, "Connection") ||
         EqualsAsciiNoCase(name, "Transfer-Encoding");
}

std::string_view AuthorityOf(std::string_view base) {
  const std::size_t scheme = base.find("://");
  return scheme == std::string_view::npos ? base : base.substr(scheme + 3);
}

}  // namespace

// Wraps the text in single quotes for a POSIX shell; each quote inside closes the quoting, adds an
// escaped quote and reopens it. Example: it's becomes 'it'\''s'.
std::string ShellQuoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

std::string CurlCommand(const TCwRequestRecord& record, std::string_view base, bool reveal) {
  // --path-as-is keeps curl from resolving dot segments, so the target goes out as recorded.
  std::string command = "curl --path-as-is";
  if (record.Protocol == "HTTP/1.0") command += " --http1.0";
  // The body is included only when it is text and was recorded whole, that is when its stored
  // length equals RequestBodySize.
  const bool sendsBody =
      record.RequestBodySize > 0 && record.RequestBodyIsText &&
      static_cast<std::int64_t>(record.RequestBody.size()) == record.RequestBodySize;
  // HEAD maps to --head, GET is curl's default, and --data-binary implies POST, so -X is added
  // only otherwise, e.g. for PUT, DELETE or a POST whose body is left out.
  if (record.Method == "HEAD")
    command += " --head";
  else if (record.Method != "GET" && !(record.Method == "POST" && sendsBody))
    command += " -X " + ShellQuoted(record.Method);
  // The base is joined directly to the recorded target, with nothing inserted between them.
  command += ' ' + ShellQuoted(std::string(base) + record.Target);
  for (const TCwHeaderField& field : ShownHeaders(record.RequestHeaders, reveal)) {
    if (CurlFramesIt(field.Name)) continue;
    // A Host equal to the base's authority is dropped, since curl sends that one from the URL; a
    // different Host is kept as a header.
    if (EqualsAsciiNoCase(field.Name, "Host") && field.Value == AuthorityOf(base)) continue;
    // "Name:" alone would make curl drop the header instead of sending it
    // empty; "Name;" sends it empty.
    command += " -H " + ShellQuoted(field.Value.empty() ? field.Name + ";"
                                                        : field.Name + ": " + field.Value);
  }
  if (sendsBody) command += " --data-binary " + ShellQuoted(record.RequestBody);
  return command;
}

// Copies every header in order; unless reveal is set, each value is replaced by
// MaskedHeaderValue's result for its name.
std::vector<TCwHeaderField> ShownHeaders(const std::vector<TCwHeaderField>& headers, bool reveal) {
  std::vector<TCwHeaderField> shown;
  shown.reserve(headers.size());
  for (const TCwHeaderField& field : headers)
    shown.push_back(
        {field.Name, reveal ? field.Value : MaskedHeaderValue(field.Name, field.Value)});
  return shown;
}

std::vector<TCwHeaderField> CookiePairs(std::string_view headerName, std::string_view value,
                                        bool reveal) {
  // A Set-Cookie value holds one name=value pair followed by attributes, so only its first piece
  // is taken; a Cookie header is split at every semicolon.
  const bool setCookie = EqualsAsciiNoCase(headerName, "Set-Cookie");
  std::vector<TCwHeaderField> pairs;
  for (std::size_t start = 0;;) {
    const std::size_t semicolon = value.find(';', start);
    // When no semicolon is left, semicolon - start is huge and substr clamps it to the rest of the
    // value; trimmed empty pieces are skipped.
    std::string_view piece = TrimText(value.substr(start, semicolon - start));
    if (!piece.empty()) {
      const std::size_t equals = piece.find('=');
      // A piece without '=' gives an empty name and the whole piece as the value, and unrevealed
      // values become ****. Example: "a=1; b" gives (a, 1) and ("", b).
      const std::string_view name = equals == std::string_view::npos ? "" : piece.substr(0, equals);
      const std::string_view text =
          equals == std::string_view::npos ? piece : piece.substr(equals + 1);
      pairs.push_back({std::string(name), reveal ? std::string(text) : std::string("****")});
    }
    if (semicolon == std::string_view::npos || setCookie) break;
    start = semicolon + 1;
  }
  return pairs;
}

std::vector<TCwHeaderField> QueryFields(std::string_view query) {
  std::vector<TCwHeaderField> fields;
  // Only a wholly empty query gives no fields; empty pieces elsewhere still do, so "a=1&" gives
  // (a, 1) and a field with empty name and value.
  if (query.empty()) return fields;
  for (std::size_t start = 0;;) {
    const std::size_t amp = query.find('&', start);
    const std::string_view piece = query.substr(start, amp - start);
    const std::size_t equals = piece.find('=');
    // substr(0, npos) takes the whole piece, so "b" gives name b with an empty value; both parts
    // are URL-decoded.
    fields.push_back({UrlDecodeText(piece.substr(0, equals)),
                      equals == std::string_view::npos ? std::string()
                                                       : UrlDecodeText(piece.substr(equals + 1))});
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return fields;
}

std::string HarUrl(const TCwRequestRecord& record) {
  // The Host header, or localhost without one, sits between the scheme chosen by Secure and the
  // target.
  const std::string_view host = record.RequestHeader("Host");
  return std::string(record.Secure ? "https://" : "http://") +
         std::string(host.empty() ? "localhost" : host) + record.Target;
}

double HarMs(double ms) {
  // NaN, infinities and negative times become 0; others are rounded to three decimals, e.g.
  // 1.23456 gives 1.235.
  if (!std::isfinite(ms) || ms < 0) return 0;
  return std::round(ms * 1000) / 1000;
}

std::string HarTime(const TCwRequestRecord& record) {
  using namespace std::chrono;
  const auto since = record.Started.time_since_epoch();
  // Whole seconds go to gmtime_r and the milliseconds are the remainder, giving UTC text to the
  // millisecond, e.g. 2.5 s after the epoch gives 1970-01-01T00:00:02.500Z.
  const std::time_t seconds =
      static_cast<std::time_t>(duration_cast<std::chrono::seconds>(since).count());
  const auto millis = duration_cast<milliseconds>(since).count() % 1000;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // Room for any int in every field, as the compiler reckons it.
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis));
  return text;
}

std::int64_t RequestHeadSize(const TCwRequestRecord& record) {
  // Reckons the head as HTTP/1.x sends it: the request line with two spaces and CRLF, each header
  // as name, colon, space, value and CRLF, then the closing CRLF. Example: GET / HTTP/1.1 with the
  // one header Host: a is 16 + 9 + 2 = 27.
  std::size_t size =
      record.Method.size() + 1 + record.Target.size() + 1 + record.Protocol.size() + 2;
  for (const TCwHeaderField& field : record.RequestHeaders)
    size += field.Name.size() + 2 + field.Value.size() + 2;
  return static_cast<std::int64_t>(size + 2);
}

std::int64_t ResponseHeadSize(const TCwRequestRecord& record) {
  // -1, HAR's mark for an unknown size, when no head went out.
  if (!record.HeadSent) return -1;
  // 9 is "HTTP/1.1 " with its space, then the status digits, a space, the reason text and CRLF;
  // headers and the closing CRLF count as in RequestHeadSize.
  std::size_t size = 9 + std::to_string(record.Status).size() + 1 + record.StatusText.size() + 2;
  for (const TCwHeaderField& field : record.ResponseHeaders)
    size += field.Name.size() + 2 + field.Value.size() + 2;
  return static_cast<std::int64_t>(size + 2);
}

std::string RequestBodyType(const TCwRequestRecord& record) {
  return std::string(record.RequestHeader("Content-Type"));
}

namespace {

// Writes a HAR name/value array; the same shape serves headers, cookies, query fields and form
// fields.
void WriteFields(TCwJsonWriter& json, const std::vector<TCwHeaderField>& fields) {
  json.BeginArray();
  for (const TCwHeaderField& field : fields) {
    json.BeginObject();
    json.Key("name");
    json.String(field.Name);
    json.Key("value");
    json.String(field.Value);
    json.EndObject();
  }
  json.EndArray();
}

// Collects pairs from every header of that name, in header order, so two Cookie headers give the
// pairs of both.
std::vector<TCwHeaderField> CookiesOf(const std::vector<TCwHeaderField>& headers,
                                      std::string_view name, bool reveal) {
  std::vector<TCwHeaderField> cookies;
  for (const TCwHeaderField& field : headers)
    if (EqualsAsciiNoCase(field.Name, name))
      for (TCwHeaderField& pair : CookiePairs(field.Name, field.Value, reveal))
        cookies.push_back(std::move(pair));
  return cookies;
}

// One HAR entry: start and total time, the request, the response, an empty cache object, the
// timings and the connection details.
void WriteEntry(TCwJsonWriter& json, const TCwRequestRecord& record, bool reveal) {
  json.BeginObject();
  json.Key("startedDateTime");
  json.String(HarTime(record));
  json.Key("time");
  json.Number(HarMs(record.TotalMs()));

  json.Key("request");
  json.BeginObject();
  json.Key("method");
  json.String(record.Method);
  json.Key("url");
  json.String(HarUrl(record));
  json.Key("httpVersion");
  json.String(record.Protocol);
  json.Key("cookies");
  WriteFields(json, CookiesOf(record.RequestHeaders, "Cookie", reveal));
  json.Key("headers");
  WriteFields(json, ShownHeaders(record.RequestHeaders, reveal));
  json.Key("queryString");
  WriteFields(json, QueryFields(record.Query()));
  // postData is written only when the request had a body; its text is written as recorded whatever
  // reveal says, and params only when form fields were recorded.
  if (record.RequestBodySize > 0) {
    json.Key("postData");
    json.BeginObject();
    json.Key("mimeType");
    json.String(RequestBodyType(record));
    json.Key("text");
    json.String(record.RequestBody);
    if (!record.FormFields.empty()) {
      json.Key("params");
      WriteFields(json, record.FormFields);
    }
    json.EndObject();
  }
  json.Key("headersSize");
  json.Number(RequestHeadSize(record));
  json.Key("bodySize");
  json.Number(record.RequestBodySize);
  json.EndObject();

  json.Key("response");
  json.BeginObject();
  json.Key("status");
  json.Number(std::int64_t{record.Status});
  json.Key("statusText");
  json.String(record.StatusText);
  json.Key("httpVersion");
  json.String("HTTP/1.1");
  json.Key("cookies");
  WriteFields(json, CookiesOf(record.ResponseHeaders, "Set-Cookie", reveal));
  json.Key("headers");
  WriteFields(json, ShownHeaders(record.ResponseHeaders, reveal));
  json.Key("content");
  json.BeginObject();
  json.Key("size");
  json.Number(record.BodyBytesSent);
  json.Key("mimeType");
  json.String(record.MediaType);
  json.EndObject();
  json.Key("redirectURL");
  json.String("");
  json.Key("headersSize");
  json.Number(ResponseHeadSize(record));
  json.Key("bodySize");
  json.Number(record.BodyBytesSent);
  if (!record.Encoding.empty()) {
    json.Key("_encoding");
    json.String(record.Encoding);
  }
  json.EndObject();

  json.Key("cache");
  json.BeginObject();
  json.EndObject();
  json.Key("timings");
  json.BeginObject();
  // Phases that are not measured get -1, HAR's value for not applicable; only send, wait and
  // receive come from the record.
  for (const auto& [name, ms] :
       {std::pair{"blocked", -1.0}, std::pair{"dns", -1.0}, std::pair{"connect", -1.0},
        std::pair{"ssl", -1.0}, std::pair{"send", HarMs(record.ReceiveMs)},
        std::pair{"wait", HarMs(record.WaitMs)}, std::pair{"receive", HarMs(record.SendMs)}}) {
    json.Key(name);
    json.Number(ms);
  }
  json.EndObject();
  json.Key("_clientAddress");
  json.String(record.ClientAddress);
  json.Key("connection");
  // The client's port, as text, fills the connection field.
  json.String(std::to_string(record.ClientPort));
  if (!record.SessionId.empty()) {
    json.Key("_sessionId");
    json.String(record.SessionId);
  }
  if (!record.ServedFile.empty()) {
    json.Key("_servedFile");
    json.String(record.ServedFile);
  }
  json.EndObject();
}

}  // namespace

// Builds the whole log; pages stays empty, so every entry stands alone.
std::string HarText(const std::vector<std::shared_ptr<const TCwRequestRecord>>& records,
                    const RevealedRecord& revealed) {
  TCwJsonWriter json;
  json.BeginObject();
  json.Key("log");
  json.BeginObject();
  json.Key("version");
  json.String("1.2");
  json.Key("creator");
  json.BeginObject();
  json.Key("name");
  json.String("CorvaneWebServer");
  json.Key("version");
  json.String("1.0");
  json.EndObject();
  json.Key("pages");
  json.BeginArray();
  json.EndArray();
  json.Key("entries");
  json.BeginArray();
  for (const auto& record : records)
    if (record) WriteEntry(json, *record, revealed && revealed(*record));
  json.EndArray();
  json.EndObject();
  json.EndObject();
  // The text ends with a newline after the closing brace.
  return json.Text() + "\n";
}

}  // namespace cw
