#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/failure.hpp"
#include "support/failure_of.hpp"

using kavrel::Failure;
using kavrel::FailureKind;
using kavrel::platform::JSON_MAX_DEPTH;
using kavrel::platform::parse_json;
using kavrel::test::failure_of;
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
    const std::string failure = failure_of([&] { parse_json(bad, "Malformed telemetry answer"); });
    EXPECT_TRUE(failure.starts_with("JSONError: Malformed telemetry answer: ")) << bad << ": " << failure;
  }
}

namespace {

// An object of `members` members "k0":0, "k1":0, ...
std::string wide_object(std::size_t members) {
  std::string text = "{";
  for (std::size_t i = 0; i < members; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return text + "}";
}

// An array of `elements` zeros.
std::string long_array(std::size_t elements) {
  std::string text = "[";
  for (std::size_t i = 0; i < elements; ++i) text += i ? ",0" : "0";
  return text + "]";
}

std::string failure_text(const std::string& text) {
  try {
    parse_json(text, "Malformed answer");
    return "";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.kind, FailureKind::JSONError);
    return failure.what();
  }
}

}  // namespace

// Members of one object and elements of one array are counted alike, and so
// are all values of the text; the limit itself is accepted, one more is not.
TEST(ParseJson, WidthAndValuesAreLimited) {
  using kavrel::platform::JSON_MAX_ELEMENTS;
  using kavrel::platform::JSON_MAX_VALUES;
  const std::string too_wide = "Malformed answer: more than 10000 members or elements in one object or array";
  const std::string too_many = "Malformed answer: more than 100000 values";
  // The inventory's shape: programs of four members each.
  std::string programs = "[";
  for (std::size_t i = 0; i < 5000; ++i)
    programs += std::string(i ? "," : "") + R"({"name":"P)" + std::to_string(i) +
                R"(","version":"1.0","publisher":"X","installed_at":"20240101"})";
  programs += "]";
  // Ten arrays of 10000 elements: 100011 values.
  std::string ten_wide = "[";
  for (int i = 0; i < 10; ++i) ten_wide += (i ? "," : "") + long_array(JSON_MAX_ELEMENTS);
  ten_wide += "]";
  const std::pair<std::string, std::string> cases[] = {
      {wide_object(JSON_MAX_ELEMENTS), ""},
      {long_array(JSON_MAX_ELEMENTS), ""},
      {programs, ""},
      {wide_object(JSON_MAX_ELEMENTS + 1), too_wide},
      {long_array(JSON_MAX_ELEMENTS + 1), too_wide},
      {"[" + wide_object(JSON_MAX_ELEMENTS + 1) + "]", too_wide},
      // A key given twice still counts twice.
      {"{\"k0\":1," + wide_object(JSON_MAX_ELEMENTS).substr(1), too_wide},
      {ten_wide, too_many},
  };
  for (const auto& [text, failure] : cases)
    EXPECT_EQ(failure_text(text), failure) << text.substr(0, 60) << "... (" << text.size() << " bytes)";
  EXPECT_EQ(parse_json(programs, "x").size(), 5000u);
  EXPECT_EQ(parse_json(R"({"a":1,"b":2,"a":3})", "x").dump(), R"({"a":3,"b":2})");
}

// A wide object of 4 MB, the most a portal answer may hold, is refused at
// its limit instead of being built, which took minutes of one core.
TEST(ParseJson, AWideObjectIsRefusedQuickly) {
  const std::string text = wide_object(350000);
  ASSERT_LT(text.size(), 4u * 1024 * 1024);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(failure_text(text), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ParseJson, KeepsTheTextOfNumbersNoIntegerHoldsAtTheNamedPlaces) {
  kavrel::platform::NumberTexts numbers;
  const ordered_json value =
      parse_json(R"([{"id":18446744073709551616,"n":18446744073709551615,"m":-9223372036854775808},)"
                 R"({"id":12345678901234567890123,"x/y~":1e2,"z":1.5},2.50,-0.0,{"t":{"u":[0,1.5,2.5]}}])",
                 "x", kavrel::platform::JsonLimits{}, &numbers, {"/*/id", "/1/x~1y~0", "/2", "/4/t/u/*"});
  EXPECT_TRUE(value[0]["n"].is_number_unsigned());
  EXPECT_TRUE(value[0]["m"].is_number_integer());
  // "/1/z" and "/3" were not asked for.
  const kavrel::platform::NumberTexts expected = {{"/0/id", "18446744073709551616"},
                                                  {"/1/id", "12345678901234567890123"},
                                                  {"/1/x~1y~0", "1e2"},
                                                  {"/2", "2.50"},
                                                  {"/4/t/u/1", "1.5"},
                                                  {"/4/t/u/2", "2.5"}};
  EXPECT_EQ(numbers, expected);
  EXPECT_EQ(value.dump(), R"([{"id":1.8446744073709552e+19,"n":18446744073709551615,"m":-9223372036854775808},)"
                          R"({"id":1.2345678901234568e+22,"x/y~":100.0,"z":1.5},2.5,-0.0,{"t":{"u":[0,1.5,2.5]}}])");
  // Without named places nothing is kept.
  parse_json("[1.5]", "x", kavrel::platform::JsonLimits{}, &numbers);
  EXPECT_TRUE(numbers.empty());
}

// Every number under one long key once cost a pointer that spelt the key in
// full: a 260 KB text asked for hundreds of MB. Only the named places are
// kept, whatever the keys around the other numbers.
TEST(ParseJson, NumbersUnderALongKeyCostNothingBesideTheValue) {
  std::string text = R"([{"id":1e0,")" + std::string(20000, 'k') + R"(":[)";
  for (int i = 0; i < 10000; ++i) text += i ? ",1e0" : "1e0";
  text += "]}]";
  kavrel::platform::NumberTexts numbers;
  const ordered_json value = parse_json(text, "x", kavrel::platform::JsonLimits{}, &numbers, {"/*/id"});
  EXPECT_EQ(value[0].size(), 2u);
  EXPECT_EQ(numbers, (kavrel::platform::NumberTexts{{"/0/id", "1e0"}}));
}

// The parser's message quotes the token it stopped at; the failure keeps
// only its start.
TEST(ParseJson, AFailureQuotesABoundedPartOfTheText) {
  const std::string text = "[\"" + std::string(1000000, 'a');
  const std::string failure = failure_text(text);
  EXPECT_LE(failure.size(), std::string("Malformed answer: ...").size() + kavrel::platform::JSON_MAX_REASON_BYTES)
      << failure.substr(0, 400);
  EXPECT_NE(failure.find("parse error"), std::string::npos) << failure;
  EXPECT_TRUE(failure.ends_with("...")) << failure;
}
