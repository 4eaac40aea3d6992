#include "platform/json.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/text.h"

namespace platform {
namespace {

TEST(Json, QuoteEscapesWhatCouldBreakTheDocumentOrATerminal) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"shop.example.com", R"("shop.example.com")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\t\r\b\f", R"("\n\t\r\b\f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1b[31mred\x07", R"("\u001b[31mred\u0007")"},
      {"\x1f\x7f", R"("\u001f\u007f")"},
      {"\u0085\u009b", R"("\u0085\u009b")"},     // C1 controls, valid UTF-8
      {"a\u2028b\u2029", R"("a\u2028b\u2029")"},  // line separators end a JavaScript string
      {"Müller 東京 😀", "\"Müller 東京 😀\""},    // the rest is kept byte for byte
      // Each invalid run becomes one U+FFFD: a lone continuation byte, a byte never in UTF-8,
      // an overlong form, a surrogate, a sequence cut short at the end.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xff\xfe", R"("\ufffd\ufffd")"},
      {"\xc0\xafx", R"("\ufffd\ufffdx")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"end\xe2\x82", R"("end\ufffd")"},
      {"\xc3" "A\xe2\x82" "b", R"("\ufffdA\ufffdb")"},  // the byte that broke a sequence is kept
      {"\x9b" "1m", R"("\ufffd1m")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(JsonQuote(c.in), c.want);
  }
}

TEST(Json, WriterNestsAndIndents) {
  JsonWriter w;
  w.BeginObject();
  w.Key("name").String("shop");
  w.Key("days").Int(-3);
  w.Key("ok").Bool(false);
  w.Key("none").Null();
  w.Key("empty").BeginArray().EndArray();
  w.Key("nothing").BeginObject().EndObject();
  w.Key("list").BeginArray();
  w.String("a");
  w.BeginObject().Key("k\n").Bool(true).EndObject();
  w.BeginArray().Int(1).Int(2).EndArray();
  w.EndArray();
  w.EndObject();
  EXPECT_EQ(w.str(), R"({
  "name": "shop",
  "days": -3,
  "ok": false,
  "none": null,
  "empty": [],
  "nothing": {},
  "list": [
    "a",
    {
      "k\n": true
    },
    [
      1,
      2
    ]
  ]
}
)");
}

}  // namespace
}  // namespace platform
