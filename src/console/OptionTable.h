#pragma once

// The options both programs take, each declared once as a row: its flag,
// the value it takes, its help text, the key the window remembers it under
// and whether requests see it. The command line, --help, the window's
// remembered settings and each request's copy of the settings are all read
// from the table, so that a new option is one row here, its field (with its
// default) in ConsoleSettingsData, and its behaviour.

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cw {

struct ConsoleSettingsData;
struct RequestSettings;
struct ServeOptions;

enum class OptionKind {
  // Takes no value; sets its setting to the row's SwitchValue.
  Switch,
  // Takes one value.
  Text,
  // Takes one value, a port text (see PortText).
  Port,
  // Takes one value each time it is given: a list of entries.
  List,
  // No setting: the program itself reads it (help, version, the
  // certificate actions, the files secrets are read from).
  Program,
  // A flag of another row's entries (a proxy rule's): bare it turns the
  // flag on for every entry, as --flag=VALUE for the entry VALUE names.
  // The value is optional, so it is taken only after "=". Applied after
  // every setting (ApplyServeOptions), so that it sees the entries the
  // command line gave and those the window remembered.
  EntryFlag,
};

// A setting in the form every front-end can store: a switch's state, a
// text, or a list's entries as text.
using SettingValue = std::variant<bool, std::string, std::vector<std::string>>;

enum class HelpSection { Options, Certificates };

struct OptionRow {
  std::string_view Flag = {};
  // Another spelling of the flag ("-h").
  std::string_view ShortFlag = {};
  // Names the value in --help ("PORT"); empty for a flag without one.
  std::string_view ValueName = {};
  OptionKind Kind = OptionKind::Switch;
  // As --help shows it: the lines break where they break on the screen.
  std::string Help = {};
  // The window remembers the setting under this key; empty: never.
  std::string_view Key = {};
  HelpSection Section = HelpSection::Options;
  // Only the window takes it.
  bool WindowOnly = false;
  // What a Switch sets its setting to.
  bool SwitchValue = true;
  // Why a value (a Text, a List's entry) cannot be used, or empty; null:
  // any is.
  std::string (*Check)(const std::string& value) = nullptr;
  // The setting, for every kind but Program.
  SettingValue (*Get)(const ConsoleSettingsData& data) = nullptr;
  // A List's entries are taken as they are; a Check has passed them first.
  void (*Set)(ConsoleSettingsData& data, const SettingValue& value) = nullptr;
  // Null when requests do not see the setting.
  void (*CopyToRequest)(const ConsoleSettingsData& data, RequestSettings& request) = nullptr;
  // A Program row's flag (and its value) into the options; returns why it
  // cannot be taken, or empty.
  std::string (*Take)(ServeOptions& options, const std::string& value) = nullptr;
  // An EntryFlag's list: the flag of the row whose entries it marks.
  std::string_view Marks = {};
  // An EntryFlag turns its flag on in the entry named (in every entry when
  // the name is empty); returns why it cannot (no such entry), or empty.
  std::string (*Mark)(ConsoleSettingsData& data, const std::string& name) = nullptr;

  bool TakesValue() const noexcept { return !ValueName.empty(); }
};

// Every row, in the order --help lists them.
std::span<const OptionRow> OptionTable();

// The row of a flag in either spelling, or null.
const OptionRow* FindOption(std::string_view flag);

}  // namespace cw
