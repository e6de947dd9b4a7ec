#include "window/OptionsDialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTableWidget>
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

// The proxy's ticks for every rule, under its table of rules.
constexpr TickControl ProxyTickControls[] = {
    {"--proxy-pass-auth", "cbProxyPassAuth", "Pass this server's credentials on to upstreams",
     "With Require Authentication, the browser's Basic credentials go on to the upstream"},
};

constexpr int PrefixColumn = 0;
constexpr int UrlColumn = 1;
// A rule's own ticks, as the words its text ends with.
constexpr int InsecureColumn = 2;
constexpr int KeepHostColumn = 3;
constexpr struct {
  int Column;
  std::string_view Word;
} FlagColumns[] = {{InsecureColumn, InsecureWord}, {KeepHostColumn, KeepHostWord}};

QTableWidgetItem* FlagItem(bool on) {
  auto* item = new QTableWidgetItem();
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
  item->setCheckState(on ? Qt::Checked : Qt::Unchecked);
  return item;
}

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

  const auto addTick = [&](const TickControl& control) {
    const OptionRow& row = RowOf(control.Flag);
    auto* box = new QCheckBox(QString::fromUtf8(control.Caption), this);
    box->setObjectName(QString::fromLatin1(control.Name));
    box->setToolTip(QString::fromUtf8(control.Tip));
    box->setChecked(std::get<bool>(row.Get(data)));
    layout->addWidget(box);
    ticks_.push_back({&row, box});
  };
  for (const TickControl& control : TickControls) addTick(control);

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

  layout->addSpacing(6);
  auto* proxyLabel =
      new QLabel(QStringLiteral("Proxy: requests under a path prefix go to another server:"), this);
  proxyLabel->setWordWrap(true);
  proxyRules_ = new QTableWidget(0, 4, this);
  proxyRules_->setObjectName(QStringLiteral("twProxyRules"));
  proxyRules_->setHorizontalHeaderLabels({QStringLiteral("Path prefix"),
                                          QStringLiteral("Upstream URL"),
                                          QStringLiteral("Insecure"), QStringLiteral("Keep host")});
  proxyRules_->setToolTip(QStringLiteral(
      "For example /api and http://127.0.0.1:3000; the longest matching prefix wins. "
      "Empty a row to remove its rule"));
  proxyRules_->horizontalHeaderItem(InsecureColumn)
      ->setToolTip(QStringLiteral("Do not check the certificate of this rule's https:// "
                                  "upstream, for a back-end no authority on this machine vouches "
                                  "for"));
  proxyRules_->horizontalHeaderItem(KeepHostColumn)
      ->setToolTip(QStringLiteral("Send this rule's upstream the Host the browser asked for "
                                  "instead of its own"));
  proxyRules_->verticalHeader()->hide();
  proxyRules_->horizontalHeader()->setSectionResizeMode(UrlColumn, QHeaderView::Stretch);
  for (const auto& flag : FlagColumns)
    proxyRules_->horizontalHeader()->setSectionResizeMode(flag.Column,
                                                          QHeaderView::ResizeToContents);
  proxyRules_->setColumnWidth(PrefixColumn, 120);
  proxyRules_->setTabKeyNavigation(false);
  for (const ProxyRule& rule : data.ProxyRules) {
    // The URL as typed, without the flags its text ends with.
    std::string url = ProxyRuleText(rule);
    url = url.substr(rule.Prefix.size() + 1, url.find(' ') - rule.Prefix.size() - 1);
    const int at = proxyRules_->rowCount();
    proxyRules_->insertRow(at);
    proxyRules_->setItem(at, PrefixColumn,
                         new QTableWidgetItem(QString::fromStdString(rule.Prefix)));
    proxyRules_->setItem(at, UrlColumn, new QTableWidgetItem(QString::fromStdString(url)));
    proxyRules_->setItem(at, InsecureColumn, FlagItem(rule.Upstream.Insecure));
    proxyRules_->setItem(at, KeepHostColumn, FlagItem(rule.KeepHost));
  }
  KeepBlankProxyRow();
  proxyRules_->setFixedHeight(proxyRules_->horizontalHeader()->sizeHint().height() +
                              proxyRules_->verticalHeader()->defaultSectionSize() * 4 + 4);
  connect(proxyRules_, &QTableWidget::cellChanged, this, &TfrmOptionsDlg::KeepBlankProxyRow);
  proxyLabel->setBuddy(proxyRules_);
  proxyRefusal_ = new QLabel(this);
  proxyRefusal_->setObjectName(QStringLiteral("lbProxyRuleError"));
  proxyRefusal_->setStyleSheet(QStringLiteral("color: #b00020"));
  proxyRefusal_->setWordWrap(true);
  proxyRefusal_->hide();
  layout->addWidget(proxyLabel);
  layout->addWidget(proxyRules_);
  layout->addWidget(proxyRefusal_);
  for (const TickControl& control : ProxyTickControls) addTick(control);
  auto* timeoutRow = new QFormLayout();
  proxyTimeout_ = new QSpinBox(this);
  proxyTimeout_->setObjectName(QStringLiteral("sbProxyTimeout"));
  proxyTimeout_->setRange(1, 3600);
  proxyTimeout_->setSuffix(QStringLiteral(" s"));
  proxyTimeout_->setToolTip(
      QStringLiteral("How long an upstream may stay silent before the browser gets 504"));
  proxyTimeout_->setValue(
      ProxyIdleSeconds(std::get<std::string>(RowOf("--proxy-timeout").Get(data))).value_or(60));
  timeoutRow->addRow(QStringLiteral("Upstream time-out:"), proxyTimeout_);
  layout->addLayout(timeoutRow);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &TfrmOptionsDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  setMinimumWidth(420);
}

