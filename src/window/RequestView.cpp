/*
 * Builds the request pane from a RequestTableModel of captured records, a RequestFilterModel over
 * it, and a table that shows the filter model. Every row the table reports is therefore a filtered
 * row that must pass through mapToSource before RecordAt can fetch its record. The filter row's
 * controls feed ApplyFilter, and a change of current row runs ShowSelected, which rebuilds the
 * details text and sets the buttons. Reveal marks one record inside the table model. The details
 * text, the curl command and the HAR export each ask rows_->Revealed for their record and pass the
 * answer on, so masking is decided per record in one place. The owner calls Append with new
 * records in the order they arrived.
 */
#include "window/RequestView.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QTableView>
#include <QVBoxLayout>

#include "console/RequestExport.h"
#include "console/TerminalText.h"
#include "http/CwRequestCapture.h"
#include "window/HarDocument.h"
#include "window/RequestTableModel.h"

namespace cw {

namespace {

// Sets the Qt object name and hands back the same pointer with its own type, so a widget can be
// created, named and stored in one expression.
template <typename Widget>
Widget* Named(Widget* widget, const char* name) {
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

// Sends text taken from the request through EscapeForTerminal before it becomes a QString; most
// record fields in the details pane pass through here.
QString Printable(std::string_view text) {
  return QString::fromStdString(EscapeForTerminal(text));
}

// Writes one "Name: Value" line for each header that ShownHeaders returns for this reveal flag.
// Which headers appear, and how masked they are, is decided by ShownHeaders; this function only
// escapes both sides and formats the line.
void AddHeaders(QString& text, const std::vector<TCwHeaderField>& headers, bool reveal) {
  for (const TCwHeaderField& field : ShownHeaders(headers, reveal))
    text +=
        Printable(field.Name) + QStringLiteral(": ") + Printable(field.Value) + QLatin1Char('\n');
}

}  // namespace

RequestView::RequestView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("RequestView"));
  // The table model gets the capture's own record and detail bounds, so it never holds more rows
  // than the capture it mirrors.
  rows_ =
      new RequestTableModel(TCwRequestCapture::MaxRecords, TCwRequestCapture::MaxDetailBytes, this);
  shown_ = new RequestFilterModel(this);
  // From here on, row numbers that come from the view are rows of shown_, not of rows_.
  shown_->setSourceModel(rows_);

  edFilter = Named(new QLineEdit(this), "edFilter");
  edFilter->setPlaceholderText(QStringLiteral("Filter paths"));
  edFilter->setClearButtonEnabled(true);
  cbStatus = Named(new QComboBox(this), "cbStatus");
  // Item data 0 stands for every status, the same meaning RequestFilterModel gives status class 0.
  // ApplyFilter reads this data, not the caption.
  cbStatus->addItem(QStringLiteral("All statuses"), 0);
  // Each item carries its class digit as data: "4xx" carries 4.
  for (int statusClass = 2; statusClass <= 5; ++statusClass)
    cbStatus->addItem(QStringLiteral("%1xx").arg(statusClass), statusClass);
  cbMethod = Named(new QComboBox(this), "cbMethod");
  // An empty QString as data means every method.
  cbMethod->addItem(QStringLiteral("All methods"), QString());
  for (const char* method : {"GET", "HEAD", "POST", "OPTIONS"})
    cbMethod->addItem(QString::fromLatin1(method), QString::fromLatin1(method));
  btnReveal = Named(new QPushButton(QStringLiteral("Reveal"), this), "btnReveal");
  btnReveal->setToolTip(QStringLiteral("Show this request's credentials and cookies"));
  btnCopyCurl = Named(new QPushButton(QStringLiteral("Copy as curl"), this), "btnCopyCurl");
  btnSaveHar = Named(new QPushButton(QStringLiteral("Save as HAR..."), this), "btnSaveHar");
  btnSaveHar->setToolTip(QStringLiteral("The shown requests, for a browser's network panel"));

