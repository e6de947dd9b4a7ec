/*
 * Tests for the request table: each test starts a real window serving a temporary web root that
 * holds index.html, sends requests to it with the curl command line, and then checks what the
 * request view shows. The Fixture builds the folder, builds the window over a model on it,
 * activates it, and reads the listening port from the log list. The tests cover the table rows and
 * their colours, the filter controls, the detail text and its credential masking, the copied curl
 * command, HAR export against the console's HarText, and the row bound of RequestTableModel.
 */
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include "common/Command.h"
#include "common/TempFolder.h"
#include "console/RequestExport.h"
#include "window/HarDocument.h"
#include "window/RequestTableModel.h"
#include "window/RequestView.h"
#include "window/WebServerMain.h"
#include "window/WindowTestSupport.h"

namespace cw {

class RequestViewTest : public QObject {
  Q_OBJECT

 private:
  // A started window over a web root holding index.html.
  struct Fixture {
    test::TempFolder tree;
    TfmWebServerMain window;
    int port = 0;

    // The comma expression writes index.html before ModelOn builds the model, so the root already
    // exists. The tree member must stay declared before window, because members are constructed in
    // declaration order.
    Fixture() : window((tree.Write("Web/index.html", "hello"), test::ModelOn(tree))) {
      window.show();
      window.TriggerActivate();
      // The port is parsed from the listening line in the log list; each test checks that it is
      // positive before sending requests.
      port = test::ListeningPortIn(test::RowsOf(test::Find<QListView>(window, "lbLog")));
    }
    QString Base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }
    // curl's status for the request.
    std::string Curl(const std::string& arguments) const {
      // -o /dev/null drops the body and -w prints only the status code, so the output is just
      // three digits such as "200". --max-time keeps a hung server from stalling the test.
      return test::RunCommand("curl -s -o /dev/null --max-time 20 -w '%{http_code}' " + arguments)
          .Output;
    }
    RequestView& View() { return window.Requests(); }
    QTableView& Table() { return test::Find<QTableView>(window, "tvRequests"); }
    QString Details() { return test::Find<QPlainTextEdit>(window, "edDetails").toPlainText(); }
    // The row counts in Shown(), the view's filtered model, so it depends on the filter currently
    // set.
    void Select(int shownRow) { Table().setCurrentIndex(View().Shown().index(shownRow, 0)); }
    int RowOfPath(const QString& path) {
      for (int row = 0; row < View().Shown().rowCount(); ++row)
        if (View().Shown().index(row, RequestTableModel::Path).data().toString() == path)
          return row;
      return -1;
    }
  };

