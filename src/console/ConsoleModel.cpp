#include "console/ConsoleModel.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <exception>
#include <typeinfo>

#include "console/ExecutableFolder.h"
#include "console/PortText.h"
#include "console/UpstreamTls.h"
#include "socket/CwLocalAddresses.h"
#include "support/CwException.h"
#include "support/CwFormat.h"
#include "support/CwGlobal.h"
#include "support/CwHttpGrammar.h"
#include "tcp/CwThreadMgrPool.h"

namespace cw {

namespace {

// The class name for the start failure line: the engine's own classes name
// themselves; anything else is named by its type.
std::string ClassNameOf(const std::exception& error) {
  if (const auto* own = dynamic_cast<const ECwException*>(&error)) return own->ClassName();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(typeid(error).name());
}

}  // namespace

ConsoleModel::ConsoleModel()
    : title_(InactiveTitle), httpServer_(std::make_unique<TCwHTTPServer>()) {
  executableFolder_ = ExecutableFolder();
  settings_.Update(
      [&](ConsoleSettingsData& data) { data.WebRoot = SampleSiteFolder(executableFolder_); });
  documentHandler_ = std::make_unique<DocumentHandler>(*this, *httpServer_);
  liveReload_ = std::make_shared<TCwLiveReload>();
  liveReload_->OnStreamCountChanged = [this](std::size_t) {
    if (livePagesWakeUp_) livePagesWakeUp_();
  };
  liveReload_->ReadCorsOrigins = [this] { return ReadRequestSettings().CorsOrigins; };
  liveReload_->OnRefusal = [this](const std::string& line) { LogLine(line); };

  // Made idle: OpenSSL is loaded, and the files read, only by the first
  // connection of a TLS start.
  consoleTlsIntercept_ = std::make_shared<TCwServerInterceptOpenSSL>();
  TCwSSLOptions& tls = consoleTlsIntercept_->SSLOptions();
  tls.Method = TCwSSLVersion::sslvSSLv23;
  tls.Mode = TCwSSLMode::sslmUnassigned;
  tls.VerifyMode = {};
  tls.VerifyDepth = 0;

  TCwHTTPServer& server = *httpServer_;
  server.SetThreadMgr(std::make_shared<TCwThreadMgrPool>());
  server.SetAutoStartSession(true);
  server.SetSessionTimeOut(SessionTimeOutMs);
  server.OnCommandGet = [this](TCwPeerThread& AThread, TCwHTTPRequestInfo& RequestInfo,
                               TCwHTTPResponseInfo& ResponseInfo) {
    documentHandler_->HTTPServerCommandGet(AThread, RequestInfo, ResponseInfo);
  };
  server.OnCommandGetQuick = [this](const TCwQuickQuestion& question) {
    return documentHandler_->AnswersQuickly(question);
  };
  server.OnCommandOther = [this](TCwPeerThread& Thread, const std::string& asCommand,
                                 const std::string& asData, const std::string& asVersion) {
    HTTPServerCommandOther(Thread, asCommand, asData, asVersion);
  };
  server.OnConnect = [this](TCwPeerThread& AThread) { HTTPServerConnect(AThread); };
  server.OnDisconnect = [this](TCwPeerThread& AThread) { HTTPServerDisconnect(AThread); };
  server.OnSessionStart = [this](TCwHTTPSession& Sender) {
    documentHandler_->Sessions().HTTPServerSessionStart(Sender);
  };
  server.OnSessionEnd = [this](TCwHTTPSession& Sender) {
    documentHandler_->Sessions().HTTPServerSessionEnd(Sender);
  };
}

ConsoleModel::~ConsoleModel() {
  watcher_.reset();
  // Releasing the server stops it; its last session and connection events
  // still reach the handlers and the log sink, which go after it.
  httpServer_.reset();
}

void ConsoleModel::ToggleServer() {
  activated_ = !activated_;
  log_.ClearSessionEntries();
  TCwHTTPServer& server = *httpServer_;
  const ConsoleSettingsData settings = settings_.Snapshot();

  // A port out of range is refused below rather than bound: the socket
  // layer would quietly keep only its low 16 bits.
  const PortReading port = ReadPortText(settings.PortText);
  if (!server.Active()) {
    server.Bindings().Clear();
    server.SetDefaultPort(port.Result == PortReading::Kind::Port ? port.Port : DefaultPort);
    TCwSocketHandle& binding = server.Bindings().AddBinding();
    binding.SetIP(settings.BindAddress);
  }

  if (activated_) {
    startFailure_.clear();
    if (!IsExistingFolder(settings.WebRoot)) {
      RefuseStart(FormatText("Web root folder (%s) not found.", {settings.WebRoot}));
    } else if (port.Result == PortReading::Kind::OutOfRange) {
      RefuseStart(FormatText("Port %s is out of range (1-65535).", {settings.PortText}));
    } else {
      StartServer();
    }
  } else {
    StopServer();
  }
}

void ConsoleModel::RefuseStart(std::string line) {
  LogLine(line);
  startFailure_ = std::move(line);
  activated_ = false;
}

void ConsoleModel::StartServer() {
  TCwHTTPServer& server = *httpServer_;
  try {
    const ConsoleSettingsData settings = settings_.Snapshot();
    log_.SetLogEnabled(settings.EnableLog);
    ApplyRequestOptions();
    server.SetActive(true);
    title_ = ActiveTitle;
    const TCwSocketHandle& binding = server.Bindings().BindingAt(0);
    LogLine(FormatText("Listening for HTTP connections on %s:%d.", {binding.IP(), binding.Port()}));
    if (liveReloadOn_) StartWatching(settings.WebRoot);
    const std::string bound = binding.IP();
    std::vector<std::string> network;
    if (bound.empty() || bound == "0.0.0.0") network = LocalNetworkAddresses();
    // Offer only what works: a phone sent to an address the certificate
    // leaves out meets a certificate error.
    if (settings.UseSsl) network = AddressesCovered(CertFolder() + ServerCertFileName, network);
    const std::shared_ptr<const TCwTrustOffer> offer = consoleTlsIntercept_->TrustOffer();
    addresses_ = AddressesOf(settings.UseSsl, bound, binding.Port(), network,
                             offer && !offer->AuthorityDer.empty());
  } catch (const std::exception& error) {
    activated_ = false;
    title_ = InactiveTitle;
    std::string line = FormatText("Exception %s in Activate. Error is: \"%s\".",
                                  {ClassNameOf(error), std::string(error.what())});
    LogLine(line);
    startFailure_ = std::move(line);
  }
}

void ConsoleModel::StopServer() {
  watcher_.reset();
  httpServer_->SetActive(false);
  title_ = InactiveTitle;
  addresses_ = {};
  DetachTlsIntercept();
  // The sessions the stop ended toggled their ids back into the list after
  // the clear above; they no longer exist, so the list starts empty again.
  log_.ClearSessionEntries();
  startFailure_.clear();
  LogLine("Stop listening.");
}

void ConsoleModel::CloseQuery() {
  if (httpServer_->Active()) ToggleServer();
}

void ConsoleModel::UseSslClick(bool ticked) {
  settings_.Update([ticked](ConsoleSettingsData& data) {
    data.UseSsl = ticked;
    data.PortText = DefaultPortText(ticked);
  });
}

void ConsoleModel::EndSelectedSession(const std::string& selectedId) {
  if (selectedId.empty()) return;
  httpServer_->EndSessionById(selectedId);
}

void ConsoleModel::ApplyRequestOptions() {
  const ConsoleSettingsData settings = settings_.Snapshot();
  httpServer_->SetSessionState(settings.ManageSessions);
  httpServer_->SetKeepAlive(settings.KeepAlive);
  liveReloadOn_ = settings.LiveReload;
  std::vector<TCwRequestHandler*> handlers =
      documentHandler_->RequestHandlers(liveReloadOn_ ? liveReload_.get() : nullptr);
  // Injection comes before compression, so that an injected page is
  // compressed too.
  std::vector<TCwResponseFilter*> filters;
  if (liveReloadOn_) filters.push_back(&liveReloadInjection_);
  if (settings.Compress) filters.push_back(&compression_);
  // First and last: the capture sees the request as it came and the answer
  // as it goes out, whichever stage answers.
  if (capturing_) {
    handlers.insert(handlers.begin(), &capture_);
    filters.push_back(&capture_);
  }
  httpServer_->SetRequestHandlers(std::move(handlers));
  httpServer_->SetResponseFilters(std::move(filters));
  // OPTIONS is answered only with cross-origin requests on; otherwise it
  // stays another command, which is logged and not answered.
  documentHandler_->SetAnswersPreflight(settings.CrossOrigin);
  documentHandler_->Proxy().SetHasRules(!settings.ProxyRules.empty());
  documentHandler_->Proxy().SetLiveReload(liveReloadOn_);
  documentHandler_->Proxy().Pool().SetTls(MakeUpstreamTls(certificates_.AuthorityCertFile()));
  TCwUpstreamTimeouts timeouts;
  if (const auto seconds = ProxyIdleSeconds(settings.ProxyTimeoutText))
    timeouts.IdleMs = *seconds * 1000;
  documentHandler_->Proxy().Pool().SetTimeouts(timeouts);
  documentHandler_->SetCertificateNames({});
  if (!settings.UseSsl) {
    DetachTlsIntercept();
    return;
  }
  TCwServerInterceptOpenSSL& intercept = *consoleTlsIntercept_;
  intercept.SetTrustOffer(nullptr);
  TCwSSLOptions& options = intercept.SSLOptions();
  const std::string folder = CertFolder();
  options.Method = TCwSSLVersion::sslvSSLv23;
  options.RootCertFile = folder + CaCertFileName;
  options.CertFile = folder + ServerCertFileName;
  options.KeyFile = folder + ServerKeyFileName;
  // Without a list no protocol is agreed, and clients speak HTTP/1.1.
  options.ApplicationProtocols =
      settings.Http2 ? std::vector<std::string>{"h2", "http/1.1"} : std::vector<std::string>{};
  intercept.OnStatusInfo = [this](const std::string& Msg) { LogTlsStatus(Msg); };
  intercept.OnGetPassword = [this](std::string& Password) { SupplyKeyPassPhrase(Password); };
  httpServer_->SetIntercept(consoleTlsIntercept_);
  PrepareTlsFiles(folder);
  try {
    intercept.SetTrustOffer(std::make_shared<const TCwTrustOffer>(TrustOfferFor(folder)));
  } catch (const std::exception& error) {
    LogLine(std::string("Use SSL: the install page offers nothing: ") + error.what());
  }
  // A browser pointed at a name the certificate holds was pointed at this
  // server.
  documentHandler_->SetCertificateNames(certificates_.Status(folder).NameList);
}

void ConsoleModel::PrepareTlsFiles(const std::string& folder) {
  TCwServerInterceptOpenSSL& intercept = *consoleTlsIntercept_;
  try {
    const MachineNames names = CurrentMachineNames();
    if (const auto why = certificates_.RenewReason(folder, names, std::time(nullptr))) {
      certificates_.MakeServerCertificate(folder, names);
      LogLine("Use SSL: made a new certificate in " + folder + " (the old one " + *why + ").");
    }
  } catch (const std::exception& error) {
    LogLine("Use SSL: could not make a new certificate in " + folder + ": " + error.what());
  }
  if (CertificateMissing()) {
    LogLine("Use SSL: no certificate in " + folder +
            " (make one with --make-cert); every connection is closed until there is one.");
    return;
  }
  // The files are read now, once per start, so that a missing file or a
  // wrong pass phrase is said at once in one line; the server still starts,
  // and each connection tries the files again until they can be used.
  try {
    intercept.Initialise();
  } catch (const std::exception&) {
    LogLine("Use SSL: " + intercept.SetupFailure() +
            "; every connection is closed until the files can be used.");
  }
}

std::string ConsoleModel::CertFolder() const {
  if (std::string folder = ChosenCertFolder(); !folder.empty()) return folder;
  return ChooseCertFolder(executableFolder_ + "Cert/", certificates_.DataFolder() + "Cert/");
}

std::string ConsoleModel::NewCertFolder() const {
  if (std::string folder = ChosenCertFolder(); !folder.empty()) return folder;
  return FolderForNewCertificates(executableFolder_ + "Cert/",
                                  certificates_.DataFolder() + "Cert/");
}

bool ConsoleModel::CertificateMissing() const {
  const std::string folder = CertFolder();
  for (const char* name : {CaCertFileName, ServerCertFileName, ServerKeyFileName})
    if (::access((folder + name).c_str(), F_OK) == 0) return false;
  return true;
}

std::string ConsoleModel::AuthorityFile() const {
  const std::string inFolder = CertFolder() + CaCertFileName;
  return ::access(inFolder.c_str(), R_OK) == 0 ? inFolder : certificates_.AuthorityCertFile();
}

TCwTrustOffer ConsoleModel::TrustOfferFor(const std::string& folder) const {
  const std::optional<std::string> authority = certificates_.OfferedAuthority(folder);
  return authority ? cw::TrustOfferFor(*authority) : TCwTrustOffer{};
}

std::string ConsoleModel::MakeCertificate() {
  const std::string folder = NewCertFolder();
  certificates_.MakeServerCertificate(folder, CurrentMachineNames());
  return folder;
}

void ConsoleModel::StartWatching(const std::string& webRoot) {
  try {
    watcher_ = std::make_unique<TCwFolderWatcher>(
        webRoot, [this](const TCwFolderChange& change) { PublishChange(change); },
        [this](const std::string& text) { LogLine(text); });
  } catch (const std::exception& error) {
    LogLine(FormatText("Live reload cannot watch %s: %s", {webRoot, std::string(error.what())}));
  }
}

void ConsoleModel::PublishChange(const TCwFolderChange& change) {
  const std::size_t pages = liveReload_->Publish(change);
  if (!LogEnabled()) return;
  std::string paths;
  for (const std::string& path : change.Paths) {
    if (!paths.empty()) paths += ", ";
    paths += path;
  }
  if (change.More) paths += paths.empty() ? "(everything)" : ", ...";
  LogLine(FormatText("Reloading %d pages: %s", {static_cast<std::int64_t>(pages), paths}));
}

void ConsoleModel::SetCertFolder(std::string folder) {
  settings_.Update([&](ConsoleSettingsData& data) { data.CertFolder = std::move(folder); });
}

std::string ConsoleModel::ChosenCertFolder() const {
  std::string folder = settings_.Read(&ConsoleSettingsData::CertFolder);
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

void ConsoleModel::LogTlsStatus(const std::string& Msg) {
  LogLine(Msg);
}

void ConsoleModel::SupplyKeyPassPhrase(std::string& Password) {
  Password = settings_.Read(&ConsoleSettingsData::KeyPassPhrase);
}

void ConsoleModel::DetachTlsIntercept() {
  httpServer_->SetIntercept(nullptr);
}

RequestSettings ConsoleModel::ReadRequestSettings() const {
  return settings_.RequestSnapshot();
}

std::shared_ptr<const RequestSettings> ConsoleModel::SharedRequestSettings() const {
  return settings_.SharedRequestSnapshot();
}

void ConsoleModel::LogLine(std::string text) {
  log_.LogLine(std::move(text));
}

void ConsoleModel::ToggleSessionEntry(std::string id) {
  log_.ToggleSessionEntry(std::move(id));
}

void ConsoleModel::HTTPServerConnect(TCwPeerThread& AThread) {
  // Only HTTP/2 says so: HTTP/1.1's line stays as it always was.
  TCwTCPConnection* connection = AThread.PeerConnection();
  LogLine(connection != nullptr && TCwHTTPServer::SpeaksHttp2(*connection)
              ? "User logged in (HTTP/2)"
              : "User logged in");
}

void ConsoleModel::HTTPServerDisconnect(TCwPeerThread&) {
  LogLine("User logged out");
}

void ConsoleModel::HTTPServerCommandOther(TCwPeerThread&, const std::string& asCommand,
                                          const std::string&, const std::string&) {
  LogLine("Command other: " + AsciiUpper(asCommand));
}

}  // namespace cw
