#pragma once

// The rows of the log view. A list model rather than one widget item per
// line: under load the view takes thousands of lines a second, and a batch
// becomes one insertion the view lays out once.

#include <QAbstractListModel>
#include <QString>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace cw {

class LogListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  // Keeps the newest maxLines lines, as the log sink does.
  explicit LogListModel(std::size_t maxLines, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

  // Appends the lines in order, the oldest rows going first beyond the bound.
  void Append(const std::vector<std::string>& lines);

 private:
  std::size_t maxLines_;
  std::deque<QString> lines_;
};

}  // namespace cw
