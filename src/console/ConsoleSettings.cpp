#include "console/ConsoleSettings.h"

namespace cw {

ConsoleSettingsData ConsoleSettings::Snapshot() const {
  std::scoped_lock guard(lock_);
  return data_;
}

RequestSettings ConsoleSettings::RequestSnapshot() const {
  RequestSettings settings;
  std::scoped_lock guard(lock_);
  settings.RequireAuthentication = data_.RequireAuthentication;
  if (settings.RequireAuthentication) {
    settings.AuthUserName = data_.AuthUserName;
    settings.AuthPassword = data_.AuthPassword;
  }
  settings.ManageSessions = data_.ManageSessions;
  settings.WebRoot = data_.WebRoot;
  settings.SinglePageApp = data_.SinglePageApp;
  settings.CrossOrigin = data_.CrossOrigin;
  settings.CrossOriginIsolation = data_.CrossOriginIsolation;
  settings.ListFolders = data_.ListFolders;
  settings.ExtraHeaders = data_.ExtraHeaders;
  return settings;
}

std::string ConsoleSettings::PortText() const {
  return Read(&ConsoleSettingsData::PortText);
}
void ConsoleSettings::SetPortText(std::string value) {
  Write(&ConsoleSettingsData::PortText, std::move(value));
}
std::string ConsoleSettings::WebRoot() const {
  return Read(&ConsoleSettingsData::WebRoot);
}
void ConsoleSettings::SetWebRoot(std::string value) {
  Write(&ConsoleSettingsData::WebRoot, std::move(value));
}
bool ConsoleSettings::RequireAuthentication() const {
  return Read(&ConsoleSettingsData::RequireAuthentication);
}
void ConsoleSettings::SetRequireAuthentication(bool value) {
  Write(&ConsoleSettingsData::RequireAuthentication, value);
}
bool ConsoleSettings::ManageSessions() const {
  return Read(&ConsoleSettingsData::ManageSessions);
}
void ConsoleSettings::SetManageSessions(bool value) {
  Write(&ConsoleSettingsData::ManageSessions, value);
}
bool ConsoleSettings::EnableLog() const {
  return Read(&ConsoleSettingsData::EnableLog);
}
void ConsoleSettings::SetEnableLog(bool value) {
  Write(&ConsoleSettingsData::EnableLog, value);
}
bool ConsoleSettings::UseSsl() const {
  return Read(&ConsoleSettingsData::UseSsl);
}
void ConsoleSettings::SetUseSsl(bool value) {
  Write(&ConsoleSettingsData::UseSsl, value);
}
bool ConsoleSettings::KeepAlive() const {
  return Read(&ConsoleSettingsData::KeepAlive);
}
void ConsoleSettings::SetKeepAlive(bool value) {
  Write(&ConsoleSettingsData::KeepAlive, value);
}
bool ConsoleSettings::LiveReload() const {
  return Read(&ConsoleSettingsData::LiveReload);
}
void ConsoleSettings::SetLiveReload(bool value) {
  Write(&ConsoleSettingsData::LiveReload, value);
}
std::string ConsoleSettings::AuthUserName() const {
  return Read(&ConsoleSettingsData::AuthUserName);
}
void ConsoleSettings::SetAuthUserName(std::string value) {
  Write(&ConsoleSettingsData::AuthUserName, std::move(value));
}
std::string ConsoleSettings::AuthPassword() const {
  return Read(&ConsoleSettingsData::AuthPassword);
}
void ConsoleSettings::SetAuthPassword(std::string value) {
  Write(&ConsoleSettingsData::AuthPassword, std::move(value));
}
std::string ConsoleSettings::KeyPassPhrase() const {
  return Read(&ConsoleSettingsData::KeyPassPhrase);
}
void ConsoleSettings::SetKeyPassPhrase(std::string value) {
  Write(&ConsoleSettingsData::KeyPassPhrase, std::move(value));
}
std::string ConsoleSettings::BindAddress() const {
  return Read(&ConsoleSettingsData::BindAddress);
}
void ConsoleSettings::SetBindAddress(std::string value) {
  Write(&ConsoleSettingsData::BindAddress, std::move(value));
}

bool ConsoleSettings::SinglePageApp() const {
  return Read(&ConsoleSettingsData::SinglePageApp);
}
void ConsoleSettings::SetSinglePageApp(bool value) {
  Write(&ConsoleSettingsData::SinglePageApp, value);
}
bool ConsoleSettings::CrossOrigin() const {
  return Read(&ConsoleSettingsData::CrossOrigin);
}
void ConsoleSettings::SetCrossOrigin(bool value) {
  Write(&ConsoleSettingsData::CrossOrigin, value);
}
bool ConsoleSettings::CrossOriginIsolation() const {
  return Read(&ConsoleSettingsData::CrossOriginIsolation);
}
void ConsoleSettings::SetCrossOriginIsolation(bool value) {
  Write(&ConsoleSettingsData::CrossOriginIsolation, value);
}
bool ConsoleSettings::ListFolders() const {
  return Read(&ConsoleSettingsData::ListFolders);
}
void ConsoleSettings::SetListFolders(bool value) {
  Write(&ConsoleSettingsData::ListFolders, value);
}
std::vector<ExtraHeader> ConsoleSettings::ExtraHeaders() const {
  return Read(&ConsoleSettingsData::ExtraHeaders);
}
void ConsoleSettings::SetExtraHeaders(std::vector<ExtraHeader> value) {
  Write(&ConsoleSettingsData::ExtraHeaders, std::move(value));
}

}  // namespace cw
