#pragma once

// The shown requests as HAR 1.2, made with Qt's JSON classes: the same
// entries as the headless program's --har file (see RequestExport.h), with
// credentials revealed only for the rows the operator revealed.

#include <QJsonDocument>
#include <memory>
#include <vector>

#include "console/RequestExport.h"

namespace cw {

QJsonDocument HarDocument(const std::vector<std::shared_ptr<const TCwRequestRecord>>& records,
                          const RevealedRecord& revealed = {});

}  // namespace cw
