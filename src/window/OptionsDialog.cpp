#include "window/OptionsDialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <vector>

#include "console/ConsoleSettings.h"
#include "window/WindowResources.h"

namespace cw {

namespace {

QCheckBox* MakeBox(QWidget* parent, const char* name, const QString& caption, const QString& tip,
                   bool ticked) {
  auto* box = new QCheckBox(caption, parent);
  box->setObjectName(QString::fromLatin1(name));
  box->setToolTip(tip);
  box->setChecked(ticked);
  return box;
}

// The header lines of the text, blank lines left out; the first refusal,
// with its line number, when one cannot be used.
std::vector<ExtraHeader> ReadHeaderLines(const QString& text, QString& refusal) {
  std::vector<ExtraHeader> headers;
  const QStringList lines = text.split(QLatin1Char('\n'));
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QString line = lines[i].trimmed();
    if (line.isEmpty()) continue;
    ExtraHeader header;
    const std::string why = ReadExtraHeader(line.toStdString(), header);
    if (!why.empty()) {
      refusal = QStringLiteral("Line %1: %2").arg(i + 1).arg(QString::fromStdString(why));
      return {};
    }
    headers.push_back(std::move(header));
  }
  return headers;
}

}  // namespace

TfrmOptionsDlg::TfrmOptionsDlg(const ConsoleSettings& settings, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("frmOptionsDlg"));
  setWindowTitle(QStringLiteral("Options"));
  setWindowIcon(ProductIcon());
  const ConsoleSettingsData data = settings.Snapshot();

  cbSinglePageApp = MakeBox(
      this, "cbSinglePageApp", QStringLiteral("Single-page app: unknown routes get index.html"),
      QStringLiteral("A missing path without an extension, asked for as a page, gets the web "
                     "root's index.html; a missing script or image still gets 404"),
      data.SinglePageApp);
  cbCrossOrigin = MakeBox(
      this, "cbCrossOrigin", QStringLiteral("Cross-origin requests (CORS)"),
      QStringLiteral("Pages from other origins may fetch from this server, with credentials; "
                     "OPTIONS preflights are answered"),
      data.CrossOrigin);
  cbIsolation =
      MakeBox(this, "cbIsolation", QStringLiteral("Cross-origin isolation (SharedArrayBuffer)"),
              QStringLiteral("Every answer carries Cross-Origin-Opener-Policy: same-origin and "
                             "Cross-Origin-Embedder-Policy: require-corp"),
              data.CrossOriginIsolation);
  cbListFolders =
      MakeBox(this, "cbListFolders", QStringLiteral("List folders without index.html"),
              QStringLiteral("A folder without index.html shows its files"), data.ListFolders);

  auto* headersLabel = new QLabel(
      QStringLiteral("Extra headers on every file answer, one \"Name: value\" a line:"), this);
  edHeaders = new QPlainTextEdit(this);
  edHeaders->setObjectName(QStringLiteral("edHeaders"));
  edHeaders->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  edHeaders->setTabChangesFocus(true);
  QStringList lines;
  for (const ExtraHeader& header : data.ExtraHeaders)
    lines.append(QString::fromStdString(ExtraHeaderLine(header)));
  edHeaders->setPlainText(lines.join(QLatin1Char('\n')));
  edHeaders->setFixedHeight(edHeaders->fontMetrics().lineSpacing() * 4 + 12);
  headersLabel->setBuddy(edHeaders);

  lbHeaderError = new QLabel(this);
  lbHeaderError->setObjectName(QStringLiteral("lbHeaderError"));
  lbHeaderError->setStyleSheet(QStringLiteral("color: #b00020"));
  lbHeaderError->setWordWrap(true);
  lbHeaderError->hide();

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &TfrmOptionsDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  for (QWidget* box : {cbSinglePageApp, cbCrossOrigin, cbIsolation, cbListFolders})
    layout->addWidget(box);
  layout->addSpacing(6);
  layout->addWidget(headersLabel);
  layout->addWidget(edHeaders);
  layout->addWidget(lbHeaderError);
  layout->addWidget(buttons);
  setMinimumWidth(420);
}

void TfrmOptionsDlg::accept() {
  QString refusal;
  ReadHeaderLines(edHeaders->toPlainText(), refusal);
  if (!refusal.isEmpty()) {
    lbHeaderError->setText(refusal);
    lbHeaderError->show();
    edHeaders->setFocus();
    return;
  }
  QDialog::accept();
}

void TfrmOptionsDlg::ApplyTo(ConsoleSettings& settings) const {
  settings.SetSinglePageApp(cbSinglePageApp->isChecked());
  settings.SetCrossOrigin(cbCrossOrigin->isChecked());
  settings.SetCrossOriginIsolation(cbIsolation->isChecked());
  settings.SetListFolders(cbListFolders->isChecked());
  QString refusal;
  std::vector<ExtraHeader> headers = ReadHeaderLines(edHeaders->toPlainText(), refusal);
  if (refusal.isEmpty()) settings.SetExtraHeaders(std::move(headers));
}

}  // namespace cw
