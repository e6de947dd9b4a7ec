#include "window/HarDocument.h"

#include <QJsonArray>
#include <QJsonObject>

#include "support/CwHttpGrammar.h"

namespace cw {

namespace {

QString Text(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QJsonArray Fields(const std::vector<TCwHeaderField>& fields) {
  QJsonArray array;
  for (const TCwHeaderField& field : fields)
    array.append(QJsonObject{{QStringLiteral("name"), Text(field.Name)},
                             {QStringLiteral("value"), Text(field.Value)}});
  return array;
}

QJsonArray Cookies(const std::vector<TCwHeaderField>& headers, std::string_view name, bool reveal) {
  std::vector<TCwHeaderField> cookies;
  for (const TCwHeaderField& field : headers)
    if (EqualsAsciiNoCase(field.Name, name))
      for (TCwHeaderField& pair : CookiePairs(field.Name, field.Value, reveal))
        cookies.push_back(std::move(pair));
  return Fields(cookies);
}

QJsonObject Entry(const TCwRequestRecord& record, bool reveal) {
  QJsonObject request{
      {QStringLiteral("method"), Text(record.Method)},
      {QStringLiteral("url"), Text(HarUrl(record))},
      {QStringLiteral("httpVersion"), Text(record.Protocol)},
      {QStringLiteral("cookies"), Cookies(record.RequestHeaders, "Cookie", reveal)},
      {QStringLiteral("headers"), Fields(ShownHeaders(record.RequestHeaders, reveal))},
      {QStringLiteral("queryString"), Fields(QueryFields(record.Query()))},
      {QStringLiteral("headersSize"), static_cast<qint64>(RequestHeadSize(record))},
      {QStringLiteral("bodySize"), static_cast<qint64>(record.RequestBodySize)},
  };
  if (record.RequestBodySize > 0) {
    QJsonObject postData{{QStringLiteral("mimeType"), Text(RequestBodyType(record))},
                         {QStringLiteral("text"), Text(record.RequestBody)}};
    if (!record.FormFields.empty()) postData[QStringLiteral("params")] = Fields(record.FormFields);
    request[QStringLiteral("postData")] = postData;
  }
  QJsonObject response{
      {QStringLiteral("status"), record.Status},
      {QStringLiteral("statusText"), Text(record.StatusText)},
      {QStringLiteral("httpVersion"), QStringLiteral("HTTP/1.1")},
      {QStringLiteral("cookies"), Cookies(record.ResponseHeaders, "Set-Cookie", reveal)},
      {QStringLiteral("headers"), Fields(ShownHeaders(record.ResponseHeaders, reveal))},
      {QStringLiteral("content"),
       QJsonObject{{QStringLiteral("size"), static_cast<qint64>(record.BodyBytesSent)},
                   {QStringLiteral("mimeType"), Text(record.MediaType)}}},
      {QStringLiteral("redirectURL"), QString()},
      {QStringLiteral("headersSize"), static_cast<qint64>(ResponseHeadSize(record))},
      {QStringLiteral("bodySize"), static_cast<qint64>(record.BodyBytesSent)},
  };
  if (!record.Encoding.empty()) response[QStringLiteral("_encoding")] = Text(record.Encoding);
  QJsonObject entry{
      {QStringLiteral("startedDateTime"), Text(HarTime(record))},
      {QStringLiteral("time"), HarMs(record.TotalMs())},
      {QStringLiteral("request"), request},
      {QStringLiteral("response"), response},
      {QStringLiteral("cache"), QJsonObject()},
      {QStringLiteral("timings"), QJsonObject{{QStringLiteral("blocked"), -1},
                                              {QStringLiteral("dns"), -1},
                                              {QStringLiteral("connect"), -1},
                                              {QStringLiteral("ssl"), -1},
                                              {QStringLiteral("send"), HarMs(record.ReceiveMs)},
                                              {QStringLiteral("wait"), HarMs(record.WaitMs)},
                                              {QStringLiteral("receive"), HarMs(record.SendMs)}}},
      {QStringLiteral("_clientAddress"), Text(record.ClientAddress)},
      {QStringLiteral("connection"), QString::number(record.ClientPort)},
  };
  if (!record.SessionId.empty()) entry[QStringLiteral("_sessionId")] = Text(record.SessionId);
  if (!record.ServedFile.empty()) entry[QStringLiteral("_servedFile")] = Text(record.ServedFile);
  return entry;
}

}  // namespace

QJsonDocument HarDocument(const std::vector<std::shared_ptr<const TCwRequestRecord>>& records,
                          const RevealedRecord& revealed) {
  QJsonArray entries;
  for (const auto& record : records)
    if (record) entries.append(Entry(*record, revealed && revealed(*record)));
  const QJsonObject log{
      {QStringLiteral("version"), QStringLiteral("1.2")},
      {QStringLiteral("creator"),
       QJsonObject{{QStringLiteral("name"), QStringLiteral("CorvaneWebServer")},
                   {QStringLiteral("version"), QStringLiteral("1.0")}}},
      {QStringLiteral("pages"), QJsonArray()},
      {QStringLiteral("entries"), entries},
  };
  return QJsonDocument(QJsonObject{{QStringLiteral("log"), log}});
}

}  // namespace cw
