/*
 * Keeps cookies as individually owned objects in an indexed collection, renders one as a
 * Set-Cookie value and parses a request's cookie header into the collection. ParseCookieHeader
 * walks the text with a cursor, adding a cookie for each name=value pair and applying "$Path" and
 * "$Domain" pairs to the cookie added last. CookieAt's bounds check also guards Delete.
 */
#include "http/CwCookie.h"

#include <stdexcept>

#include "support/CwGlobal.h"
#include "support/CwHttpGrammar.h"

namespace cw {

std::string TCwCookie::CookieText() const {
  std::string text = name_ + "=" + value_;
  const auto piece = [&text](std::string_view key, std::string_view value) {
    text += "; ";
    text += key;
    text += "=";
    text += value;
  };
  if (!domain_.empty()) piece("Domain", domain_);
  // Version is written on every cookie, whatever else is set.
  piece("Version", "\"1\"");
  if (!path_.empty()) piece("Path", path_);
  // Zero is kept and rendered as "Max-Age=0".
  if (maxAge_ >= 0) piece("Max-Age", std::to_string(maxAge_));
  if (!comment_.empty()) piece("Comment", comment_);
  if (secure_) text += "; Secure";
  return text;
}

TCwCookie& TCwCookieCollection::AddCookie() {
  cookies_.push_back(std::make_unique<TCwCookie>());
  return *cookies_.back();
}

TCwCookie& TCwCookieCollection::CookieAt(std::int32_t index) {
  if (index < 0 || index >= Count())
    throw std::out_of_range("Cookie index out of bounds (" + std::to_string(index) + ")");
  return *cookies_[static_cast<std::size_t>(index)];
}

const TCwCookie& TCwCookieCollection::CookieAt(std::int32_t index) const {
  // Reuses the non-const overload for its bounds check; it only reads.
  return const_cast<TCwCookieCollection*>(this)->CookieAt(index);
}

void TCwCookieCollection::Delete(std::int32_t index) {
  // Called only for its bounds check, so erase never receives an invalid position.
  CookieAt(index);
  cookies_.erase(cookies_.begin() + index);
}

std::int32_t TCwCookieCollection::FindCookieIndex(std::int32_t start, std::string_view name) const {
  // A negative start counts from 0; a start past the end finds nothing.
  for (std::int32_t i = start < 0 ? 0 : start; i < Count(); ++i) {
    if (EqualsAsciiNoCase(cookies_[static_cast<std::size_t>(i)]->Name(), name)) return i;
  }
  return -1;
}

void TCwCookieCollection::ParseCookieHeader(std::string_view text) {
  TCwCookie* current = nullptr;
  std::size_t cursor = 0;
  while (cursor < text.size()) {
    // The search for "=" runs past any ";": a piece without "=" becomes part
    // of the next piece's name.
    const std::size_t equals = text.find('=', cursor);
    if (equals == std::string_view::npos) return;
    // Only the name goes through TrimText; unquoted values keep their surrounding spaces. For "a;
    // b=1", the name is "a; b" and the value is "1".
    const std::string name(TrimText(text.substr(cursor, equals - cursor)));
    cursor = equals + 1;

    std::string value;
    bool unterminated = false;
    if (cursor < text.size() && text[cursor] == '"') {
      // A doubled quote inside stands for one. Without a closing quote the
      // value is everything after the opening quote, and the parse ends.
      std::size_t at = cursor + 1;
      unterminated = true;
      while (at < text.size()) {
        if (text[at] != '"') {
          value += text[at++];
        } else if (at + 1 < text.size() && text[at + 1] == '"') {
          value += '"';
          at += 2;
        } else {
          unterminated = false;
          ++at;
          break;
        }
      }
      cursor = at;
    } else {
      const std::size_t semicolon = text.find(';', cursor);
      if (semicolon == std::string_view::npos) {
        value = std::string(text.substr(cursor));
      } else {
        value = std::string(text.substr(cursor, semicolon - cursor));
        // The cursor stops on the semicolon so that the search below finds it.
        cursor = semicolon;
      }
    }

    // A "$" pair before any cookie becomes a cookie itself: "$Version=1; a=b" yields cookies named
    // "$Version" and "a". After a cookie, "$" names other than these two are dropped.
    if (!name.empty() && name.front() == '$' && current != nullptr) {
      if (EqualsAsciiNoCase(name, "$PATH"))
        current->SetPath(value);
      else if (EqualsAsciiNoCase(name, "$DOMAIN"))
        current->SetDomain(value);
    } else {
      current = &AddCookie();
      current->SetName(name);
      current->SetValue(value);
    }
    if (unterminated) return;

    // Anything between a closing quote and the next semicolon is skipped: "a=\"x\"y; b=2" gives a
    // = x and b = 2.
    const std::size_t next = text.find(';', cursor);
    if (next == std::string_view::npos) return;
    cursor = next + 1;
  }
}

}  // namespace cw
