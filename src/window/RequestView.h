#pragma once

// The request view beside the log: a table of the captured requests with a
// filter row, the selected request's details, and its actions (reveal the
// credentials of that row, copy it as a curl command, save the shown rows
// as HAR). It shows records; capturing them is the console's.

#include <QWidget>
#include <vector>

#include "http/CwRequestRecord.h"

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableView;

namespace cw {

class RequestFilterModel;
class RequestTableModel;

class RequestView : public QWidget {
  Q_OBJECT

 public:
  explicit RequestView(QWidget* parent = nullptr);

  // New records, oldest first; the table follows the end unless the
  // operator scrolled up.
  void Append(const std::vector<TCwRequestRecordList::RecordPtr>& records);
  // Where "Copy as curl" sends the request ("http://localhost:8080").
  void SetServerBase(const QString& base) { serverBase_ = base; }

  // The selected row's record, or none.
  TCwRequestRecordList::RecordPtr Selected() const;
  // What the details pane shows for a record.
  static QString DetailsText(const TCwRequestRecord& record, bool reveal);
  // The shown rows (as filtered) as HAR; false when the file cannot be
  // written.
  bool SaveHar(const QString& file) const;
  // The curl command of the selected row; empty when none is selected.
  QString CurlOfSelected() const;

  RequestTableModel& Rows() noexcept { return *rows_; }
  RequestFilterModel& Shown() noexcept { return *shown_; }

  void RevealSelected();
  void CopyAsCurl();
  void SaveHarAs();

 private:
  void ApplyFilter();
  void ShowSelected();

  RequestTableModel* rows_;
  RequestFilterModel* shown_;
  QLineEdit* edFilter;
  QComboBox* cbStatus;
  QComboBox* cbMethod;
  QTableView* tvRequests;
  QPlainTextEdit* edDetails;
  QPushButton* btnReveal;
  QPushButton* btnCopyCurl;
  QPushButton* btnSaveHar;
  QString serverBase_ = QStringLiteral("http://localhost");
};

}  // namespace cw
