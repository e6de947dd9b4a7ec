#pragma once

// Shared pieces of the window tests: a window over a console on a temporary
// web root, listening on a free loopback port, and the listening port read
// back from its log line.

#include <QApplication>
#include <QDialog>
#include <QListView>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

#include "common/TempFolder.h"
#include "console/ConsoleModel.h"
#include "window/WebServerMain.h"

namespace cw::test {

inline std::unique_ptr<ConsoleModel> ModelOn(const TempFolder& tree) {
  auto model = std::make_unique<ConsoleModel>();
  model->Settings().Write(&ConsoleSettingsData::WebRoot, tree.Path("Web"));
  model->Settings().Write(&ConsoleSettingsData::PortText, "0");
  model->Settings().Write(&ConsoleSettingsData::BindAddress, "127.0.0.1");
  return model;
}

// The rows a list view shows.
inline QStringList RowsOf(const QListView& list) {
  QStringList rows;
  const QAbstractItemModel& model = *list.model();
  for (int row = 0; row < model.rowCount(); ++row)
    rows.append(model.index(row, 0).data().toString());
  return rows;
}

// The port of "Listening for HTTP connections on 127.0.0.1:<port>." among
// the rows; 0 when there is none.
inline int ListeningPortIn(const QStringList& rows) {
  const QString prefix = QStringLiteral("Listening for HTTP connections on 127.0.0.1:");
  for (const QString& row : rows)
    if (row.startsWith(prefix) && row.endsWith(QLatin1Char('.')))
      return row.mid(prefix.size(), row.size() - prefix.size() - 1).toInt();
  return 0;
}

// The control of that type and object name inside parent; a missing one
// ends the run with its name, so that a renamed control shows at once.
template <typename Widget>
Widget& Find(QWidget& parent, const char* name) {
  auto* widget = parent.findChild<Widget*>(QString::fromLatin1(name));
  if (!widget) qFatal("no control %s", name);
  return *widget;
}

// Runs `answer` on the modal dialog of type Dialog that the next action
// opens. Should another window be modal, or none, every dialog of the owner
// is rejected so that the test fails instead of hanging.
template <typename Dialog>
void AnswerNextModal(QWidget& owner, std::function<void(Dialog&)> answer, bool& seen) {
  seen = false;
  QTimer::singleShot(0, &owner, [&owner, answer, &seen] {
    if (auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget())) {
      seen = true;
      answer(*dialog);
      return;
    }
    for (auto* dialog : owner.findChildren<QDialog*>()) dialog->reject();
  });
}

}  // namespace cw::test