 private slots:
  // Catches requests that never reach the table, a filter that does not
  // narrow it, details without the headers, and credentials shown before
  // the operator asked.
  void RowsFilterAndDetails() {
    Fixture f;
    QVERIFY(f.port > 0);
    const std::string base = f.Base().toStdString();
    QCOMPARE(f.Curl("'" + base + "/index.html'"), std::string("200"));
    QCOMPARE(f.Curl("'" + base + "/missing.html'"), std::string("404"));
    QCOMPARE(f.Curl("-u ann:secret --data 'a=1&b=x+y' '" + base + "/index.html'"),
             std::string("200"));
    // The records can reach the table after curl returns, so the count is retried until it
    // matches. Rows keep arrival order.
    QTRY_COMPARE(f.View().Shown().rowCount(), 3);
    // --data makes curl send a POST, and the third request lands in row 2.
    QCOMPARE(f.View().Shown().index(2, RequestTableModel::Method).data().toString(),
             QStringLiteral("POST"));
    // The 200 row has no foreground colour, while the 404 row in row 1 has one.
    QVERIFY(!f.View().Shown().index(0, 0).data(Qt::ForegroundRole).isValid());
    QVERIFY(f.View().Shown().index(1, 0).data(Qt::ForegroundRole).isValid());

    // One filter case: the text field, the status combo index, the data of the method entry, and
    // how many rows should stay shown.
    struct Filter {
      const char* path;
      int statusIndex;
      const char* method;
      int rows;
    };
    auto& text = test::Find<QLineEdit>(f.window, "edFilter");
    auto& status = test::Find<QComboBox>(f.window, "cbStatus");
    auto& method = test::Find<QComboBox>(f.window, "cbMethod");
    // Status entries: all, 2xx, 3xx, 4xx, 5xx.
    for (const Filter& filter :
         {Filter{"missing", 0, "", 1}, Filter{"", 3, "", 1}, Filter{"", 1, "", 2},
          Filter{"INDEX", 0, "POST", 1}, Filter{"index", 3, "", 0}, Filter{"", 0, "", 3}}) {
      text.setText(QString::fromLatin1(filter.path));
      status.setCurrentIndex(filter.statusIndex);
      // findData gives -1 when no entry carries that data, and max clamps that to entry 0.
      method.setCurrentIndex(std::max(0, method.findData(QString::fromLatin1(filter.method))));
      // The cases, in order: "missing" keeps the 404 row; 4xx keeps the 404 row; 2xx keeps both
      // 200 rows; "INDEX" plus POST keeps one row, so the text match ignores case; "index" plus
      // 4xx keeps none; clearing everything brings all 3 back. The message names the failing case.
      QVERIFY2(f.View().Shown().rowCount() == filter.rows, qPrintable(QStringLiteral("%1 %2 %3")
                                                                          .arg(filter.path)
                                                                          .arg(filter.statusIndex)
                                                                          .arg(filter.method)));
    }

    // The last filter case restored all rows, so shown row 0 is the first GET.
    f.Select(0);
    const QString get = f.Details();
    QVERIFY2(get.startsWith(QStringLiteral("GET /index.html HTTP/1.1\n")), qPrintable(get));
    QVERIFY(get.contains(QStringLiteral("Host: 127.0.0.1:%1\n").arg(f.port)));
    QVERIFY(get.contains(QStringLiteral("HTTP/1.1 200 OK\n")));
    // index.html holds "hello", which is 5 bytes.
    QVERIFY(get.contains(QStringLiteral("Content-Length: 5\n")));
    QVERIFY(get.contains(QStringLiteral("File served: ")));

    f.Select(2);
    const QString masked = f.Details();
    // curl's -u sends Basic credentials; until Reveal is clicked, the details show stars instead.
    QVERIFY2(masked.contains(QStringLiteral("Authorization: Basic ****\n")), qPrintable(masked));
    QVERIFY(!masked.contains(QStringLiteral("YW5uOnNlY3JldA")));
    // The form body a=1&b=x+y is listed one field per line, with the plus decoded to a space.
    QVERIFY(masked.contains(QStringLiteral("  b = x y\n")));
    // Reveal acts on the selected row, which is row 2.
    QTest::mouseClick(&test::Find<QPushButton>(f.window, "btnReveal"), Qt::LeftButton);
    QVERIFY(f.Details().contains(QStringLiteral("Authorization: Basic YW5uOnNlY3JldA==\n")));
    // Revealing one row leaves the others masked.
    QVERIFY(!f.View().Rows().Revealed(*f.View().Rows().RecordAt(0)));
  }

  // Catches a command that does not repeat the request: run, it must get
  // the status the request got.
  void CopyAsCurlRepeatsTheRequest() {
    Fixture f;
    QVERIFY(f.port > 0);
    const std::string base = f.Base().toStdString();
    QCOMPARE(f.Curl("'" + base + "/index.html'"), std::string("200"));
    // The request is sent with a Host header that does not name the server, and the server answers
    // 403.
    QCOMPARE(f.Curl("-H 'Host: evil.example' '" + base + "/index.html'"), std::string("403"));
    // --head sends a HEAD request; the copied command must repeat that method as well.
    QCOMPARE(f.Curl("--head '" + base + "/nothing-here'"), std::string("404"));
    QTRY_COMPARE(f.View().Shown().rowCount(), 3);
    for (const auto& [row, expected] : {std::pair{0, "200"}, {1, "403"}, {2, "404"}}) {
      f.Select(row);
      QTest::mouseClick(&test::Find<QPushButton>(f.window, "btnCopyCurl"), Qt::LeftButton);
      const QString command = QApplication::clipboard()->text();
      QVERIFY2(command.startsWith(QStringLiteral("curl ")), qPrintable(command));
      // The curl options are appended to the copied command, so its output is only the status
      // code, which must equal the one the original request got.
      const test::CommandResult run = test::RunCommand(
          command.toStdString() + " -s -o /dev/null --max-time 20 -w '%{http_code}'");
      QVERIFY2(run.Output == expected,
               qPrintable(command + QStringLiteral(" got ") + QString::fromStdString(run.Output)));
    }
    // Each replayed command is served and recorded too, so the 3 originals plus 3 replays make 6
    // rows.
    QTRY_COMPARE(f.View().Shown().rowCount(), 6);
  }