  tvRequests = Named(new QTableView(this), "tvRequests");
  // The view gets the proxy, so sorting and filtering apply to what it shows. The selection model
  // connected below exists only after this call.
  tvRequests->setModel(shown_);
  tvRequests->setSelectionBehavior(QAbstractItemView::SelectRows);
  tvRequests->setSelectionMode(QAbstractItemView::SingleSelection);
  tvRequests->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tvRequests->setWordWrap(false);
  tvRequests->setShowGrid(false);
  tvRequests->verticalHeader()->hide();
  // One height for every row: thousands of rows lay out without measuring.
  tvRequests->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // Four pixels of padding over the font height. The row height is fixed, so it is set once here.
  tvRequests->verticalHeader()->setDefaultSectionSize(tvRequests->fontMetrics().height() + 4);
  tvRequests->horizontalHeader()->setStretchLastSection(true);
  tvRequests->horizontalHeader()->setHighlightSections(false);
  // The width of one digit is the unit for the column widths below, so the widths follow the font.
  const int digit = tvRequests->fontMetrics().horizontalAdvance(QLatin1Char('0'));
  // Sized for their usual text, so that at the window's first size every
  // column shows without scrolling.
  const int widths[RequestTableModel::Count] = {11, 14, 7, 6, 18, 5, 9, 9, 8, 10};
  // Each width is its count of digits times the digit width, plus 6. For example, with a 7-pixel
  // digit the Path column gets 18 × 7 + 6 = 132 pixels. The array has one entry for each column
  // before Count.
  for (int column = 0; column < RequestTableModel::Count; ++column)
    tvRequests->setColumnWidth(column, widths[column] * digit + 6);

  edDetails = Named(new QPlainTextEdit(this), "edDetails");
  edDetails->setReadOnly(true);
  edDetails->setLineWrapMode(QPlainTextEdit::NoWrap);
  edDetails->setPlaceholderText(QStringLiteral("Select a request to see its headers and timing"));

  auto* filters = new QHBoxLayout;
  filters->setContentsMargins(4, 4, 4, 2);
  filters->addWidget(edFilter, 1);
  filters->addWidget(cbStatus);
  filters->addWidget(cbMethod);
  filters->addSpacing(8);
  filters->addWidget(btnReveal);
  filters->addWidget(btnCopyCurl);
  filters->addWidget(btnSaveHar);
  auto* split = Named(new QSplitter(Qt::Horizontal, this), "RequestSplitter");
  split->setChildrenCollapsible(false);
  split->addWidget(tvRequests);
  split->addWidget(edDetails);
  // The table takes most of the width: its columns are what is scanned.
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 1);
  // Starting pixel sizes for the table and the details pane; the stretch factors above then share
  // any later change in width.
  split->setSizes({830, 250});
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addLayout(filters);
  layout->addWidget(split, 1);

  // Each filter control recomputes the whole filter from all three controls, whichever of them
  // changed.
  connect(edFilter, &QLineEdit::textChanged, this, &RequestView::ApplyFilter);
  connect(cbStatus, &QComboBox::currentIndexChanged, this, &RequestView::ApplyFilter);
  connect(cbMethod, &QComboBox::currentIndexChanged, this, &RequestView::ApplyFilter);
  // The details follow the current row, whether it changes by mouse, keyboard or filtering.
  connect(tvRequests->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          &RequestView::ShowSelected);
  connect(btnReveal, &QPushButton::clicked, this, &RequestView::RevealSelected);
  connect(btnCopyCurl, &QPushButton::clicked, this, &RequestView::CopyAsCurl);
  connect(btnSaveHar, &QPushButton::clicked, this, &RequestView::SaveHarAs);
  // With no row current yet, this disables Reveal and Copy as curl and leaves the details empty,
  // so the placeholder shows.
  ShowSelected();
}

