// A small writer of JSON documents, for output that scripts read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// `s` as a JSON string in double quotes. The document stays valid UTF-8 whatever bytes come:
// each byte sequence that is not UTF-8 (a stray byte, or the beginning of a character up to the
// byte that breaks or ends it) becomes one U+FFFD, written "\ufffd"; the C0 and C1 controls,
// DEL, U+2028 and U+2029 are escaped ("\n", "\u001b", "\u0085", ...); the rest is kept.
std::string JsonQuote(std::string_view s);

// Builds one document, indented by two blanks per level. Calls must nest properly (a Key before
// each value of an object, every Begin ended); the writer does not check.
class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The name of the next member of the object being written.
  JsonWriter& Key(std::string_view name);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(std::int64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();

  // The document so far, with a line feed once the outermost object or array has ended.
  const std::string& str() const { return out_; }

 private:
  void beforeValue();
  void begin(char bracket);
  void end(char bracket);

  struct Level {
    bool array = false;
    bool empty = true;
  };
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

}  // namespace platform
