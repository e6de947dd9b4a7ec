#include "window/RememberedSettings.h"

#include <QSettings>
#include <QStandardPaths>

#include "console/ConsoleSettings.h"
#include "console/ServeOptions.h"

namespace cw {

namespace {

const QString PortKey = QStringLiteral("server/port");
const QString RootKey = QStringLiteral("server/webRoot");
const QString AuthKey = QStringLiteral("server/requireAuthentication");
const QString SessionsKey = QStringLiteral("server/manageSessions");
const QString LogKey = QStringLiteral("server/enableLog");
const QString SslKey = QStringLiteral("server/useSsl");
const QString LiveReloadKey = QStringLiteral("server/liveReload");
const QString SpaKey = QStringLiteral("options/singlePageApp");
const QString CorsKey = QStringLiteral("options/crossOrigin");
const QString IsolateKey = QStringLiteral("options/crossOriginIsolation");
const QString ListKey = QStringLiteral("options/listFolders");
const QString HeadersKey = QStringLiteral("options/extraHeaders");
const QString RecentKey = QStringLiteral("window/recentRoots");
const QString SizeKey = QStringLiteral("window/size");
const QString SplitterKey = QStringLiteral("window/splitter");

QStringList HeaderLines(const std::vector<ExtraHeader>& headers) {
  QStringList lines;
  for (const ExtraHeader& header : headers)
    lines.append(QString::fromStdString(ExtraHeaderLine(header)));
  return lines;
}

// The value each remembered key has in the settings now.
std::map<QString, QVariant> ValuesOf(const ConsoleSettings& settings) {
  const ConsoleSettingsData data = settings.Snapshot();
  return {
      {PortKey, QString::fromStdString(data.PortText)},
      {RootKey, QString::fromStdString(data.WebRoot)},
      {AuthKey, data.RequireAuthentication},
      {SessionsKey, data.ManageSessions},
      {LogKey, data.EnableLog},
      {SslKey, data.UseSsl},
      {LiveReloadKey, data.LiveReload},
      {SpaKey, data.SinglePageApp},
      {CorsKey, data.CrossOrigin},
      {IsolateKey, data.CrossOriginIsolation},
      {ListKey, data.ListFolders},
      {HeadersKey, HeaderLines(data.ExtraHeaders)},
  };
}

}  // namespace

QString RememberedSettings::DefaultFileName() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/corvane-web-server/settings.conf");
}

RememberedSettings::RememberedSettings(const QString& fileName)
    : store_(std::make_unique<QSettings>(fileName, QSettings::IniFormat)) {}

RememberedSettings::~RememberedSettings() = default;

QString RememberedSettings::FileName() const {
  return store_->fileName();
}

void RememberedSettings::LoadInto(ConsoleSettings& settings) const {
  const QSettings& store = *store_;
  const auto text = [&](const QString& key, auto set) {
    if (store.contains(key)) set(store.value(key).toString().toStdString());
  };
  const auto flag = [&](const QString& key, auto set) {
    if (store.contains(key)) set(store.value(key).toBool());
  };
  text(PortKey, [&](std::string v) { settings.SetPortText(std::move(v)); });
  text(RootKey, [&](std::string v) { settings.SetWebRoot(std::move(v)); });
  flag(AuthKey, [&](bool v) { settings.SetRequireAuthentication(v); });
  flag(SessionsKey, [&](bool v) { settings.SetManageSessions(v); });
  flag(LogKey, [&](bool v) { settings.SetEnableLog(v); });
  flag(SslKey, [&](bool v) { settings.SetUseSsl(v); });
  flag(LiveReloadKey, [&](bool v) { settings.SetLiveReload(v); });
  flag(SpaKey, [&](bool v) { settings.SetSinglePageApp(v); });
  flag(CorsKey, [&](bool v) { settings.SetCrossOrigin(v); });
  flag(IsolateKey, [&](bool v) { settings.SetCrossOriginIsolation(v); });
  flag(ListKey, [&](bool v) { settings.SetListFolders(v); });
  if (store.contains(HeadersKey)) {
    // The file may have been edited by hand: a line the command line would
    // refuse is dropped.
    std::vector<ExtraHeader> headers;
    for (const QString& line : store.value(HeadersKey).toStringList()) {
      ExtraHeader header;
      if (ReadExtraHeader(line.toStdString(), header).empty()) headers.push_back(header);
    }
    settings.SetExtraHeaders(std::move(headers));
  }
}

void RememberedSettings::NoteCommandLine(const ServeOptions& options,
                                         const ConsoleSettings& settings) {
  const std::map<QString, QVariant> now = ValuesOf(settings);
  std::vector<QString> given;
  // --ssl also puts the scheme's port into the port text.
  if (options.PortText || options.UseSsl) given.push_back(PortKey);
  if (options.WebRoot) given.push_back(RootKey);
  if (options.RequireAuthentication) given.push_back(AuthKey);
  if (options.ManageSessions) given.push_back(SessionsKey);
  if (!options.EnableLog) given.push_back(LogKey);
  if (options.UseSsl) given.push_back(SslKey);
  if (options.LiveReload) given.push_back(LiveReloadKey);
  if (options.SinglePageApp) given.push_back(SpaKey);
  if (options.CrossOrigin) given.push_back(CorsKey);
  if (options.CrossOriginIsolation) given.push_back(IsolateKey);
  if (options.ListFolders) given.push_back(ListKey);
  if (!options.ExtraHeaders.empty()) given.push_back(HeadersKey);
  for (const QString& key : given) commandLine_[key] = now.at(key);
}

void RememberedSettings::SaveFrom(const ConsoleSettings& settings) {
  for (const auto& [key, value] : ValuesOf(settings)) {
    const auto given = commandLine_.find(key);
    if (given != commandLine_.end() && given->second == value) continue;
    store_->setValue(key, value);
  }
  store_->sync();
}

QStringList RememberedSettings::RecentRoots() const {
  return store_->value(RecentKey).toStringList().mid(0, MaxRecentRoots);
}

void RememberedSettings::AddRecentRoot(const QString& root) {
  if (root.isEmpty()) return;
  QStringList roots = RecentRoots();
  roots.removeAll(root);
  roots.prepend(root);
  store_->setValue(RecentKey, roots.mid(0, MaxRecentRoots));
  store_->sync();
}

QSize RememberedSettings::WindowSize() const {
  return store_->value(SizeKey).toSize();
}

QByteArray RememberedSettings::SplitterState() const {
  return store_->value(SplitterKey).toByteArray();
}

void RememberedSettings::SaveWindow(const QSize& size, const QByteArray& splitterState) {
  store_->setValue(SizeKey, size);
  store_->setValue(SplitterKey, splitterState);
  store_->sync();
}

}  // namespace cw
