#include "window/RequestTableModel.h"

#include <QBrush>
#include <QColor>
#include <QDateTime>

#include "console/TerminalText.h"

namespace cw {

namespace {

QString FromStd(std::string_view text) {
  // Paths and headers can carry control bytes; a row stays one line.
  return QString::fromStdString(EscapeForTerminal(text));
}

QString SizeText(std::int64_t bytes) {
  if (bytes < 10 * 1024) return QString::number(bytes) + QStringLiteral(" B");
  if (bytes < 10 * 1024 * 1024) return QString::number(bytes / 1024) + QStringLiteral(" KiB");
  return QString::number(bytes / (1024 * 1024)) + QStringLiteral(" MiB");
}

}  // namespace

RequestTableModel::RequestTableModel(std::size_t maxRecords, std::size_t maxDetailBytes,
                                     QObject* parent)
    : QAbstractTableModel(parent), records_(maxRecords, maxDetailBytes) {}

int RequestTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(records_.Records().size());
}

int RequestTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : Count;
}

QVariant RequestTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  static const char* const names[Count] = {"Time",   "Client", "Protocol", "Method",   "Path",
                                           "Status", "Type",   "Sent",     "Duration", "Session"};
  return section >= 0 && section < Count ? QString::fromLatin1(names[section]) : QVariant();
}

QVariant RequestTableModel::data(const QModelIndex& index, int role) const {
  const auto record = RecordAt(index.row());
  if (!record) return {};
  const TCwRequestRecord& r = *record;
  if (role == Qt::ForegroundRole) {
    // Redirects, client errors and server errors stand out from the 2xx
    // rows, in colours that read on light and dark themes.
    if (r.Status >= 500) return QBrush(QColor(0xd3, 0x2f, 0x2f));
    if (r.Status >= 400) return QBrush(QColor(0xe6, 0x7e, 0x00));
    if (r.Status >= 300) return QBrush(QColor(0x1e, 0x88, 0xe5));
    return {};
  }
  if (role == Qt::TextAlignmentRole) {
    const int column = index.column();
    return column == Status || column == Bytes || column == Duration
               ? QVariant(Qt::AlignRight | Qt::AlignVCenter)
               : QVariant();
  }
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  switch (index.column()) {
    case Time:
      return QDateTime::fromMSecsSinceEpoch(
                 std::chrono::duration_cast<std::chrono::milliseconds>(r.Started.time_since_epoch())
                     .count())
          .toLocalTime()
          .toString(QStringLiteral("HH:mm:ss.zzz"));
    case Client:
      return FromStd(r.ClientAddress) + QLatin1Char(':') + QString::number(r.ClientPort);
    case Protocol:
      return FromStd(r.Protocol);
    case Method:
      return FromStd(r.Method);
    case Path:
      return FromStd(r.Target);
    case Status:
      return r.Status;
    case Type:
      return FromStd(r.MediaType.substr(0, r.MediaType.find(';')));
    case Bytes:
      return r.Encoding.empty()
                 ? SizeText(r.BodyBytesSent)
                 : SizeText(r.BodyBytesSent) + QStringLiteral(" ") + FromStd(r.Encoding);
    case Duration:
      return QString::number(r.TotalMs(), 'f', 1) + QStringLiteral(" ms");
    case Session:
      return FromStd(r.SessionId);
    default:
      return {};
  }
}

void RequestTableModel::Append(const std::vector<TCwRequestRecordList::RecordPtr>& records) {
  std::vector<TCwRequestRecordList::RecordPtr> batch;
  batch.reserve(records.size());
  for (const auto& record : records)
    if (record) batch.push_back(record);
  if (batch.empty()) return;
  // Rows beyond the bounds leave before the new ones come, so that the
  // view never counts rows the list no longer holds.
  const std::size_t dropped = records_.Overflow(batch);
  const std::size_t fromKept = std::min(dropped, records_.Records().size());
  if (fromKept > 0) {
    beginRemoveRows({}, 0, static_cast<int>(fromKept) - 1);
    records_.DropOldest(fromKept);
    endRemoveRows();
  }
  const std::size_t skipped = dropped - fromKept;
  const int first = rowCount();
  beginInsertRows({}, first, first + static_cast<int>(batch.size() - skipped) - 1);
  for (std::size_t i = skipped; i < batch.size(); ++i) records_.Add(batch[i]);
  endInsertRows();
  if (dropped > 0) {
    const std::uint64_t oldest = records_.Records().front()->Id;
    std::erase_if(revealed_, [oldest](std::uint64_t id) { return id < oldest; });
  }
}

TCwRequestRecordList::RecordPtr RequestTableModel::RecordAt(int row) const {
  if (row < 0 || row >= rowCount()) return nullptr;
  return records_.Records()[static_cast<std::size_t>(row)];
}

bool RequestTableModel::Revealed(const TCwRequestRecord& record) const {
  return revealed_.contains(record.Id);
}

void RequestTableModel::Reveal(const TCwRequestRecord& record) {
  revealed_.insert(record.Id);
}

void RequestFilterModel::SetFilter(const QString& pathText, int statusClass,
                                   const QString& method) {
  pathText_ = pathText;
  statusClass_ = statusClass;
  method_ = method;
  invalidateFilter();
}

bool RequestFilterModel::filterAcceptsRow(int sourceRow,
                                          const QModelIndex& /*sourceParent*/) const {
  const auto* rows = static_cast<const RequestTableModel*>(sourceModel());
  const auto record = rows->RecordAt(sourceRow);
  if (!record) return false;
  if (statusClass_ != 0 && record->Status / 100 != statusClass_) return false;
  if (!method_.isEmpty() && QString::fromStdString(record->Method) != method_) return false;
  return pathText_.isEmpty() ||
         QString::fromStdString(record->Target).contains(pathText_, Qt::CaseInsensitive);
}

}  // namespace cw
