#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QSplitter>
#include <QTest>

#include "common/TempFolder.h"
#include "console/ConsoleModel.h"
#include "console/ServeOptions.h"
#include "window/RememberedSettings.h"
#include "window/WebServerMain.h"
#include "window/WindowTestSupport.h"

namespace cw {

namespace {

ProxyRule Rule(const std::string& text) {
  ProxyRule rule;
  if (const std::string why = ReadProxyRule(text, rule); !why.empty())
    qFatal("%s: %s", text.c_str(), why.c_str());
  return rule;
}

}  // namespace

class RememberedSettingsTest : public QObject {
  Q_OBJECT

  // The user's config folder of this test: a fresh one, never the real one.
  std::unique_ptr<test::TempFolder> config_;

  QByteArray StoredFile() const {
    QFile file(RememberedSettings::DefaultFileName());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

 private slots:
  void init() {
    config_ = std::make_unique<test::TempFolder>();
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config_->Path("config")));
    QVERIFY(RememberedSettings::DefaultFileName().startsWith(
        QString::fromStdString(config_->Path("config/"))));
  }
  void cleanup() { config_.reset(); }

  // What one window leaves, the next shows; the secrets stay behind.
  void RememberedAcrossTwoWindows() {
    test::TempFolder tree;
    tree.Write("Web/index.html", "hello");
    tree.MakeFolder("Other");
    const QString other = QString::fromStdString(tree.Path("Other"));
    {
      RememberedSettings remembered;
      TfmWebServerMain window(test::ModelOn(tree));
      window.UseRememberedSettings(&remembered);
      window.show();
      test::Find<QLineEdit>(window, "edPort").setText(QStringLiteral("8123"));
      test::Find<QLineEdit>(window, "edRoot").setText(other);
      test::Find<QCheckBox>(window, "cbAuthentication").setChecked(true);
      test::Find<QCheckBox>(window, "cbEnableLog").setChecked(false);
      ConsoleSettings& settings = window.Model().Settings();
      settings.Write(&ConsoleSettingsData::CrossOrigin, true);
      settings.Write(&ConsoleSettingsData::AllowedHosts,
                     std::vector<std::string>{"site.test", ".dev.test"});
      settings.Write(&ConsoleSettingsData::CorsOrigins, std::vector<std::string>{"*"});
      settings.Write(&ConsoleSettingsData::ExtraHeaders,
                     std::vector<ExtraHeader>{{"X-Frame-Options", "DENY"}});
      settings.Write(&ConsoleSettingsData::ProxyRules,
                     std::vector<ProxyRule>{Rule("/api=https://localhost:8443 insecure keep-host"),
                                            Rule("/ws=http://127.0.0.1:5000")});
      settings.Write(&ConsoleSettingsData::AuthUserName, "user-7f3a");
      settings.Write(&ConsoleSettingsData::AuthPassword, "password-9c1e");
      settings.Write(&ConsoleSettingsData::KeyPassPhrase, "phrase-4b2d");
      window.resize(640, 420);
      test::Find<QSplitter>(window, "Splitter2").setSizes({300, 330});
      window.close();
    }
    const QByteArray stored = StoredFile();
    QVERIFY2(stored.contains("8123"), stored.constData());
    for (const char* secret : {"user-7f3a", "password-9c1e", "phrase-4b2d"})
      QVERIFY2(!stored.contains(secret), secret);

    RememberedSettings remembered;
    auto model = std::make_unique<ConsoleModel>();
    remembered.LoadInto(model->Settings());
    TfmWebServerMain window(std::move(model));
    window.UseRememberedSettings(&remembered);
    window.show();
    QCOMPARE(test::Find<QLineEdit>(window, "edPort").text(), QStringLiteral("8123"));
    QCOMPARE(test::Find<QLineEdit>(window, "edRoot").text(), other);
    QVERIFY(test::Find<QCheckBox>(window, "cbAuthentication").isChecked());
    QVERIFY(!test::Find<QCheckBox>(window, "cbEnableLog").isChecked());
    const ConsoleSettingsData data = window.Model().Settings().Snapshot();
    QVERIFY(data.CrossOrigin);
    QVERIFY(!data.SinglePageApp);
    QVERIFY(data.ExtraHeaders == std::vector<ExtraHeader>({{"X-Frame-Options", "DENY"}}));
    QVERIFY(data.AllowedHosts == std::vector<std::string>({"site.test", ".dev.test"}));
    QVERIFY(data.CorsOrigins == std::vector<std::string>({"*"}));
    // Each rule with its own flags.
    QVERIFY(data.ProxyRules == std::vector<ProxyRule>({Rule("/api=https://localhost:8443 insecure "
                                                            "keep-host"),
                                                       Rule("/ws=http://127.0.0.1:5000")}));
    QVERIFY(data.AuthPassword.empty() && data.KeyPassPhrase.empty() && data.AuthUserName.empty());
    QCOMPARE(window.size(), QSize(640, 420));
    QCOMPARE(test::Find<QSplitter>(window, "Splitter2").sizes().front(), 300);
  }

