#pragma once

// The server console as a model: the settings, the log sink, the HTTP server
// with its handlers wired, and the start/stop operation. A view (the window,
// or the headless front-end) edits the settings, forwards the operator's
// actions and shows the state and the drained log; everything here runs
// without a window toolkit.
//
// ToggleServer, CloseQuery, UseSslClick and EndSelectedSession belong to the
// main thread; the handlers run on the server's threads and reach the
// console only through the settings' short lock and the log sink.

#include <functional>
#include <memory>
#include <string>

#include "console/CertificateStore.h"
#include "console/ConsoleLog.h"
#include "console/ConsoleSettings.h"
#include "console/ServerAddresses.h"
#include "handlers/DocumentHandler.h"
#include "handlers/HandlerHost.h"
#include "http/CwCompression.h"
#include "http/CwHTTPServer.h"
#include "http/CwLiveReload.h"
#include "http/CwLiveReloadInjection.h"
#include "http/CwRequestCapture.h"
#include "support/CwFolderWatcher.h"
#include "tls/CwSSLOpenSSL.h"

namespace cw {

class ConsoleModel : public HandlerHost {
 public:
  static constexpr std::string_view ApplicationTitle = "CorvaneWebServer";
  static constexpr std::string_view InactiveTitle = "CorvaneWebServer - Inactive";
  static constexpr std::string_view ActiveTitle = "CorvaneWebServer - Active";
  // Design-time session settings of the server.
  static constexpr std::int32_t SessionTimeOutMs = 1200000;

  // Start-up: the server with its design-time settings and event wiring, the
  // log sink, the default web root (the executable's folder followed by
  // "Web") and the inactive title.
  ConsoleModel();
  // Shutdown: the server stops (ending its sessions and connections) before
  // the handlers and the log sink go.
  ~ConsoleModel() override;
  ConsoleModel(const ConsoleModel&) = delete;
  ConsoleModel& operator=(const ConsoleModel&) = delete;

  ConsoleSettings& Settings() noexcept { return settings_; }
  ConsoleLog& Log() noexcept { return log_; }
  TCwHTTPServer& HTTPServer() noexcept { return *httpServer_; }
  DocumentHandler& Handler() noexcept { return *documentHandler_; }
  // The TLS server intercept, attached to the server by a start with
  // "Use SSL".
  TCwServerInterceptOpenSSL& ConsoleTlsIntercept() noexcept { return *consoleTlsIntercept_; }
  // Where a TLS start takes CAcert.pem, WSScert.pem and WSSkey.pem from,
  // with a trailing "/": the folder set, else the executable's "Cert/" when
  // it holds the files, else the user's (see CertificateStore). Read at
  // each start.
  std::string CertFolder() const;
  // The settings' CertFolder (what --cert-folder gives).
  void SetCertFolder(std::string folder);
  // Where a new certificate goes: the folder set, else the executable's
  // "Cert/" when it can be written, else the user's.
  std::string NewCertFolder() const;
  // The kept authority and the certificates made from it.
  CertificateStore& Certificates() noexcept { return certificates_; }
  // None of the three files is in CertFolder(): a TLS start would serve
  // nothing.
  bool CertificateMissing() const;
  // A server certificate from the kept authority (made first if there is
  // none) into NewCertFolder(); returns the folder. Raises with the reason.
  std::string MakeCertificate();
  // The authority browsers are to trust: the certificate folder's
  // CAcert.pem when there is one, else the kept authority's.
  std::string AuthorityFile() const;
  // What the install page offers for the certificate folder: the authority
  // when it is the kept one and signed the server certificate, else an
  // offer without it. Raises ECwCertificateError or
  // ECwOSSLCouldNotLoadSSLLibrary when the authority cannot be read.
  TCwTrustOffer TrustOfferFor(const std::string& folder) const;

  // Live reload's streams and events; attached to the server by a start
  // with LiveReload on.
  TCwLiveReload& LiveReload() noexcept { return *liveReload_; }
  // Pages connected for live reload now; any thread.
  std::size_t LivePages() const { return liveReload_->StreamCount(); }
  // Called on a connection's thread whenever LivePages changes; like the
  // log's wake-up it must only arrange for the view to look later. Set it
  // before the first start.
  void SetLivePagesWakeUp(std::function<void()> wakeUp) { livePagesWakeUp_ = std::move(wakeUp); }

