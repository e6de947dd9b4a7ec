#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "console/ConsoleSettings.h"
#include "console/OptionTable.h"

namespace cw {
namespace {

// Two rows sharing a flag would hide one of them; two sharing a key would
// overwrite each other in the window's file; a row whose kind does not fit
// its field would throw when the command line or the file fills it.
TEST(OptionTableTest, EveryRowIsUsable) {
  std::set<std::string_view> flags;
  std::set<std::string_view> keys;
  for (const OptionRow& row : OptionTable()) {
    EXPECT_TRUE(flags.insert(row.Flag).second) << row.Flag;
    if (!row.ShortFlag.empty()) EXPECT_TRUE(flags.insert(row.ShortFlag).second) << row.Flag;
    if (!row.Key.empty()) EXPECT_TRUE(keys.insert(row.Key).second) << row.Flag;
    EXPECT_FALSE(row.Help.empty()) << row.Flag;
    EXPECT_EQ(FindOption(row.Flag), &row) << row.Flag;
    if (row.Kind == OptionKind::Program) {
      EXPECT_NE(row.Take, nullptr) << row.Flag;
      EXPECT_TRUE(row.Key.empty() && row.Get == nullptr) << row.Flag;
      continue;
    }
    // An entry flag has no setting of its own: it marks the entries of a
    // List row, which is where it is remembered.
    if (row.Kind == OptionKind::EntryFlag) {
      EXPECT_NE(row.Mark, nullptr) << row.Flag;
      EXPECT_TRUE(row.Key.empty() && row.Get == nullptr && row.TakesValue()) << row.Flag;
      const OptionRow* list = FindOption(row.Marks);
      ASSERT_NE(list, nullptr) << row.Flag;
      EXPECT_EQ(list->Kind, OptionKind::List) << row.Flag;
      continue;
    }
    ASSERT_TRUE(row.Get != nullptr && row.Set != nullptr) << row.Flag;
    EXPECT_EQ(row.TakesValue(), row.Kind != OptionKind::Switch) << row.Flag;
    const SettingValue initial = row.Get(ConsoleSettingsData{});
    const std::size_t expected = row.Kind == OptionKind::Switch ? 0
                                 : row.Kind == OptionKind::List ? 2
                                                                : 1;
    EXPECT_EQ(initial.index(), expected) << row.Flag;
  }
  EXPECT_EQ(FindOption("-h"), FindOption("--help"));
  EXPECT_EQ(FindOption("--no-such-flag"), nullptr);
}

// What a row writes is what it reads back, and it changes its own setting
// only: a row over the wrong field would show here.
TEST(OptionTableTest, EachRowReadsBackWhatItWrites) {
  for (const OptionRow& row : OptionTable()) {
    if (row.Kind == OptionKind::Program || row.Kind == OptionKind::EntryFlag) continue;
    ConsoleSettingsData data;
    // An entry the row's own check takes (a header line, a proxy rule).
    std::string entry;
    for (const char* candidate : {"X-Entry: 1", "/x=http://127.0.0.1:1"})
      if (entry.empty() && (row.Check == nullptr || row.Check(candidate).empty()))
        entry = candidate;
    const SettingValue changed =
        row.Kind == OptionKind::Switch ? SettingValue(!std::get<bool>(row.Get(data)))
        : row.Kind == OptionKind::List ? SettingValue(std::vector<std::string>{entry})
                                       : SettingValue(std::string("1234"));
    row.Set(data, changed);
    EXPECT_EQ(row.Get(data), changed) << row.Flag;
    for (const OptionRow& other : OptionTable())
      if (other.Get != nullptr && &other != &row)
        EXPECT_EQ(other.Get(data), other.Get(ConsoleSettingsData{}))
            << row.Flag << " " << other.Flag;
  }
}

}  // namespace
}  // namespace cw