  // A start remembers its web root; the field offers the last five, newest
  // first, each once.
  void OffersTheLastFiveRoots() {
    test::TempFolder tree;
    tree.Write("Web/index.html", "hello");
    RememberedSettings remembered;
    for (const char* root : {"/r1", "/r2", "/r3", "/r4", "/r5", "/r2", "/r6"})
      remembered.AddRecentRoot(QString::fromLatin1(root));
    QCOMPARE(remembered.RecentRoots(), (QStringList{"/r6", "/r2", "/r5", "/r4", "/r3"}));

    TfmWebServerMain window(test::ModelOn(tree));
    window.UseRememberedSettings(&remembered);
    window.show();
    QCOMPARE(window.OfferedRoots().size(), 5);
    window.TriggerActivate();
    QVERIFY(window.Model().Activated());
    window.TriggerActivate();
    const QString served = QString::fromStdString(tree.Path("Web"));
    QCOMPARE(window.OfferedRoots(), (QStringList{served, "/r6", "/r2", "/r5", "/r4"}));
    QCOMPARE(RememberedSettings().RecentRoots(), window.OfferedRoots());
  }

  // The command line applies to its run: what it gave is not written over
  // what was remembered, unless the operator changed it afterwards.
  void CommandLineAppliesToItsRunOnly() {
    {
      ConsoleSettings first;
      first.Write(&ConsoleSettingsData::PortText, "8123");
      first.Write(&ConsoleSettingsData::ListFolders, true);
      first.Write(&ConsoleSettingsData::LiveReload, true);
      first.Write(&ConsoleSettingsData::ProxyRules,
                  std::vector<ProxyRule>{Rule("/api=https://localhost:8443")});
      RememberedSettings().SaveFrom(first);
    }
    RememberedSettings remembered;
    ConsoleModel model;
    remembered.LoadInto(model.Settings());
    const ServeOptions options = ParseServeArguments({"--port", "9000", "--cors", "--allowed-host",
                                                      "cli.test", "--proxy-insecure=/api"},
                                                     ServeFrontEnd::Window)
                                     .Options;
    QVERIFY(ApplyServeOptions(options, model.Settings()).Error.empty());
    remembered.NoteCommandLine(options, model.Settings());
    QCOMPARE(model.Settings().Read(&ConsoleSettingsData::PortText), std::string("9000"));
    QVERIFY(model.Settings().Read(&ConsoleSettingsData::CrossOrigin));
    QVERIFY(model.Settings().Read(&ConsoleSettingsData::ListFolders));
    // A rule's flag from the command line marks the remembered rule for
    // this run.
    QVERIFY(model.Settings().Read(&ConsoleSettingsData::ProxyRules).at(0).Upstream.Insecure);

    remembered.SaveFrom(model.Settings());
    ConsoleSettings again;
    RememberedSettings().LoadInto(again);
    QCOMPARE(again.Read(&ConsoleSettingsData::PortText), std::string("8123"));
    QVERIFY(!again.Read(&ConsoleSettingsData::CrossOrigin));
    QVERIFY(again.Read(&ConsoleSettingsData::AllowedHosts).empty());
    QVERIFY(again.Read(&ConsoleSettingsData::ListFolders));
    QVERIFY(again.Read(&ConsoleSettingsData::LiveReload));
    QVERIFY(again.Read(&ConsoleSettingsData::ProxyRules) ==
            std::vector<ProxyRule>{Rule("/api=https://localhost:8443")});

    model.Settings().Write(&ConsoleSettingsData::PortText, "9100");
    remembered.SaveFrom(model.Settings());
    RememberedSettings().LoadInto(again);
    QCOMPARE(again.Read(&ConsoleSettingsData::PortText), std::string("9100"));
  }
};

}  // namespace cw

QTEST_MAIN(cw::RememberedSettingsTest)
#include "RememberedSettingsTest.moc"
