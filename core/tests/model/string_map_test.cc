/*
 * Checks StringMap, a string-to-string map. It supports the standard map operations with their
 * usual rules for existing keys, and construction from a list or a vector where the first of
 * repeated keys wins. key_compare agrees with std::string ordering, and the map works with
 * std::inserter and nlohmann::json conversion.
 */
#include "core/model/string_map.h"

#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace core::model {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

TEST(StringMap, BehavesAsAHashMapWouldWhateverTheInsertionOrder) {
  StringMap a;
  a["b"] = "2";
  a.emplace("a", "1");
  a.try_emplace("c", "3");
  a.insert({"d", "4"});
  a.insert_or_assign("e", "5");
  StringMap b = {{"e", "5"}, {"d", "4"}, {"c", "3"}, {"b", "2"}, {"a", "1"}};
  // Equal although a was filled in another order and by other calls than b.
  EXPECT_EQ(a, b);
  EXPECT_THAT(a, UnorderedElementsAre(Pair("a", "1"), Pair("b", "2"), Pair("c", "3"), Pair("d", "4"), Pair("e", "5")));

  // Inserting an existing key keeps its value; the assigning forms replace it.
  EXPECT_FALSE(a.emplace("a", "x").second);
  EXPECT_FALSE(a.try_emplace("a", "x").second);
  EXPECT_FALSE(a.insert({"a", "x"}).second);
  EXPECT_EQ(a.at("a"), "1");
  // insert_or_assign reports false because the key existed, yet still replaces its value.
  EXPECT_FALSE(a.insert_or_assign("a", "y").second);
  a["b"] = "z";
  EXPECT_EQ(a.at("a"), "y");
  EXPECT_EQ(a.find("b")->second, "z");
  EXPECT_NE(a, b);

  EXPECT_EQ(a.size(), 5u);
  EXPECT_TRUE(a.contains("c"));
  EXPECT_EQ(a.count(std::string("c")), 1u);
  EXPECT_EQ(a.find(std::string_view("missing")), a.end());
  EXPECT_EQ(a.erase("c"), 1u);
  EXPECT_EQ(a.erase("c"), 0u);
  a.erase(a.find("d"));
  // The free erase_if returns how many entries it removed.
  EXPECT_EQ(erase_if(a, [](const auto& entry) { return entry.first == "e"; }), 1u);
  EXPECT_THAT(a, UnorderedElementsAre(Pair("a", "y"), Pair("b", "z")));
  a.clear();
  EXPECT_TRUE(a.empty());
}

TEST(StringMap, KeepsTheFirstOfRepeatedKeysWhenBuiltFromAList) {
  const StringMap from_list = {{"k", "first"}, {"j", "other"}, {"k", "second"}};
  EXPECT_EQ(from_list.size(), 2u);
  EXPECT_EQ(from_list.at("k"), "first");

  std::vector<StringMap::value_type> entries;
  // Keys repeat every 500 and i counts down from 999, so the first entry for "key 7" has i = 507,
  // and that value is kept.
  for (int i = 999; i >= 0; --i) entries.emplace_back("key " + std::to_string(i % 500), std::to_string(i));
  const StringMap from_vector(std::move(entries));
  EXPECT_EQ(from_vector.size(), 500u);
  EXPECT_EQ(from_vector.at("key 7"), "507");
}

TEST(StringMap, KeyOrderIsStdStringOrder) {
  // The keys include an embedded NUL, bytes above 0x7F and keys of 8 and over 16 bytes. "a" sorts
  // before "a\0" as its prefix, and "abcdefgh\xFF" after "abcdefghijklmnopq" since 0xFF exceeds
  // 'i' as an unsigned byte.
  const std::vector<std::string> keys = {"",         std::string("a\0", 2), "a",          "ab",
                                         "abcdefgh", "abcdefgi",            "abcdefgh\xFF", "abcdefghijklmnopq",
                                         "\x7F",     "\x80",                "\xFF\xFF"};
  for (const auto& a : keys) {
    for (const auto& b : keys) {
      SCOPED_TRACE(a + " / " + b);
      const int expected = a < b ? -1 : (a == b ? 0 : 1);
      const int got = StringMap::key_compare(a, b);
      // Only the sign of key_compare's result matters.
      EXPECT_EQ(got < 0 ? -1 : (got == 0 ? 0 : 1), expected);
    }
  }
}

TEST(StringMap, WorksWithStandardAndJsonHelpers) {
  StringMap map;
  const std::vector<std::pair<std::string, std::string>> source = {{"b", "2"}, {"a", "1"}};
  std::copy(source.begin(), source.end(), std::inserter(map, map.begin()));
  // Iteration yields a before b although b went in first.
  EXPECT_THAT(map, ElementsAre(Pair("a", "1"), Pair("b", "2")));

  // Converts to a JSON object and back to an equal map.
  const nlohmann::json json = map;
  EXPECT_EQ(json, nlohmann::json::parse(R"({"a":"1","b":"2"})"));
  EXPECT_EQ(json.get<StringMap>(), map);
}

}  // namespace
}  // namespace core::model
