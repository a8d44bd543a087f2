#include "platform/json.hpp"

#include <gtest/gtest.h>

#include "platform/failure.hpp"

using kavrel::Failure;
using kavrel::FailureKind;
using kavrel::platform::JSON_MAX_DEPTH;
using kavrel::platform::parse_json;
using nlohmann::ordered_json;

namespace {

// `depth` arrays nested in one another, closed or left open.
std::string nested_arrays(int depth, bool closed = true) {
  return std::string(static_cast<size_t>(depth), '[') + (closed ? std::string(static_cast<size_t>(depth), ']') : "");
}

// `depth` objects, each the value of "a" in the one around it.
std::string nested_objects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(static_cast<size_t>(depth), '}');
  return text;
}

}  // namespace

TEST(ParseJson, KeepsKeyOrderAndTypes) {
  const ordered_json value = parse_json(R"({"b":1,"a":[true,null,"x"],"c":{"d":2.5}})", "Malformed answer");
  EXPECT_EQ(value.dump(), R"({"b":1,"a":[true,null,"x"],"c":{"d":2.5}})");
  EXPECT_TRUE(parse_json("null", "x").is_null());
  EXPECT_EQ(parse_json(" 42 ", "x"), 42);
}

// The limit counts arrays and objects together; the text past the limit is
// refused whole, however deep it goes, with an ordinary JSONError.
TEST(ParseJson, NestingDepthIsLimited) {
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {nested_arrays(JSON_MAX_DEPTH), true},
      {nested_objects(JSON_MAX_DEPTH), true},
      {"[" + nested_objects(JSON_MAX_DEPTH - 1) + "]", true},
      {nested_arrays(JSON_MAX_DEPTH + 1), false},
      {nested_objects(JSON_MAX_DEPTH + 1), false},
      {"{\"a\":" + nested_arrays(JSON_MAX_DEPTH) + "}", false},
      // Deep enough to overflow any thread's stack if it were built, dumped
      // or destroyed recursively.
      {nested_arrays(50000), false},
      {nested_arrays(50000, false), false},
      {nested_objects(50000), false},
      {"[1,2," + nested_arrays(50000) + "]", false},
  };
  for (const auto& c : cases) {
    const std::string shown = c.text.substr(0, 40) + "... (" + std::to_string(c.text.size()) + " bytes)";
    try {
      const ordered_json value = parse_json(c.text, "Malformed answer");
      EXPECT_TRUE(c.accepted) << shown;
      EXPECT_EQ(value.dump(), c.text) << shown;
    } catch (const Failure& failure) {
      EXPECT_FALSE(c.accepted) << shown << ": " << failure.what();
      EXPECT_EQ(failure.kind, FailureKind::JSONError);
      EXPECT_EQ(std::string(failure.what()), "Malformed answer: nested deeper than 64 arrays and objects") << shown;
    }
  }
  EXPECT_THROW(parse_json(nested_arrays(3), "x", 2), Failure);
  EXPECT_NO_THROW(parse_json(nested_arrays(2), "x", 2));
}

TEST(ParseJson, MalformedTextIsAJsonErrorNamingTheSource) {
  for (const char* bad : {"", "{", "[1,]", "{\"a\":1} trailing", "WARNING: x", "\"\xC3\x28\""}) {
    try {
      parse_json(bad, "Malformed telemetry answer");
      ADD_FAILURE() << bad;
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.kind, FailureKind::JSONError) << bad;
      EXPECT_TRUE(std::string(failure.what()).starts_with("Malformed telemetry answer: ")) << failure.what();
    }
  }
}
