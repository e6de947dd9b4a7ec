#pragma once

// What the window remembers between runs, in the user's config folder
// ($XDG_CONFIG_HOME/corvane-web-server/settings.conf): the port, the web
// root, the options, the window's size and splitter, and the last web roots
// served. The user name, the password and the key's pass phrase are never
// written.
//
// The command line applies to its run only: a setting it gave keeps its
// remembered value unless the operator changed it in the window.

#include <QByteArray>
#include <QSize>
#include <QStringList>
#include <QVariant>
#include <map>
#include <memory>

class QSettings;

namespace cw {

class ConsoleSettings;
struct ServeOptions;

class RememberedSettings {
 public:
  static constexpr int MaxRecentRoots = 5;

  // The file in the user's config folder.
  static QString DefaultFileName();

  explicit RememberedSettings(const QString& fileName = DefaultFileName());
  ~RememberedSettings();
  RememberedSettings(const RememberedSettings&) = delete;
  RememberedSettings& operator=(const RememberedSettings&) = delete;

  QString FileName() const;

  // Fills the settings with what was remembered; a setting never stored
  // keeps its value.
  void LoadInto(ConsoleSettings& settings) const;
  // After the command line was applied: the settings it gave, as they are now.
  void NoteCommandLine(const ServeOptions& options, const ConsoleSettings& settings);
  // Writes the settings, leaving out the secrets and what the command line
  // gave for this run alone.
  void SaveFrom(const ConsoleSettings& settings);

  // Newest first, at most MaxRecentRoots, each once.
  QStringList RecentRoots() const;
  void AddRecentRoot(const QString& root);

  // Invalid and empty when never stored.
  QSize WindowSize() const;
  QByteArray SplitterState() const;
  void SaveWindow(const QSize& size, const QByteArray& splitterState);

 private:
  std::unique_ptr<QSettings> store_;
  // Key to the value the command line gave it.
  std::map<QString, QVariant> commandLine_;
};

}  // namespace cw