  // The record of every request and its answer, kept while capturing: the
  // window's request view, or --har. Off, the server's lists do not hold
  // it and requests pay nothing for it. Takes effect at the next start.
  TCwRequestCapture& Capture() noexcept { return capture_; }
  bool Capturing() const noexcept { return capturing_; }
  void SetCapturing(bool value) noexcept { capturing_ = value; }
  // Where browsers open the server while it is active (with the scheme of
  // the start); empty while inactive.
  const ServerAddresses& Addresses() const noexcept { return addresses_; }

  // The Activate action's ticked state.
  bool Activated() const noexcept { return activated_; }
  const std::string& Title() const noexcept { return title_; }
  // Whether the port, root, authentication, log and session settings may be
  // edited: exactly while the action is unticked.
  bool SettingsEditable() const noexcept { return !activated_; }
  // Why the last start attempt failed, as the line it logged (logged only
  // while the log is on; kept here in every case); empty after a start that
  // succeeded and after a stop.
  const std::string& StartFailure() const noexcept { return startFailure_; }

  // The Activate action: starts when inactive, stops when active.
  void ToggleServer();
  // Closing the view: stops the server when it is active.
  void CloseQuery();
  // The "Use SSL" tick: puts the scheme's port into the port text.
  void UseSslClick(bool ticked);
  // Double-click on the session list: ends the session of the selected
  // entry; an empty selection does nothing.
  void EndSelectedSession(const std::string& selectedId);

  // The option steps of a start and of a stop. A start without "Use SSL"
  // also detaches an intercept an earlier failed start left attached, so
  // that unticking the option always means plain HTTP.
  void ApplyRequestOptions();
  void DetachTlsIntercept();

  // Handlers of the TLS intercept; called on connection threads.
  void LogTlsStatus(const std::string& Msg);
  // The pass phrase goes straight from the settings to the TLS layer; it is
  // never logged or kept anywhere else.
  void SupplyKeyPassPhrase(std::string& Password);

  // HandlerHost.
  RequestSettings ReadRequestSettings() const override;
  std::shared_ptr<const RequestSettings> SharedRequestSettings() const override;
  void LogLine(std::string text) override;
  bool LogEnabled() const override { return log_.LogEnabled(); }
  void ToggleSessionEntry(std::string id) override;

  // Connection events of the server.
  void HTTPServerConnect(TCwPeerThread& AThread);
  void HTTPServerDisconnect(TCwPeerThread& AThread);
  void HTTPServerCommandOther(TCwPeerThread& Thread, const std::string& asCommand,
                              const std::string& asData, const std::string& asVersion);

 private:
  void StartServer();
  void StopServer();
  // The watcher of a start with LiveReload on; a tree that cannot be
  // watched is logged and the server runs without it.
  void StartWatching(const std::string& webRoot);
  // Runs on the watcher's thread.
  void PublishChange(const TCwFolderChange& change);
  void RefuseStart(std::string line);
  // The TLS start's certificate steps: renewal of a certificate from the
  // kept authority, then the files read once, with one line when they
  // cannot be used.
  void PrepareTlsFiles(const std::string& folder);
  // The folder the settings name, with a trailing "/"; empty when none.
  std::string ChosenCertFolder() const;

  ConsoleSettings settings_;
  ConsoleLog log_;
  bool activated_ = false;
  std::string title_;
  std::string startFailure_;
  ServerAddresses addresses_;
  std::unique_ptr<TCwHTTPServer> httpServer_;
  std::unique_ptr<DocumentHandler> documentHandler_;
  std::shared_ptr<TCwServerInterceptOpenSSL> consoleTlsIntercept_;
  std::string executableFolder_;
  CertificateStore certificates_;
  std::shared_ptr<TCwLiveReload> liveReload_;
  TCwLiveReloadInjection liveReloadInjection_;
  // Kept across starts, with the compressed files it holds.
  TCwCompression compression_{httpServer_->ServerMimeTable()};
  TCwRequestCapture capture_;
  bool capturing_ = false;
  // Live reload is on for the running server (chosen at its start).
  bool liveReloadOn_ = false;
  std::function<void()> livePagesWakeUp_;
  // Declared after what its thread reaches (the log and live reload), so
  // that it stops first.
  std::unique_ptr<TCwFolderWatcher> watcher_;
};

}  // namespace cw