  // Catches the window's HAR drifting from the headless program's (the two
  // are built apart), and a saved file that holds rows the filter hid.
  void HarOfTheShownRows() {
    Fixture f;
    QVERIFY(f.port > 0);
    const std::string base = f.Base().toStdString();
    QCOMPARE(f.Curl("-b 'theme=dark' '" + base + "/index.html?q=1'"), std::string("200"));
    // The embedded quotes check that the JSON escaping matches in both HAR builders.
    QCOMPARE(f.Curl("--data 'x=\"quoted\"' '" + base + "/missing'"), std::string("404"));
    QTRY_COMPARE(f.View().Shown().rowCount(), 2);
    // The records come from Rows(), the unfiltered table, in arrival order.
    std::vector<std::shared_ptr<const TCwRequestRecord>> records;
    for (int row = 0; row < 2; ++row) records.push_back(f.View().Rows().RecordAt(row));
    // Only the first record is revealed; both builders get the same predicate, so their masking
    // has to agree.
    const auto revealFirst = [&](const TCwRequestRecord& r) { return r.Id == records[0]->Id; };
    // The console's text is parsed and written compact again, so only JSON content is compared,
    // not its spacing.
    const QByteArray ours =
        QJsonDocument::fromJson(QByteArray::fromStdString(HarText(records, revealFirst)))
            .toJson(QJsonDocument::Compact);
    QVERIFY(!ours.isEmpty());
    QCOMPARE(HarDocument(records, revealFirst).toJson(QJsonDocument::Compact), ours);

    // The filter hides the 200 row; SaveHar must write only the one that is still shown.
    test::Find<QLineEdit>(f.window, "edFilter").setText(QStringLiteral("missing"));
    const QString file = QString::fromStdString(f.tree.Path("shown.har"));
    QVERIFY(f.View().SaveHar(file));
    QFile saved(file);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QJsonArray entries =
        QJsonDocument::fromJson(saved.readAll())[QStringLiteral("log")][QStringLiteral("entries")]
            .toArray();
    QCOMPARE(entries.size(), 1);
    const QJsonObject request = entries[0][QStringLiteral("request")].toObject();
    QCOMPARE(request[QStringLiteral("url")].toString(), f.Base() + QStringLiteral("/missing"));
    // The body text is kept verbatim, quotes included.
    QCOMPARE(request[QStringLiteral("postData")][QStringLiteral("text")].toString(),
             QStringLiteral("x=\"quoted\""));
    QCOMPARE(entries[0][QStringLiteral("response")][QStringLiteral("status")].toInt(), 404);
  }

  // Catches rows kept past the bound, the newest dropped instead of the
  // oldest, and insertions and removals announced out of step with the
  // rows (the tester checks every signal against the model).
  void TableKeepsTheNewestRows() {
    // The model keeps at most 3 rows.
    RequestTableModel rows(3, 1 << 20);
    QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // Ids keep rising across batches, so the newest record always has the id next - 1.
    std::uint64_t next = 1;
    const auto batch = [&](int count) {
      std::vector<TCwRequestRecordList::RecordPtr> records;
      for (int i = 0; i < count; ++i) {
        auto record = std::make_shared<TCwRequestRecord>();
        record->Id = next++;
        record->Status = 200;
        records.push_back(record);
      }
      return records;
    };
    // Traced: 2 gives ids 1 and 2, first 1; 1 more gives 1..3, first 1; 2 more gives 4 and 5, so 1
    // and 2 are dropped and the first is 3; a batch of 5 gives 6..10, larger than the bound, so
    // only 8..10 are kept and the first is 8.
    for (const auto& [count, first] : {std::pair{2, 1u}, {1, 1u}, {2, 3u}, {5, 8u}}) {
      rows.Append(batch(count));
      QCOMPARE(rows.RecordAt(0)->Id, std::uint64_t{first});
      QCOMPARE(rows.RecordAt(rows.rowCount() - 1)->Id, next - 1);
    }
    QCOMPARE(rows.rowCount(), 3);
  }
};

}  // namespace cw

QTEST_MAIN(cw::RequestViewTest)
#include "RequestViewTest.moc"
