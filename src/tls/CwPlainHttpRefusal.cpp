#include "tls/CwPlainHttpRefusal.h"

#include "support/CwGlobal.h"
#include "support/CwHtmlText.h"
#include "support/CwHttpGrammar.h"

namespace cw {

namespace {

// The value of the first Host header line, or nothing.
std::string_view HostHeaderOf(std::string_view head) {
  std::size_t at = head.find('\n');
  while (at != std::string_view::npos && at + 1 < head.size()) {
    const std::size_t start = at + 1;
    const std::size_t end = head.find('\n', start);
    const std::string_view line =
        head.substr(start, (end == std::string_view::npos ? head.size() : end) - start);
    if (StartsWithAsciiNoCase(line, "host:")) return TrimText(line.substr(5));
    at = end;
  }
  return {};
}

// "name:port" or "[v6]:port" without its port.
std::string_view NamePart(std::string_view host) {
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    return close == std::string_view::npos ? std::string_view{} : host.substr(0, close + 1);
  }
  return host.substr(0, host.find(':'));
}

}  // namespace

std::string_view PlainHttpHostName(std::string_view requestHead) {
  return NamePart(HostHeaderOf(requestHead));
}

std::string PlainHttpRefusalHost(std::string_view requestHead, const std::string& reachedAddress,
                                 const std::vector<std::string>& ourNames) {
  const std::string_view asked = PlainHttpHostName(requestHead);
  if (!asked.empty())
    for (const auto& name : ourNames)
      if (SameTextNoCase(asked, name)) return name;
  return reachedAddress;
}

std::string PlainHttpRefusal(const std::string& host, std::int32_t port) {
  const std::string address = HtmlEscape("https://" + host + ":" + std::to_string(port) + "/");
  const std::string page =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Use HTTPS</title></head>\n"
      "<body><h1>400 Bad Request</h1>\n<p>This port speaks HTTPS only. Use <a href=\"" +
      address + "\">" + address + "</a></p></body></html>\n";
  return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\n"
         "Content-Length: " +
         std::to_string(page.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" +
         page;
}

}  // namespace cw
