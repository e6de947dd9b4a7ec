#include <QSignalSpy>
#include <QTest>

#include "window/LogListModel.h"

namespace cw {

class LogListModelTest : public QObject {
  Q_OBJECT

  static QStringList Rows(const LogListModel& model) {
    QStringList rows;
    for (int row = 0; row < model.rowCount(); ++row)
      rows.append(model.index(row).data().toString());
    return rows;
  }

 private slots:
  // Past its bound the model drops its oldest rows, and a batch larger than
  // the bound keeps only its newest lines, all in order.
  void KeepsTheNewestLinesInOrder() {
    LogListModel model(3);
    model.Append({"a", "b"});
    model.Append({"c", "d"});
    QCOMPARE(Rows(model), (QStringList{"b", "c", "d"}));
    model.Append({"e", "f", "g", "h"});
    QCOMPARE(Rows(model), (QStringList{"f", "g", "h"}));
  }

  // A batch is one insertion for the view, not one per line.
  void ABatchIsOneInsertion() {
    LogListModel model(100);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    model.Append({"1", "2", "3"});
    QCOMPARE(inserted.size(), 1);
    QCOMPARE(inserted.first().at(1).toInt(), 0);
    QCOMPARE(inserted.first().at(2).toInt(), 2);
  }

  // A request path with a line break must not split its row.
  void ShowsControlBytesEscaped() {
    LogListModel model(10);
    model.Append({"Command GET /a\r\nb"});
    QCOMPARE(Rows(model), QStringList{QStringLiteral("Command GET /a\\r\\nb")});
    QCOMPARE(model.index(0).data(Qt::ToolTipRole).toString(),
             QStringLiteral("Command GET /a\\r\\nb"));
  }
};

}  // namespace cw

QTEST_GUILESS_MAIN(cw::LogListModelTest)
#include "LogListModelTest.moc"
