#pragma once

// The rows of the request view: one per captured request, newest last,
// bounded as the capture is. Credentials stay masked in every text this
// model gives unless the operator revealed them for that row.

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <unordered_set>
#include <vector>

#include "http/CwRequestRecord.h"

namespace cw {

class RequestTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column {
    Time,
    Client,
    Protocol,
    Method,
    Path,
    Status,
    Type,
    Bytes,
    Duration,
    Session,
    Count
  };

  RequestTableModel(std::size_t maxRecords, std::size_t maxDetailBytes, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // Appends the records in order, the oldest rows going first beyond the
  // bounds.
  void Append(const std::vector<TCwRequestRecordList::RecordPtr>& records);
  // None for a row out of range.
  TCwRequestRecordList::RecordPtr RecordAt(int row) const;
  bool Revealed(const TCwRequestRecord& record) const;
  void Reveal(const TCwRequestRecord& record);

 private:
  TCwRequestRecordList records_;
  std::unordered_set<std::uint64_t> revealed_;
};

// What the filter box lets through: a path containing the text, a status
// class (2 for 2xx ... 5; 0 for all) and a method (empty for all).
class RequestFilterModel : public QSortFilterProxyModel {
  Q_OBJECT

 public:
  using QSortFilterProxyModel::QSortFilterProxyModel;

  void SetFilter(const QString& pathText, int statusClass, const QString& method);

 protected:
  bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

 private:
  QString pathText_;
  int statusClass_ = 0;
  QString method_;
};

}  // namespace cw
