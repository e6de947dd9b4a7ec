#include "console/ConsoleSettings.h"

#include "console/OptionTable.h"
#include "support/CwDecimal.h"

namespace cw {

namespace {

using RequestCopy = void (*)(const ConsoleSettingsData&, RequestSettings&);

// The rows requests see, found once rather than on every request.
const std::vector<RequestCopy>& RequestCopies() {
  static const std::vector<RequestCopy> copies = [] {
    std::vector<RequestCopy> found;
    for (const OptionRow& row : OptionTable())
      if (row.CopyToRequest != nullptr) found.push_back(row.CopyToRequest);
    return found;
  }();
  return copies;
}

}  // namespace

std::optional<std::int32_t> ProxyIdleSeconds(std::string_view text) {
  const auto seconds = DecimalValue(text, 1, 3600, DecimalSign::Forbidden);
  if (!seconds) return std::nullopt;
  return static_cast<std::int32_t>(*seconds);
}

ConsoleSettingsData ConsoleSettings::Snapshot() const {
  std::scoped_lock guard(lock_);
  return data_;
}

RequestSettings ConsoleSettings::RequestSnapshot() const {
  return *SharedRequestSnapshot();
}

std::shared_ptr<const RequestSettings> ConsoleSettings::SharedRequestSnapshot() const {
  std::scoped_lock guard(lock_);
  if (requestSnapshot_) return requestSnapshot_;
  auto settings = std::make_shared<RequestSettings>();
  for (const RequestCopy copy : RequestCopies()) copy(data_, *settings);
  // The credentials are no option of their own (they come from a file or
  // the Credentials dialog), so the table does not carry them.
  if (data_.RequireAuthentication) {
    settings->AuthUserName = data_.AuthUserName;
    settings->AuthPassword = data_.AuthPassword;
  }
  requestSnapshot_ = std::move(settings);
  return requestSnapshot_;
}

void ConsoleSettings::Update(const std::function<void(ConsoleSettingsData&)>& change) {
  std::scoped_lock guard(lock_);
  // Dropped first: a change that raises may have changed part of the data.
  requestSnapshot_.reset();
  change(data_);
}

}  // namespace cw
