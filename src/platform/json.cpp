/*
 * Turns strings into JSON string literals and builds an indented JSON document piece by piece.
 * JsonQuote walks its input one decoded UTF-8 step at a time, so escaping and replacement work on
 * whole characters rather than single bytes. JsonWriter keeps a stack of open levels. Every key,
 * value and opening bracket first goes through beforeValue, which writes the comma, line feed and
 * indent its position needs. A key just written suppresses that separator for the value that
 * follows it.
 */
#include "platform/json.h"

#include <fmt/format.h>

#include "platform/text.h"

namespace platform {

std::string JsonQuote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    Utf8Step step = DecodeUtf8(s);
    if (step.kind != Utf8Step::Kind::kRune) {
      // The byte that broke a sequence may begin the next character: only what came before it
      // is replaced.
      if (step.kind == Utf8Step::Kind::kInvalid && step.size > 1) --step.size;
      out += "\\ufffd";
    } else if (step.rune == '"') {
      out += "\\\"";
    } else if (step.rune == '\\') {
      out += "\\\\";
    } else if (step.rune == '\n') {
      out += "\\n";
    } else if (step.rune == '\t') {
      out += "\\t";
    } else if (step.rune == '\r') {
      out += "\\r";
    } else if (step.rune == '\b') {
      out += "\\b";
    } else if (step.rune == '\f') {
      out += "\\f";
    } else if (step.rune < 0x20 || (step.rune >= 0x7F && step.rune <= 0x9F) || step.rune == 0x2028 ||
               step.rune == 0x2029) {
      // Valid JSON either way; escaped, a document shown on a terminal cannot drive it, and one
      // read as JavaScript keeps its line separators.
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(step.rune));
    } else {
      // A kept character is copied as its own step.size input bytes, not re-encoded, so the output
      // matches the input byte for byte.
      out.append(s.substr(0, step.size));
    }
    s.remove_prefix(step.size);
  }
  out += '"';
  return out;
}

// A value after a key stays on the key's line, after ": ". A top-level value gets no separator.
// Otherwise, for example, the second member at depth 1 gets ",\n" and then two blanks.
void JsonWriter::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  out_ += level.empty ? "\n" : ",\n";
  level.empty = false;
  out_.append(2 * levels_.size(), ' ');
}

void JsonWriter::begin(char bracket) {
  beforeValue();
  out_ += bracket;
  levels_.push_back({.array = bracket == '['});
}

void JsonWriter::end(char bracket) {
  // Whether the level is empty must be read before it is popped. An empty level closes right after
  // its opening bracket, giving "[]" or "{}". Otherwise the closing bracket goes on a line of its
  // own, indented to the parent's depth, which is the stack size after the pop.
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty) {
    out_ += '\n';
    out_.append(2 * levels_.size(), ' ');
  }
  out_ += bracket;
  // Only the outermost close adds the final line feed that str() promises.
  if (levels_.empty()) out_ += '\n';
}

JsonWriter& JsonWriter::BeginObject() {
  begin('{');
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  end('}');
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  begin('[');
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  end(']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view name) {
  beforeValue();
  out_ += JsonQuote(name);
  out_ += ": ";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  beforeValue();
  out_ += JsonQuote(value);
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t value) {
  beforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

}  // namespace platform
