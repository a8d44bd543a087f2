#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/json.hpp"

namespace kp = kavrel::platform;
using nlohmann::ordered_json;

TEST(AsciiJsonText, OneAsciiLineWithSpacedSeparators) {
  const std::pair<ordered_json, std::string> cases[] = {
      {ordered_json::parse(
           R"({"archive": "\\\\nas01\\backups\\KavrelManaged\\ACME\\PC-0042\\user01\\Documents\\kavrel-20261221T044200Z.zip",
                               "files": 2, "bytes": 70005, "ratio": 0.5, "ok": true, "none": null})"),
       R"({"archive": "\\\\nas01\\backups\\KavrelManaged\\ACME\\PC-0042\\user01\\Documents\\kavrel-20261221T044200Z.zip", "files": 2, "bytes": 70005, "ratio": 0.5, "ok": true, "none": null})"},
      // Outside ASCII: \u escapes, a pair beyond the basic plane; quotes and
      // control characters as JSON writes them; DEL escaped too.
      {{{"name", "notas \xC3\xB1 \xE2\x82\xAC \xF0\x9F\x98\x80"}, {"ctl", "a\"b\n\t\r\b\f\x01\x7f/"}},
       R"({"name": "notas \u00f1 \u20ac \ud83d\ude00", "ctl": "a\"b\n\t\r\b\f\u0001\u007f/"})"},
      // Nesting, empty containers, keys escaped like values.
      {{{"policy", {{"root", "\\\\nas01\\b"}, {"list", {1, "x", nullptr}}}},
        {"empty", ordered_json::object()},
        {"none", ordered_json::array()},
        {"clave \xC3\xA9", -3}},
       R"({"policy": {"root": "\\\\nas01\\b", "list": [1, "x", null]}, "empty": {}, "none": [], "clave \u00e9": -3})"},
      // Bytes that are not UTF-8 (a lone continuation byte, a cut sequence,
      // an encoded surrogate) each become U+FFFD.
      {{{"bad", "a\x80z\xC3 \xED\xA0\x80"}}, R"({"bad": "a\ufffdz\ufffd \ufffd\ufffd\ufffd"})"},
      // A sequence cut short is one U+FFFD, as everywhere in the program.
      {{{"cut", "\xE2\x82!"}}, R"({"cut": "\ufffd!"})"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(kp::ascii_json_text(value), text);
}

TEST(ToWire, CompactInOrderAndInvalidUtf8Replaced) {
  const ordered_json record = {{"z", 1}, {"a", {{"b", "x\xC3"}}}};
  EXPECT_EQ(kp::to_wire(record), "{\"z\":1,\"a\":{\"b\":\"x\xEF\xBF\xBD\"}}");
}
