#include <string>

#include <gtest/gtest.h>

#include "orvel/core/collision_window.hpp"

namespace {

using orvel::core::CollisionWindow;

TEST(CollisionWindow, RepeatsCollideAndNewTextsDoNot) {
  CollisionWindow w;
  EXPECT_EQ(w.size(), 0u);
  EXPECT_FALSE(w.add("hello"));
  EXPECT_EQ(w.size(), 1u);
  EXPECT_TRUE(w.add("hello"));
  EXPECT_EQ(w.size(), 1u);
  EXPECT_FALSE(w.add(""));
  EXPECT_TRUE(w.add(""));
}

TEST(CollisionWindow, KeyIsTheFirstThousandCharacters) {
  CollisionWindow w;
  // 1000 code points of two bytes each: the key must count characters, not bytes.
  std::string prefix;
  for (int i = 0; i < 1000; ++i) prefix += "\xc3\xa9";  // U+00E9
  EXPECT_FALSE(w.add(prefix + " first tail"));
  EXPECT_TRUE(w.add(prefix + " another tail"));
  std::string differs_inside = prefix;
  differs_inside.resize(1998);  // last character of the prefix changed
  differs_inside += 'e';
  EXPECT_FALSE(w.add(differs_inside + " first tail"));
  EXPECT_FALSE(w.add(prefix.substr(0, 1998)));  // 999 characters: a different key
}

TEST(CollisionWindow, FirstInFirstOutNotLeastRecentlyUsed) {
  CollisionWindow w(2);
  EXPECT_FALSE(w.add("a"));
  EXPECT_FALSE(w.add("b"));
  EXPECT_FALSE(w.add("c"));  // drops a
  EXPECT_FALSE(w.add("a"));  // a was dropped; drops b
  EXPECT_TRUE(w.add("c"));
  EXPECT_EQ(w.size(), 2u);

  CollisionWindow v(2);
  v.add("a");
  v.add("b");
  EXPECT_TRUE(v.add("a"));  // a repeat does not make a younger
  v.add("c");               // drops a
  EXPECT_FALSE(v.add("a"));
}

TEST(CollisionWindow, CapacityZeroOrLessKeepsNothing) {
  for (long long cap : {0LL, -3LL}) {
    CollisionWindow w(cap);
    EXPECT_FALSE(w.add("x"));
    EXPECT_FALSE(w.add("x"));
    EXPECT_EQ(w.size(), 0u);
  }
}

TEST(CollisionWindow, DefaultCapacityDropsTheFirstOnThe513th) {
  CollisionWindow w;
  for (int i = 0; i < 512; ++i) EXPECT_FALSE(w.add("text " + std::to_string(i)));
  EXPECT_TRUE(w.add("text 0"));
  EXPECT_FALSE(w.add("text 512"));
  EXPECT_EQ(w.size(), 512u);
  EXPECT_FALSE(w.add("text 0"));
  EXPECT_TRUE(w.add("text 2"));
}

}  // namespace
