#pragma once

// The console's settings. The view (or the headless front-end) writes them on
// the main thread; request handlers and the TLS layer read them from their
// own threads. Every access takes one short lock and hands out a copy, so no
// reader ever waits for the main thread.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "handlers/HandlerHost.h"

namespace cw {

struct ConsoleSettingsData {
  std::string PortText = "80";
  // Empty until start-up puts the executable's "Web" folder here.
  std::string WebRoot;
  bool RequireAuthentication = false;
  bool ManageSessions = false;
  bool EnableLog = true;
  bool UseSsl = false;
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
  // Options for web developers, read at every request (cross-origin
  // preflights at each start); all off by default.
  bool SinglePageApp = false;
  bool CrossOrigin = false;
  bool CrossOriginIsolation = false;
  bool ListFolders = false;
  std::vector<ExtraHeader> ExtraHeaders;
};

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

  std::string PortText() const;
  void SetPortText(std::string value);
  std::string WebRoot() const;
  void SetWebRoot(std::string value);
  bool RequireAuthentication() const;
  void SetRequireAuthentication(bool value);
  bool ManageSessions() const;
  void SetManageSessions(bool value);
  bool EnableLog() const;
  void SetEnableLog(bool value);
  bool UseSsl() const;
  void SetUseSsl(bool value);
  bool KeepAlive() const;
  void SetKeepAlive(bool value);
  bool LiveReload() const;
  void SetLiveReload(bool value);
  std::string AuthUserName() const;
  void SetAuthUserName(std::string value);
  std::string AuthPassword() const;
  void SetAuthPassword(std::string value);
  std::string KeyPassPhrase() const;
  void SetKeyPassPhrase(std::string value);
  std::string BindAddress() const;
  void SetBindAddress(std::string value);
  bool SinglePageApp() const;
  void SetSinglePageApp(bool value);
  bool CrossOrigin() const;
  void SetCrossOrigin(bool value);
  bool CrossOriginIsolation() const;
  void SetCrossOriginIsolation(bool value);
  bool ListFolders() const;
  void SetListFolders(bool value);
  std::vector<ExtraHeader> ExtraHeaders() const;
  // Checked by ReadExtraHeader before they come here.
  void SetExtraHeaders(std::vector<ExtraHeader> value);

 private:
  template <typename T>
  T Read(T ConsoleSettingsData::*field) const {
    std::scoped_lock guard(lock_);
    return data_.*field;
  }
  template <typename T>
  void Write(T ConsoleSettingsData::*field, T value) {
    std::scoped_lock guard(lock_);
    data_.*field = std::move(value);
  }

  mutable std::mutex lock_;
  ConsoleSettingsData data_;
};

}  // namespace cw