void TfrmOptionsDlg::KeepBlankProxyRow() {
  const auto blank = [this](int row) {
    for (const int column : {PrefixColumn, UrlColumn}) {
      const QTableWidgetItem* item = proxyRules_->item(row, column);
      if (item != nullptr && !item->text().trimmed().isEmpty()) return false;
    }
    return true;
  };
  const int rows = proxyRules_->rowCount();
  if (rows > 0 && blank(rows - 1)) return;
  proxyRules_->insertRow(rows);
  for (const auto& flag : FlagColumns) proxyRules_->setItem(rows, flag.Column, FlagItem(false));
}

std::vector<std::string> TfrmOptionsDlg::ProxyRules(QString& refusal) const {
  const OptionRow& row = RowOf("--proxy");
  std::vector<std::string> rules;
  for (int i = 0; i < proxyRules_->rowCount(); ++i) {
    const auto cell = [&](int column) {
      const QTableWidgetItem* item = proxyRules_->item(i, column);
      return item == nullptr ? QString() : item->text().trimmed();
    };
    const QString prefix = cell(PrefixColumn);
    const QString url = cell(UrlColumn);
    if (prefix.isEmpty() && url.isEmpty()) continue;
    std::string rule = (prefix + QLatin1Char('=') + url).toStdString();
    for (const auto& flag : FlagColumns) {
      const QTableWidgetItem* item = proxyRules_->item(i, flag.Column);
      if (item != nullptr && item->checkState() == Qt::Checked) (rule += ' ') += flag.Word;
    }
    if (const std::string why = row.Check(rule); !why.empty()) {
      refusal = QStringLiteral("Row %1: %2").arg(i + 1).arg(QString::fromStdString(why));
      return {};
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

void TfrmOptionsDlg::accept() {
  QWidget* firstRefused = nullptr;
  for (const Lines& field : lines_) {
    QString refusal;
    ReadEntries(*field.Row, field.Edit->toPlainText(), refusal);
    field.Refusal->setText(refusal);
    field.Refusal->setVisible(!refusal.isEmpty());
    if (!refusal.isEmpty() && firstRefused == nullptr) firstRefused = field.Edit;
  }
  QString proxyRefusal;
  ProxyRules(proxyRefusal);
  proxyRefusal_->setText(proxyRefusal);
  proxyRefusal_->setVisible(!proxyRefusal.isEmpty());
  if (!proxyRefusal.isEmpty() && firstRefused == nullptr) firstRefused = proxyRules_;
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
  QString refusal;
  std::vector<std::string> rules = ProxyRules(refusal);
  if (refusal.isEmpty()) chosen.emplace_back(&RowOf("--proxy"), std::move(rules));
  chosen.emplace_back(&RowOf("--proxy-timeout"), std::to_string(proxyTimeout_->value()));
  settings.Update([&](ConsoleSettingsData& data) {
    for (const auto& [row, value] : chosen) row->Set(data, value);
  });
}

}  // namespace cw
