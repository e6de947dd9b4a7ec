#pragma once

// Cookies: parsed from a request's cookie header value, and rendered as the
// value of a Set-Cookie line.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cw {

class TCwCookie {
 public:
  TCwCookie() = default;
  TCwCookie(const TCwCookie&) = default;
  TCwCookie& operator=(const TCwCookie&) = default;

  void Assign(const TCwCookie& source) { *this = source; }

  bool Secure() const { return secure_; }
  void SetSecure(bool value) { secure_ = value; }
  const std::string& Comment() const { return comment_; }
  void SetComment(const std::string& value) { comment_ = value; }
  const std::string& Domain() const { return domain_; }
  void SetDomain(const std::string& value) { domain_ = value; }
  const std::string& Name() const { return name_; }
  void SetName(const std::string& value) { name_ = value; }
  const std::string& Path() const { return path_; }
  void SetPath(const std::string& value) { path_ = value; }
  const std::string& Value() const { return value_; }
  void SetValue(const std::string& value) { value_ = value; }
  // Seconds; negative means no Max-Age attribute.
  std::int32_t MaxAge() const { return maxAge_; }
  void SetMaxAge(std::int32_t value) { maxAge_ = value; }

  // The Set-Cookie value: name=value, then Domain, Version="1", Path,
  // Max-Age and Comment where set, then Secure. Nothing is quoted.
  std::string CookieText() const;

 private:
  bool secure_ = false;
  std::string comment_;
  std::string domain_;
  std::string name_;
  std::string path_;
  std::string value_;
  std::int32_t maxAge_ = -1;
};

class TCwCookieCollection {
 public:
  TCwCookieCollection() = default;
  virtual ~TCwCookieCollection() = default;
  TCwCookieCollection(const TCwCookieCollection&) = delete;
  TCwCookieCollection& operator=(const TCwCookieCollection&) = delete;

  TCwCookie& AddCookie();
  // Index outside the collection raises std::out_of_range.
  TCwCookie& CookieAt(std::int32_t index);
  const TCwCookie& CookieAt(std::int32_t index) const;
  std::int32_t Count() const { return static_cast<std::int32_t>(cookies_.size()); }
  void Delete(std::int32_t index);
  void Clear() { cookies_.clear(); }

  // First cookie at or after start whose name matches ignoring case; -1 when
  // none.
  virtual std::int32_t FindCookieIndex(std::int32_t start, std::string_view name) const;

  // Adds the cookies of one cookie header value; "$Path" and "$Domain"
  // pairs set the attributes of the cookie before them. Never fails.
  void ParseCookieHeader(std::string_view text);

 private:
  // Cookies stay at their address while the collection grows.
  std::vector<std::unique_ptr<TCwCookie>> cookies_;
};

}  // namespace cw