void RequestView::Append(const std::vector<TCwRequestRecordList::RecordPtr>& records) {
  // An empty batch returns early and leaves the scroll position as it is.
  if (records.empty()) return;
  const QScrollBar* bar = tvRequests->verticalScrollBar();
  // This is measured before the rows are added, because adding rows raises the maximum. At value
  // 500 of maximum 500 the table follows the new rows; at 300 of 500 it stays where the operator
  // left it.
  const bool atEnd = bar->value() >= bar->maximum();
  rows_->Append(records);
  if (atEnd) tvRequests->scrollToBottom();
}

// currentIndex is an index of the proxy. mapToSource turns it into a table-model row, and RecordAt
// gives none for a row out of range. With no current index the result is null.
TCwRequestRecordList::RecordPtr RequestView::Selected() const {
  const QModelIndex current = tvRequests->currentIndex();
  if (!current.isValid()) return nullptr;
  return rows_->RecordAt(shown_->mapToSource(current).row());
}

// Static and built only from the record and the reveal flag. The text runs, in order: the request
// line, the request headers, a body summary, a blank line, the response line or the no-answer
// note, the response headers, then the body size, timing, client, session and served file.
QString RequestView::DetailsText(const TCwRequestRecord& record, bool reveal) {
  QString text = Printable(record.Method) + QLatin1Char(' ') + Printable(record.Target) +
                 QLatin1Char(' ') + Printable(record.Protocol) + QLatin1Char('\n');
  AddHeaders(text, record.RequestHeaders, reveal);
  // The body section appears only when the request declared a body. A non-text body reports only
  // its size. Form fields are listed one per line. Any other text body is printed as it was kept.
  if (record.RequestBodySize > 0) {
    text += QStringLiteral("\nBody: %1 bytes").arg(record.RequestBodySize);
    if (!record.RequestBodyIsText) {
      text += QStringLiteral(" (not text, not kept)\n");
    } else if (!record.FormFields.empty()) {
      text += QStringLiteral(", form fields:\n");
      for (const TCwHeaderField& field : record.FormFields)
        text += QStringLiteral("  ") + Printable(field.Name) + QStringLiteral(" = ") +
                Printable(field.Value) + QLatin1Char('\n');
    } else {
      // The kept body can be shorter than the declared one. With RequestBodySize 10000 and 4096
      // bytes kept, the text reads "Body: 10000 bytes (the first 4096 shown):".
      if (static_cast<std::int64_t>(record.RequestBody.size()) < record.RequestBodySize)
        text += QStringLiteral(" (the first %1 shown)").arg(record.RequestBody.size());
      text +=
          QStringLiteral(":\n") + QString::fromStdString(record.RequestBody) + QLatin1Char('\n');
    }
  }
  text += QLatin1Char('\n');
  // When no head was sent there are no response headers to list, but the status and its text still
  // appear in parentheses.
  if (record.HeadSent) {
    text += QStringLiteral("HTTP/1.1 %1 ").arg(record.Status) + Printable(record.StatusText) +
            QLatin1Char('\n');
    AddHeaders(text, record.ResponseHeaders, reveal);
  } else {
    text += QStringLiteral("No answer went out (%1 %2).\n")
                .arg(record.Status)
                .arg(Printable(record.StatusText));
  }
  text += QStringLiteral("\nBody sent: %1 bytes").arg(record.BodyBytesSent);
  // BodyLength is optional, so nothing is added when it is unknown or when it matches what was
  // sent. 1000 bytes sent of 5000 reads "Body sent: 1000 bytes of 5000 (cut short)".
  if (record.BodyLength && *record.BodyLength != record.BodyBytesSent)
    text += QStringLiteral(" of %1 (cut short)").arg(*record.BodyLength);
  if (!record.Encoding.empty()) text += QStringLiteral(", ") + Printable(record.Encoding);
  // Each figure is in milliseconds with three decimals, and the total comes from the record's
  // TotalMs.
  text += QStringLiteral(
              "\nTiming: %1 ms reading the request, %2 ms until the head went out, "
              "%3 ms sending; %4 ms in all\n")
              .arg(record.ReceiveMs, 0, 'f', 3)
              .arg(record.WaitMs, 0, 'f', 3)
              .arg(record.SendMs, 0, 'f', 3)
              .arg(record.TotalMs(), 0, 'f', 3);
  text += QStringLiteral("Client: ") + Printable(record.ClientAddress) +
          QStringLiteral(":%1%2\n").arg(record.ClientPort).arg(record.Secure ? " (TLS)" : "");
  if (!record.SessionId.empty())
    text += QStringLiteral("Session: ") + Printable(record.SessionId) + '\n';
  if (!record.ServedFile.empty())
    text += QStringLiteral("File served: ") + Printable(record.ServedFile) + QLatin1Char('\n');
  return text;
}

