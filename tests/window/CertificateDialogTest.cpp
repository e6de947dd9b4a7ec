#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "common/TempFolder.h"
#include "console/ConsoleModel.h"
#include "window/CertificateDialog.h"
#include "window/WebServerMain.h"
#include "window/WindowTestSupport.h"

namespace cw {

class CertificateDialogTest : public QObject {
  Q_OBJECT

 private:
  // A home and a data folder of the test's own, so that the kept authority
  // and the browser stores are the test's; "Use SSL" ticked with an empty
  // certificate folder.
  struct Fixture {
    test::TempFolder tree;
    std::unique_ptr<TfmWebServerMain> window;

    Fixture() {
      tree.Write("Web/index.html", "hello");
      qputenv("XDG_DATA_HOME", QByteArray::fromStdString(tree.Path("data")));
      auto model = test::ModelOn(tree);
      model->UseSslClick(true);
      model->Settings().Write(&ConsoleSettingsData::PortText, "0");
      model->SetCertFolder(Folder());
      window = std::make_unique<TfmWebServerMain>(std::move(model));
      window->show();
    }
    ~Fixture() { qunsetenv("XDG_DATA_HOME"); }
    std::string Folder() const { return tree.Path("Cert") + "/"; }
    std::string Home() const { return tree.Path("home"); }
    ConsoleModel& Model() { return window->Model(); }
    void ClickActivate() {
      auto* box = window->findChild<QCheckBox*>(QStringLiteral("cbActive"));
      QTest::mouseClick(box, Qt::LeftButton, {}, box->rect().center());
    }
  };

  static QStringList TrustTexts(QWidget& dialog) {
    QStringList texts;
    for (QLabel* label : dialog.findChildren<QLabel*>(QStringLiteral("lblTrust")))
      texts.append(label->text());
    return texts;
  }

 private slots:
  // Activate with "Use SSL" and no certificate asks first; yes makes one
  // and the start goes on with it, no starts without (and the log says so).
  void ActivateWithoutACertificateOffersToMakeOne_data() {
    QTest::addColumn<bool>("yes");
    QTest::newRow("yes") << true;
    QTest::newRow("no") << false;
  }
  void ActivateWithoutACertificateOffersToMakeOne() {
    QFETCH(bool, yes);
    Fixture f;
    bool seen = false;
    QString asked;
    test::AnswerNextModal<QMessageBox>(
        *f.window,
        [&](QMessageBox& box) {
          asked = box.text();
          box.button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
        },
        seen);
    f.ClickActivate();
    QVERIFY(seen);
    QCOMPARE(asked, QStringLiteral("No certificate in %1. Make a development certificate now?")
                        .arg(QString::fromStdString(f.Folder())));
    QVERIFY(f.Model().Activated());
    QCOMPARE(f.Model().CertificateMissing(), !yes);
    const QStringList log = test::RowsOf(test::Find<QListView>(*f.window, "lbLog"));
    bool saidMissing = false;
    for (const QString& line : log) saidMissing |= line.startsWith(QStringLiteral("Use SSL: "));
    QCOMPARE(saidMissing, !yes);

    // With the files there, the next start asks nothing.
    f.ClickActivate();
    QVERIFY(!f.Model().Activated());
    if (yes) {
      test::AnswerNextModal<QMessageBox>(
          *f.window, [](QMessageBox& box) { box.reject(); }, seen);
      f.ClickActivate();
      QVERIFY(!seen);
      QVERIFY(f.Model().Activated());
    }
  }

  void CertificateButtonOpensTheDialog() {
    Fixture f;
    bool seen = false;
    test::AnswerNextModal<TfrmCertificateDlg>(
        *f.window, [](TfrmCertificateDlg& dialog) { dialog.reject(); }, seen);
    QTest::mouseClick(&test::Find<QPushButton>(*f.window, "btnCertificate"), Qt::LeftButton);
    QVERIFY(seen);
  }

  // The dialog shows the folder, and after "Make new" the certificate's
  // names, end and authority; Trust and Remove trust change what the
  // Chromium store says, and the dialog shows what each step said.
  void MakeTrustAndRemoveTrust() {
    Fixture f;
    std::filesystem::create_directories(f.Home());
    TfrmCertificateDlg dialog(f.Model(), f.Home(), f.window.get());
    dialog.show();
    QCOMPARE(test::Find<QLabel>(dialog, "lblFolder").text(), QString::fromStdString(f.Folder()));
    QVERIFY(
        test::Find<QLabel>(dialog, "lblNames").text().startsWith(QStringLiteral("No certificate")));
    QVERIFY(!test::Find<QPushButton>(dialog, "btnTrust").isEnabled());

    QTest::mouseClick(&test::Find<QPushButton>(dialog, "btnMake"), Qt::LeftButton);
    QVERIFY(test::Find<QLabel>(dialog, "lblNames").text().contains(QStringLiteral("localhost")));
    QVERIFY(test::Find<QLabel>(dialog, "lblValidUntil").text().contains(QStringLiteral("(in 39")));
    QVERIFY(test::Find<QLabel>(dialog, "lblAuthority")
                .text()
                .startsWith(QStringLiteral("The local authority kept for you")));
    QVERIFY(test::Find<QLabel>(dialog, "lblSaid").text().startsWith(QStringLiteral("Made a new")));
    QVERIFY(test::Find<QPushButton>(dialog, "btnTrust").isEnabled());
    QCOMPARE(TrustTexts(dialog).value(0), QStringLiteral("not trusted"));

    QTest::mouseClick(&test::Find<QPushButton>(dialog, "btnTrust"), Qt::LeftButton);
    QCOMPARE(TrustTexts(dialog).value(0), QStringLiteral("trusted"));
    QVERIFY(test::Find<QLabel>(dialog, "lblSaid").text().contains(QStringLiteral("): trusted.")));
    QCOMPARE(TrustTexts(dialog).last(), QStringLiteral("not trusted (changing it needs root)"));
    QVERIFY(test::Find<QLabel>(dialog, "lblSaid")
                .text()
                .contains(QStringLiteral("update-ca-certificates")));

    QTest::mouseClick(&test::Find<QPushButton>(dialog, "btnUntrust"), Qt::LeftButton);
    QCOMPARE(TrustTexts(dialog).value(0), QStringLiteral("not trusted"));
    QVERIFY(
        test::Find<QLabel>(dialog, "lblSaid").text().contains(QStringLiteral("trust removed.")));
  }

  // "Trust on a phone..." opens its dialog over the Certificate dialog; an
  // inactive server has no address for a phone, and the dialog says so
  // instead of showing a code.
  void TrustOnAPhoneOpensItsDialog() {
    Fixture f;
    TfrmCertificateDlg dialog(f.Model(), f.Home(), f.window.get());
    dialog.show();
    QTest::mouseClick(&test::Find<QPushButton>(dialog, "btnPhone"), Qt::LeftButton);
    QDialog* phone = dialog.PhoneDialog();
    QVERIFY(phone != nullptr);
    QTRY_VERIFY(phone->isVisible());
    QVERIFY(phone->findChild<QLabel*>(QStringLiteral("lbNoInstallPage")) != nullptr);
    QVERIFY(phone->findChild<QLabel*>(QStringLiteral("lbInstallCode")) == nullptr);
    phone->close();
    QTRY_VERIFY(dialog.PhoneDialog() == nullptr);
  }
};

}  // namespace cw

QTEST_MAIN(cw::CertificateDialogTest)
#include "CertificateDialogTest.moc"
