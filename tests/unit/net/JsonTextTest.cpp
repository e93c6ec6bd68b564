// JSON from outside: nesting depth is limited where it is read, and texts
// that are no UTF-8 are written with replacement characters.

#include <gtest/gtest.h>

#include "net/JsonText.hpp"

namespace qv {
namespace {

TEST(JsonText, NestingDepthCountsListsAndRecordsButNotStrings) {
  // The depth is the deepest nesting reached. {"a":[{"b":[]}]} opens record, list, record, list:
  // 4. [[]][[[]]] reaches 2, falls to 0, then reaches 3. The escaped quote must not end its
  // string, or the brackets behind it would count; closing brackets with nothing open must not
  // push the count below zero.
  struct Case {
    const char* text;
    size_t depth;
  } cases[] = {
      {"1", 0}, {"[]", 1}, {R"({"a":[{"b":[]}]})", 4}, {R"(["[[[[", "\"[[["])", 1}, {R"([[]][[[]]])", 3}, {"]]]][", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(net::jsonNestingDepth(c.text, 100), c.depth) << c.text;
}

TEST(JsonText, TextsNestedDeeperThanTheLimitFailLikeInvalidJson) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(net::parseJson(nested(net::MAX_JSON_DEPTH)));
  EXPECT_THROW(net::parseJson(nested(net::MAX_JSON_DEPTH + 1)), nlohmann::json::parse_error);
  // A depth far past the limit must end as an ordinary parse_error.
  EXPECT_THROW(net::parseJson<nlohmann::ordered_json>(nested(100000)), nlohmann::json::parse_error);
  EXPECT_TRUE(net::parseJson(nested(100000), false).is_discarded());
  EXPECT_TRUE(net::parseJson("{oops", false).is_discarded());
  EXPECT_EQ(net::parseJson(R"({"a":[1,2]})", false), nlohmann::json::parse(R"({"a":[1,2]})"));
}

TEST(JsonText, BytesThatAreNoUtf8AreReplaced) {
  // The literal is split because a "b" right after \xFF would be read as part of the hex escape.
  // The byte FF occurs in no UTF-8 text and becomes U+FFFD, written EF BF BD.
  EXPECT_EQ(net::jsonText(nlohmann::json("a\xFF"
                                         "b")),
            "\"a\xEF\xBF\xBD"
            "b\"");
  EXPECT_EQ(net::jsonText(nlohmann::ordered_json{{"k", "ok"}}), R"({"k":"ok"})");
}

}  // namespace
}  // namespace qv