// Both buttons start enabled only when a record is selected. Reveal is then disabled again for a
// record that is already revealed, so it is offered only while something is masked.
void RequestView::ShowSelected() {
  const auto record = Selected();
  for (QPushButton* button : {btnReveal, btnCopyCurl}) button->setEnabled(record != nullptr);
  if (!record) {
    edDetails->clear();
    return;
  }
  const bool revealed = rows_->Revealed(*record);
  btnReveal->setEnabled(!revealed);
  edDetails->setPlainText(DetailsText(*record, revealed));
}

// Marks the record in the table model, then redraws through ShowSelected, which shows the unmasked
// text and disables Reveal.
void RequestView::RevealSelected() {
  if (const auto record = Selected()) {
    rows_->Reveal(*record);
    ShowSelected();
  }
}

// Builds the command against serverBase_, which is whatever SetServerBase set last, and masks
// credentials unless this record was revealed. Returns an empty string when no row is selected.
QString RequestView::CurlOfSelected() const {
  const auto record = Selected();
  if (!record) return {};
  return QString::fromStdString(
      CurlCommand(*record, serverBase_.toStdString(), rows_->Revealed(*record)));
}

void RequestView::CopyAsCurl() {
  const QString command = CurlOfSelected();
  // With no selection the command is empty and the clipboard keeps what it held.
  if (!command.isEmpty()) QApplication::clipboard()->setText(command);
}

bool RequestView::SaveHar(const QString& file) const {
  std::vector<std::shared_ptr<const TCwRequestRecord>> records;
  // Goes through the proxy's rows in the order the view shows them, so the file holds only the
  // filtered rows. Each row is mapped back to its source row to find its record.
  records.reserve(static_cast<std::size_t>(shown_->rowCount()));
  for (int row = 0; row < shown_->rowCount(); ++row)
    records.push_back(rows_->RecordAt(shown_->mapToSource(shown_->index(row, 0)).row()));
  // The predicate hands HarDocument the reveal state of each record from the table model, so the
  // export masks the same credentials the table masks.
  const QByteArray text = HarDocument(records, [this](const TCwRequestRecord& r) {
                            return rows_->Revealed(r);
                          }).toJson(QJsonDocument::Indented);
  QFile out(file);
  // True only when the file opens, every byte is written and the flush succeeds; a short write
  // gives false. Truncate replaces any earlier content of the file.
  return out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(text) == text.size() &&
         out.flush();
}

void RequestView::SaveHarAs() {
  const QString file = QFileDialog::getSaveFileName(
      this, QStringLiteral("Save as HAR"), QStringLiteral("requests.har"),
      QStringLiteral("HTTP archives (*.har);;All files (*)"));
  // A cancelled dialog returns an empty name, and nothing is written.
  if (file.isEmpty()) return;
  if (!SaveHar(file))
    QMessageBox::warning(this, QStringLiteral("Save as HAR"),
                         QStringLiteral("Could not write %1.").arg(file));
}

// Passes each combo box's item data rather than its caption: 0 or 2–5 for status, and an empty
// string or a method name.
void RequestView::ApplyFilter() {
  shown_->SetFilter(edFilter->text(), cbStatus->currentData().toInt(),
                    cbMethod->currentData().toString());
}

}  // namespace cw
