#pragma once

// What the request handlers need from the console that owns them: the
// settings a request reads, and the log sink. Both are called from
// connection threads and must never wait for the main thread.

#include <memory>
#include <string>
#include <vector>

#include "handlers/ExtraHeaders.h"
#include "handlers/ProxyRules.h"

namespace cw {

struct RequestSettings {
  bool RequireAuthentication = false;
  // Filled only while RequireAuthentication is on.
  std::string AuthUserName;
  std::string AuthPassword;
  bool ManageSessions = false;
  std::string WebRoot;
  // Options for web developers; all off by default, and then every answer
  // is what it was without them.
  // A missing route (no extension, HTML accepted) gets the root's index.html.
  bool SinglePageApp = false;
  // Answers allow the request's Origin; OPTIONS preflights get 204.
  bool CrossOrigin = false;
  // Every answer carries the cross-origin isolation headers.
  bool CrossOriginIsolation = false;
  // A folder without index.html gets a generated listing.
  bool ListFolders = false;
  // Added to every file answer.
  std::vector<ExtraHeader> ExtraHeaders;
  // Names a request may reach the server by, beyond the local ones.
  std::vector<std::string> AllowedHosts;
  // Origins allowed to read across origins, beyond the local ones.
  std::vector<std::string> CorsOrigins;
  // Paths whose requests go to another server, and how (each rule with
  // its own certificate check and Host).
  std::vector<ProxyRule> ProxyRules;
  // The server's own Basic credentials go on to the upstream.
  bool ProxyPassAuth = false;
};

class HandlerHost {
 public:
  virtual ~HandlerHost() = default;
  // One consistent copy; a setting changed meanwhile shows at the next call.
  virtual RequestSettings ReadRequestSettings() const = 0;
  // The same copy, shared: a host that keeps one between changes hands it
  // to every request.
  virtual std::shared_ptr<const RequestSettings> SharedRequestSettings() const {
    return std::make_shared<const RequestSettings>(ReadRequestSettings());
  }
  virtual void LogLine(std::string text) = 0;
  // False when LogLine would drop the line: a handler then spares itself
  // putting it together, which costs more than the rest of a small request.
  virtual bool LogEnabled() const { return true; }
  virtual void ToggleSessionEntry(std::string id) = 0;
};

}  // namespace cw
