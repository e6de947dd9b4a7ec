#include "console/ServeOptions.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "console/OptionTable.h"
#include "console/PortText.h"

namespace cw {

namespace {

// The first lines of a small file, without their line ends.
bool ReadLines(const std::string& fileName, std::size_t count, std::vector<std::string>& lines,
               std::string& error, const char* what) {
  std::ifstream file(fileName, std::ios::binary);
  if (!file) {
    error =
        std::string("cannot read the ") + what + " file " + fileName + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  while (lines.size() < count && std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  lines.resize(count);
  return true;
}

// One flag with its value (empty for a flag without one) into the options;
// returns why it cannot be taken, or empty.
std::string Take(const OptionRow& row, const std::string& value, ServeOptions& options) {
  const std::string flag(row.Flag);
  switch (row.Kind) {
    case OptionKind::Switch:
      row.Set(options.Settings, row.SwitchValue);
      break;
    case OptionKind::Port:
      // A number above 65535 passes here and is refused by the start, with
      // the same line the window's start logs.
      if (ReadPortText(value).Result == PortReading::Kind::NotAPortText)
        return flag + " needs a number, not \"" + value + "\"";
      row.Set(options.Settings, value);
      break;
    case OptionKind::Text:
      if (row.Check != nullptr)
        if (std::string why = row.Check(value); !why.empty())
          return flag + " \"" + value + "\": " + why;
      row.Set(options.Settings, value);
      break;
    case OptionKind::List: {
      if (row.Check != nullptr)
        if (std::string why = row.Check(value); !why.empty())
          return flag + " \"" + value + "\": " + why;
      // The first time replaces the default; each next one adds.
      std::vector<std::string> entries;
      if (options.Gave(row.Flag))
        entries = std::get<std::vector<std::string>>(row.Get(options.Settings));
      entries.push_back(value);
      row.Set(options.Settings, entries);
      break;
    }
    case OptionKind::Program:
      if (std::string why = row.Take(options, value); !why.empty()) return why;
      break;
    case OptionKind::EntryFlag:
      options.EntryFlags.emplace_back(&row, value);
      break;
  }
  if (!options.Gave(row.Flag)) options.Given.push_back(row.Flag);
  return {};
}

// "  --flag VALUE" and the help's lines, at the column every row shares.
void AppendHelpRow(const OptionRow& row, std::string& text) {
  constexpr std::size_t HelpColumn = 27;
  std::string synopsis = "  " + std::string(row.Flag);
  if (!row.ShortFlag.empty()) synopsis += ", " + std::string(row.ShortFlag);
  if (row.Kind == OptionKind::EntryFlag)
    synopsis.append("[=").append(row.ValueName).append("]");
  else if (row.TakesValue())
    synopsis.append(" ").append(row.ValueName);
  // A synopsis too long for the column has its text on the next line, as
  // help2man reads it.
  if (synopsis.size() + 2 > HelpColumn) synopsis += "\n";
  synopsis.resize(synopsis.back() == '\n' ? synopsis.size() + HelpColumn
                                          : std::max(HelpColumn, synopsis.size()),
                  ' ');
  text += synopsis;
  for (const char c : row.Help) {
    text += c;
    if (c == '\n') text.append(HelpColumn, ' ');
  }
  text += '\n';
}

}  // namespace

std::string_view ProgramName(ServeFrontEnd frontEnd) {
  return frontEnd == ServeFrontEnd::Window ? "corvane-web-server" : "corvane-serve";
}

bool ServeOptions::Gave(std::string_view flag) const {
  return std::find(Given.begin(), Given.end(), flag) != Given.end();
}

bool ServeOptions::Changes(std::string_view flag) const {
  return Gave(flag) || std::any_of(EntryFlags.begin(), EntryFlags.end(),
                                   [&](const auto& given) { return given.first->Marks == flag; });
}

ServeArguments ParseServeArguments(const std::vector<std::string>& arguments,
                                   ServeFrontEnd frontEnd) {
  ServeArguments result;
  ServeOptions& options = result.Options;
  for (std::size_t i = 0; i < arguments.size() && result.Error.empty(); ++i) {
    std::string flag = arguments[i];
    std::optional<std::string> inlineValue;
    if (const std::size_t equals = flag.find('='); flag.starts_with("--") && equals != flag.npos) {
      inlineValue = flag.substr(equals + 1);
      flag.resize(equals);
    }
    const OptionRow* row = FindOption(flag);
    if (row == nullptr || (row->WindowOnly && frontEnd != ServeFrontEnd::Window)) {
      result.Error = "unknown option " + flag;
    } else if (row->Kind == OptionKind::EntryFlag) {
      // Its value comes only after "=": in "--proxy-insecure /api" the
      // flag is for every rule and /api an argument of its own.
      if (inlineValue && inlineValue->empty())
        result.Error = flag + "= needs a " + std::string(row->ValueName) + " after =";
      else
        result.Error = Take(*row, inlineValue.value_or(""), options);
    } else if (!row->TakesValue()) {
      if (inlineValue)
        result.Error = flag + " takes no value";
      else
        result.Error = Take(*row, {}, options);
    } else if (inlineValue) {
      result.Error = Take(*row, *inlineValue, options);
    } else if (i + 1 < arguments.size()) {
      result.Error = Take(*row, arguments[++i], options);
    } else {
      result.Error = flag + " needs a value";
    }
  }
  // As ticking "Use SSL" does, --ssl moves the port to the scheme's own,
  // unless --port names one.
  if (options.Gave("--ssl") && !options.Gave("--port")) {
    options.Settings.PortText = DefaultPortText(true);
    options.Given.push_back(FindOption("--port")->Flag);
  }
  return result;
}

std::string ServeHelpText(ServeFrontEnd frontEnd) {
  std::string text;
  if (frontEnd == ServeFrontEnd::Window) {
    text = R"(Usage: corvane-web-server [options]

Opens the server's window with its settings filled from the options. The
server starts when "Activate" is ticked, or at once with --activate. SIGINT
or SIGTERM closes the window as its close button does, stopping an active
server. Qt's own options are not taken here; set QT_QPA_PLATFORM and the
like in the environment instead. A command line that cannot be used exits
with status 2.

Options:
)";
  } else {
    text = R"(Usage: corvane-serve [options]

Serves files from a web root over HTTP without a window. The server starts at
once; every log line is printed to standard output (control characters
escaped). SIGINT or SIGTERM stops it ("Stop listening." is the last line).
A start that fails exits with status 1 and the reason on standard error; a
command line that cannot be used exits with status 2.

Options:
)";
  }
  for (const HelpSection section : {HelpSection::Options, HelpSection::Certificates}) {
    if (section == HelpSection::Certificates)
      text += "\nCertificates (each does its work, prints what it did and exits):\n";
    for (const OptionRow& row : OptionTable())
      if (row.Section == section && (!row.WindowOnly || frontEnd == ServeFrontEnd::Window))
        AppendHelpRow(row, text);
  }
  return text;
}

std::string ServeVersionText(ServeFrontEnd frontEnd) {
  return std::string(ProgramName(frontEnd)) + " " + CW_VERSION + "\n";
}

AppliedOptions ApplyServeOptions(const ServeOptions& options, ConsoleSettings& settings) {
  AppliedOptions result;
  settings.Update([&](ConsoleSettingsData& data) {
    for (const OptionRow& row : OptionTable())
      if (row.Set != nullptr && options.Gave(row.Flag)) row.Set(data, row.Get(options.Settings));
    for (const auto& [row, name] : options.EntryFlags)
      if (std::string why = row->Mark(data, name); !why.empty() && result.Error.empty())
        result.Error = std::string(row->Flag) + "=" + name + ": " + why;
  });
  if (!result.Error.empty()) return result;
  if (!options.CredentialsFile.empty()) {
    std::vector<std::string> lines;
    if (!ReadLines(options.CredentialsFile, 2, lines, result.Error, "credentials")) return result;
    settings.Update([&](ConsoleSettingsData& data) {
      data.AuthUserName = lines[0];
      data.AuthPassword = lines[1];
    });
  }
  if (!options.KeyPassFile.empty()) {
    std::vector<std::string> lines;
    if (!ReadLines(options.KeyPassFile, 1, lines, result.Error, "key pass phrase")) return result;
    settings.Update([&](ConsoleSettingsData& data) { data.KeyPassPhrase = lines[0]; });
  }
  if (options.Gave("--auth") && settings.Read(&ConsoleSettingsData::AuthUserName).empty())
    result.Warnings.push_back(
        "--auth without a user name (--credentials-file): every request will be refused");
  return result;
}

}  // namespace cw
