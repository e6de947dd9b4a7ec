#include "http/CwCompressedCache.h"

#include <gtest/gtest.h>

#include <string>

namespace cw {
namespace {

// The entry used least recently goes first when a new one needs room; an
// entry taken before it went stays whole for the one sending it.
TEST(CompressedCacheTest, DropsTheLeastRecentlyUsedToStayWithinItsBytes) {
  TCwCompressedCache cache(800);  // entries of up to 100 bytes
  cache.Insert("a", std::string(100, 'a'));
  cache.Insert("b", std::string(100, 'b'));
  const auto held = cache.Find("a");
  for (char key = 'c'; key <= 'j'; ++key) {
    // "a" is used between the inserts; "b" never again.
    cache.Insert(std::string(1, key), std::string(100, key));
    ASSERT_NE(cache.Find("a"), nullptr) << key;
  }
  EXPECT_EQ(cache.Find("b"), nullptr);
  EXPECT_EQ(cache.Find("c"), nullptr);
  EXPECT_NE(cache.Find("d"), nullptr);
  EXPECT_EQ(cache.HeldBytes(), 800u);
  EXPECT_EQ(*held, std::string(100, 'a'));
}

TEST(CompressedCacheTest, KeepsNoEntryOverItsBoundAndReplacesByKey) {
  TCwCompressedCache cache(800);
  cache.Insert("big", std::string(101, 'x'));
  EXPECT_EQ(cache.Find("big"), nullptr);
  cache.Insert("k", "first");
  cache.Insert("k", "second!");
  EXPECT_EQ(*cache.Find("k"), "second!");
  EXPECT_EQ(cache.HeldBytes(), 7u);
}

}  // namespace
}  // namespace cw
