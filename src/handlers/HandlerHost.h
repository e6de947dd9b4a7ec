#pragma once

// What the request handlers need from the console that owns them: the
// settings a request reads, and the log sink. Both are called from
// connection threads and must never wait for the main thread.

#include <string>

namespace cw {

struct RequestSettings {
  bool RequireAuthentication = false;
  // Filled only while RequireAuthentication is on.
  std::string AuthUserName;
  std::string AuthPassword;
  bool ManageSessions = false;
  std::string WebRoot;
};

class HandlerHost {
 public:
  virtual ~HandlerHost() = default;
  // One consistent copy; a setting changed meanwhile shows at the next call.
  virtual RequestSettings ReadRequestSettings() const = 0;
  virtual void LogLine(std::string text) = 0;
  // False when LogLine would drop the line: a handler then spares itself
  // putting it together, which costs more than the rest of a small request.
  virtual bool LogEnabled() const { return true; }
  virtual void ToggleSessionEntry(std::string id) = 0;
};

}  // namespace cw
