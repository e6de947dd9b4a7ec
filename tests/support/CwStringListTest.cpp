#include "support/CwStringList.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace cw {
namespace {

TEST(CwStringListTest, NameValueLookupIgnoresCaseAndTakesFirstLine) {
  const TCwStringList list{"Name=first", "NAME=second", "plain line", "empty=", "eq=a=b"};
  struct Case {
    const char* name;
    const char* asked;
    std::string value;
    std::int32_t index;
  } cases[] = {
      {"first of two", "name", "first", 0},
      {"line without equals has no name", "plain line", "", -1},
      {"empty value", "EMPTY", "", 3},
      {"value holds equals", "eq", "a=b", 4},
      {"missing", "other", "", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list.Value(c.asked), c.value) << c.name;
    EXPECT_EQ(list.IndexOfName(c.asked), c.index) << c.name;
  }
  EXPECT_EQ(list.NameAt(4), "eq");
  EXPECT_EQ(list.NameAt(2), "");
}

TEST(CwStringListTest, SetValueReplacesAppendsAndRemoves) {
  TCwStringList list{".htm=text/html", ".css=text/css"};
  list.SetValue(".HTM", "text/x-html");
  list.SetValue(".js", "text/javascript");
  list.SetValue(".css", "");
  list.SetValue(".none", "");
  EXPECT_EQ(list.Lines(), (std::vector<std::string>{".HTM=text/x-html", ".js=text/javascript"}));
}

TEST(CwStringListTest, EditingAndBounds) {
  TCwStringList list;
  list.Add("b");
  list.Insert(0, "a");
  list.Insert(2, "d");
  list.Put(2, "c");
  EXPECT_EQ(list.Text(), "a\r\nb\r\nc\r\n");
  list.Delete(1);
  EXPECT_EQ(list.IndexOf("C"), 1);
  EXPECT_THROW(list.Get(2), std::out_of_range);
  EXPECT_THROW(list.Get(-1), std::out_of_range);
  EXPECT_THROW(list.Insert(3, "x"), std::out_of_range);
  EXPECT_THROW(list.Delete(2), std::out_of_range);
}

}  // namespace
}  // namespace cw
