#include "window/OptionsDialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <string>
#include <string_view>
#include <utility>

#include "console/ConsoleSettings.h"
#include "console/OptionTable.h"
#include "window/WindowResources.h"

namespace cw {

namespace {

// A tick for a Switch row of the option table.
struct TickControl {
  std::string_view Flag;
  const char* Name;
  const char* Caption;
  const char* Tip;
};

// A field of lines for a List row, one entry a line.
struct LinesControl {
  std::string_view Flag;
  const char* Name;
  const char* RefusalName;
  const char* Label;
  const char* Tip;
};

constexpr TickControl TickControls[] = {
    {"--spa", "cbSinglePageApp", "Single-page app: unknown routes get index.html",
     "A missing path without an extension, asked for as a page, gets the web root's "
     "index.html; a missing script or image still gets 404"},
    {"--cors", "cbCrossOrigin", "Cross-origin requests (CORS)",
     "Pages from other origins may fetch from this server, with credentials; OPTIONS "
     "preflights are answered"},
    {"--isolate", "cbIsolation", "Cross-origin isolation (SharedArrayBuffer)",
     "Every answer carries Cross-Origin-Opener-Policy: same-origin and "
     "Cross-Origin-Embedder-Policy: require-corp"},
    {"--list-folders", "cbListFolders", "List folders without index.html",
     "A folder without index.html shows its files"},
    {"--no-http2", "cbHttp2", "Offer HTTP/2 (with SSL)",
     "Over HTTPS, browsers load a page's files over one connection, many at once"},
    {"--compress", "cbCompress", "Compress text (Brotli, Zstandard, gzip)",
     "Scripts, styles, pages and data go out compressed to browsers that accept it; "
     "precompressed .br, .zst and .gz files beside them are sent in their place"},
};

constexpr LinesControl LinesControls[] = {
    {"--header", "edHeaders", "lbHeaderError",
     "Extra headers on every file answer, one \"Name: value\" a line:", ""},
    {"--allowed-host", "edAllowedHosts", "lbAllowedHostError", "Allowed host names, one a line:",
     "Requests may name these hosts besides the local ones; a leading dot allows a name's "
     "subdomains too, \"any\" allows every host"},
    {"--cors-origin", "edCorsOrigins", "lbCorsOriginError",
     "Allowed origins for cross-origin requests, one a line:",
     "Exact origins allowed besides the local ones; \"*\" allows any origin, without "
     "credentials"},
};

const OptionRow& RowOf(std::string_view flag) {
  const OptionRow* row = FindOption(flag);
  Q_ASSERT(row != nullptr && row->Get != nullptr);
  return *row;
}

// The entries of the text, one a line, blanks trimmed and blank lines left
// out; the first refusal, with its line number, when one cannot be used.
std::vector<std::string> ReadEntries(const OptionRow& row, const QString& text, QString& refusal) {
  std::vector<std::string> entries;
  const QStringList lines = text.split(QLatin1Char('\n'));
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QString line = lines[i].trimmed();
    if (line.isEmpty()) continue;
    std::string entry = line.toStdString();
    if (row.Check != nullptr)
      if (const std::string why = row.Check(entry); !why.empty()) {
        refusal = QStringLiteral("Line %1: %2").arg(i + 1).arg(QString::fromStdString(why));
        return {};
      }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

TfrmOptionsDlg::TfrmOptionsDlg(const ConsoleSettings& settings, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("frmOptionsDlg"));
  setWindowTitle(QStringLiteral("Options"));
  setWindowIcon(ProductIcon());
  const ConsoleSettingsData data = settings.Snapshot();
  auto* layout = new QVBoxLayout(this);

  for (const TickControl& control : TickControls) {
    const OptionRow& row = RowOf(control.Flag);
    auto* box = new QCheckBox(QString::fromUtf8(control.Caption), this);
    box->setObjectName(QString::fromLatin1(control.Name));
    box->setToolTip(QString::fromUtf8(control.Tip));
    box->setChecked(std::get<bool>(row.Get(data)));
    layout->addWidget(box);
    ticks_.push_back({&row, box});
  }

  for (const LinesControl& control : LinesControls) {
    const OptionRow& row = RowOf(control.Flag);
    layout->addSpacing(6);
    auto* label = new QLabel(QString::fromUtf8(control.Label), this);
    label->setWordWrap(true);
    auto* edit = new QPlainTextEdit(this);
    edit->setObjectName(QString::fromLatin1(control.Name));
    edit->setToolTip(QString::fromUtf8(control.Tip));
    edit->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    edit->setTabChangesFocus(true);
    const SettingValue entries = row.Get(data);
    QStringList lines;
    for (const std::string& entry : std::get<std::vector<std::string>>(entries))
      lines.append(QString::fromStdString(entry));
    edit->setPlainText(lines.join(QLatin1Char('\n')));
    edit->setFixedHeight(edit->fontMetrics().lineSpacing() * 4 + 12);
    label->setBuddy(edit);

    auto* refusal = new QLabel(this);
    refusal->setObjectName(QString::fromLatin1(control.RefusalName));
    refusal->setStyleSheet(QStringLiteral("color: #b00020"));
    refusal->setWordWrap(true);
    refusal->hide();

    layout->addWidget(label);
    layout->addWidget(edit);
    layout->addWidget(refusal);
    lines_.push_back({&row, edit, refusal});
  }

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &TfrmOptionsDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  setMinimumWidth(420);
}

void TfrmOptionsDlg::accept() {
  QPlainTextEdit* firstRefused = nullptr;
  for (const Lines& field : lines_) {
    QString refusal;
    ReadEntries(*field.Row, field.Edit->toPlainText(), refusal);
    field.Refusal->setText(refusal);
    field.Refusal->setVisible(!refusal.isEmpty());
    if (!refusal.isEmpty() && firstRefused == nullptr) firstRefused = field.Edit;
  }
  if (firstRefused != nullptr) {
    firstRefused->setFocus();
    return;
  }
  QDialog::accept();
}

void TfrmOptionsDlg::ApplyTo(ConsoleSettings& settings) const {
  std::vector<std::pair<const OptionRow*, SettingValue>> chosen;
  for (const Tick& tick : ticks_) chosen.emplace_back(tick.Row, tick.Box->isChecked());
  for (const Lines& field : lines_) {
    QString refusal;
    std::vector<std::string> entries = ReadEntries(*field.Row, field.Edit->toPlainText(), refusal);
    if (refusal.isEmpty()) chosen.emplace_back(field.Row, std::move(entries));
  }
  settings.Update([&](ConsoleSettingsData& data) {
    for (const auto& [row, value] : chosen) row->Set(data, value);
  });
}

}  // namespace cw
