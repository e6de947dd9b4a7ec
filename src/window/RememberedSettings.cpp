#include "window/RememberedSettings.h"

#include <QSettings>
#include <QStandardPaths>
#include <utility>
#include <vector>

#include "console/ConsoleSettings.h"
#include "console/OptionTable.h"
#include "console/ServeOptions.h"

namespace cw {

namespace {

const QString RecentKey = QStringLiteral("window/recentRoots");
const QString SizeKey = QStringLiteral("window/size");
const QString SplitterKey = QStringLiteral("window/splitter");

QString KeyOf(const OptionRow& row) {
  return QString::fromLatin1(row.Key.data(), static_cast<qsizetype>(row.Key.size()));
}

QStringList ToStringList(const std::vector<std::string>& entries) {
  QStringList list;
  for (const std::string& entry : entries) list.append(QString::fromStdString(entry));
  return list;
}

QVariant ToVariant(const SettingValue& value) {
  if (const bool* on = std::get_if<bool>(&value)) return *on;
  if (const std::string* text = std::get_if<std::string>(&value))
    return QString::fromStdString(*text);
  return ToStringList(std::get<std::vector<std::string>>(value));
}

// What the file holds, as the row's kind of value. The file may have been
// edited by hand: an entry the command line would refuse is dropped.
SettingValue FromVariant(const QVariant& stored, const OptionRow& row) {
  switch (row.Kind) {
    case OptionKind::Switch:
      return stored.toBool();
    case OptionKind::List: {
      std::vector<std::string> entries;
      for (const QString& entry : stored.toStringList()) {
        std::string text = entry.toStdString();
        if (row.Check == nullptr || row.Check(text).empty()) entries.push_back(std::move(text));
      }
      return entries;
    }
    case OptionKind::Text:
    case OptionKind::Port:
    case OptionKind::Program:
    case OptionKind::EntryFlag:
      break;
  }
  return stored.toString().toStdString();
}

// The remembered rows: every option with a key.
template <typename Visit>
void ForEachRemembered(Visit visit) {
  for (const OptionRow& row : OptionTable())
    if (!row.Key.empty() && row.Get != nullptr) visit(row);
}

// The value each remembered key has in the settings now.
std::map<QString, QVariant> ValuesOf(const ConsoleSettings& settings) {
  const ConsoleSettingsData data = settings.Snapshot();
  std::map<QString, QVariant> values;
  ForEachRemembered([&](const OptionRow& row) { values[KeyOf(row)] = ToVariant(row.Get(data)); });
  return values;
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
  std::vector<std::pair<const OptionRow*, SettingValue>> stored;
  ForEachRemembered([&](const OptionRow& row) {
    const QString key = KeyOf(row);
    if (store_->contains(key)) stored.emplace_back(&row, FromVariant(store_->value(key), row));
  });
  settings.Update([&](ConsoleSettingsData& data) {
    for (const auto& [row, value] : stored) row->Set(data, value);
  });
}

void RememberedSettings::NoteCommandLine(const ServeOptions& options,
                                         const ConsoleSettings& settings) {
  const std::map<QString, QVariant> now = ValuesOf(settings);
  ForEachRemembered([&](const OptionRow& row) {
    if (options.Changes(row.Flag)) commandLine_[KeyOf(row)] = now.at(KeyOf(row));
  });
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
