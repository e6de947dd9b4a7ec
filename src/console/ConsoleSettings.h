#pragma once

// The console's settings: one struct behind one lock. The view (or the
// headless front-end) writes them on the main thread; request handlers and
// the TLS layer read them from their own threads. Every access takes the one
// short lock and hands out a copy, so no reader ever waits for the main
// thread. Each option's flag, help, remembered key and whether requests see
// it are declared once, in the option table (OptionTable.cpp); its default
// is the initializer of its field here.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/PortText.h"
#include "handlers/HandlerHost.h"

namespace cw {

struct ConsoleSettingsData {
  std::string PortText = DefaultPortText();
  // Empty until start-up puts the executable's "Web" folder here.
  std::string WebRoot;
  bool RequireAuthentication = false;
  bool ManageSessions = false;
  bool EnableLog = true;
  bool UseSsl = false;
  // With UseSsl, TLS offers HTTP/2 (ALPN) before HTTP/1.1; browsers take it.
  bool Http2 = true;
  // HTTP/1.1 connections stay open between requests; off, every connection
  // carries one request.
  bool KeepAlive = true;
  // Pages served while it is on reload when their files under the web root
  // change; read at each start.
  bool LiveReload = false;
  std::string AuthUserName;
  std::string AuthPassword;
  std::string KeyPassPhrase;
  // The local address of the one binding; empty means every local address,
  // which is what the window always uses.
  std::string BindAddress;
  // Where a TLS start takes its files from; empty lets the console choose
  // (see ConsoleModel::CertFolder).
  std::string CertFolder;
  // Options for web developers, read at every request (cross-origin
  // preflights at each start); all off by default.
  bool SinglePageApp = false;
  bool CrossOrigin = false;
  bool CrossOriginIsolation = false;
  bool ListFolders = false;
  // Text files go out compressed to clients that accept it; read at each
  // start.
  bool Compress = false;
  // Checked by ReadExtraHeader before they come here.
  std::vector<ExtraHeader> ExtraHeaders;
  // Host names and cross-origin origins answered besides the local ones.
  std::vector<std::string> AllowedHosts;
  std::vector<std::string> CorsOrigins;
  // Checked by ReadProxyRule before they come here; each with its own
  // flags (--proxy-insecure, --proxy-keep-host).
  std::vector<ProxyRule> ProxyRules;
  bool ProxyPassAuth = false;
  // Seconds an upstream may stay silent, as given (see ProxyIdleSeconds).
  std::string ProxyTimeoutText = "60";

  friend bool operator==(const ConsoleSettingsData&, const ConsoleSettingsData&) = default;
};

// The seconds --proxy-timeout gives (1 to 3600), or nothing.
std::optional<std::int32_t> ProxyIdleSeconds(std::string_view text);

class ConsoleSettings {
 public:
  ConsoleSettings() = default;
  ConsoleSettings(const ConsoleSettings&) = delete;
  ConsoleSettings& operator=(const ConsoleSettings&) = delete;

  ConsoleSettingsData Snapshot() const;
  // What one request reads, copied once under the lock. The user name and
  // password are copied only while authentication is required: a request
  // that does not check them has no business holding the password.
  RequestSettings RequestSnapshot() const;
  // The same, shared: made once after each change and handed to every
  // request until the next, instead of a copy per request.
  std::shared_ptr<const RequestSettings> SharedRequestSnapshot() const;
  // One setting, without copying the others (the TLS layer asks for the
  // pass phrase on every handshake).
  template <typename T>
  T Read(T ConsoleSettingsData::*field) const {
    std::scoped_lock guard(lock_);
    return data_.*field;
  }
  // One setting; readers see the old value or the new one.
  template <typename T, typename V>
  void Write(T ConsoleSettingsData::*field, V&& value) {
    std::scoped_lock guard(lock_);
    data_.*field = std::forward<V>(value);
    requestSnapshot_.reset();
  }
  // Changes the settings at once, as one step that readers see whole. The
  // change runs under the lock: it must be short and must not use these
  // settings itself.
  void Update(const std::function<void(ConsoleSettingsData&)>& change);

 private:
  mutable std::mutex lock_;
  ConsoleSettingsData data_;
  // Made from data_ on demand; dropped by every change.
  mutable std::shared_ptr<const RequestSettings> requestSnapshot_;
};

}  // namespace cw
