#include <QFileInfo>
#include <QLineEdit>
#include <QTest>

#include "common/TempFolder.h"
#include "window/FolderBrowseDialog.h"

namespace cw {

class FolderBrowseDialogTest : public QObject {
  Q_OBJECT

 private slots:
  void ConfirmsBeforeMakingAFolder_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("existing folder: no question") << "Web" << false << false << true;
    QTest::newRow("missing folder, confirmed: made") << "New/Site" << true << true << true;
    QTest::newRow("missing folder, declined: stays open") << "New/Site" << false << true << false;
  }
  // Catches a folder made without asking, a refusal that still closes the
  // dialog, and a dialog that will not take a folder it has just made.
  void ConfirmsBeforeMakingAFolder() {
    QFETCH(QString, typed);
    QFETCH(bool, answer);
    QFETCH(bool, asked);
    QFETCH(bool, accepted);
    test::TempFolder tree;
    tree.MakeFolder("Web");
    const QString folder = QString::fromStdString(tree.Path(typed.toStdString()));
    FolderBrowseDialog dialog(nullptr, QString::fromStdString(tree.Path()));
    QStringList questions;
    dialog.ConfirmCreate = [&](const QString& missing) {
      questions.append(missing);
      return answer;
    };
    dialog.show();
    // As the operator types it into the name field.
    QLineEdit* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    QVERIFY(name);
    name->setText(folder);
    dialog.accept();
    QCOMPARE(questions, asked ? QStringList{folder} : QStringList{});
    QCOMPARE(dialog.result() == QDialog::Accepted, accepted);
    QCOMPARE(dialog.isVisible(), !accepted);
    QCOMPARE(QFileInfo(folder).isDir(), accepted);
    if (accepted) QCOMPARE(dialog.ChosenFolder(), folder);
  }
};

}  // namespace cw

QTEST_MAIN(cw::FolderBrowseDialogTest)
#include "FolderBrowseDialogTest.moc"
