#include "window/LogListModel.h"

#include <algorithm>

#include "console/TerminalText.h"

namespace cw {

LogListModel::LogListModel(std::size_t maxLines, QObject* parent)
    : QAbstractListModel(parent), maxLines_(std::max<std::size_t>(maxLines, 1)) {}

int LogListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(lines_.size());
}

QVariant LogListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  // A line wider than the list is cut short there; its tip shows it whole.
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  return lines_[static_cast<std::size_t>(index.row())];
}

void LogListModel::Append(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  const std::size_t taken = std::min(lines.size(), maxLines_);
  const std::size_t excess =
      lines_.size() + taken > maxLines_ ? lines_.size() + taken - maxLines_ : 0;
  if (excess > 0) {
    beginRemoveRows({}, 0, static_cast<int>(excess) - 1);
    lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(excess));
    endRemoveRows();
  }
  const int first = static_cast<int>(lines_.size());
  beginInsertRows({}, first, first + static_cast<int>(taken) - 1);
  // A request path can carry line breaks and other control bytes; each line
  // must stay one row, so they show escaped.
  for (auto line = lines.end() - static_cast<std::ptrdiff_t>(taken); line != lines.end(); ++line)
    lines_.push_back(QString::fromStdString(EscapeForTerminal(*line)));
  endInsertRows();
}

}  // namespace cw
