#include "platform/term/keys.h"

#include <string>

#include "platform/term/terminal.h"
#include "platform/text.h"

namespace term {

namespace {

// Longer control sequences are cut here so that garbage cannot hold the reader forever.
constexpr size_t kMaxSequence = 32;

DecodedKey unknown(size_t used) { return {{KeyCode::kUnknown, 0}, used}; }

std::optional<DecodedKey> incomplete(std::string_view bytes, bool complete) {
  if (complete) return unknown(bytes.size());
  return std::nullopt;
}

KeyCode arrow(unsigned char final_byte) {
  switch (final_byte) {
    case 'A':
      return KeyCode::kUp;
    case 'B':
      return KeyCode::kDown;
    case 'C':
      return KeyCode::kRight;
    case 'D':
      return KeyCode::kLeft;
    default:
      return KeyCode::kUnknown;
  }
}

// ESC [ parameters final (CSI), ESC O final (SS3), or ESC and one more byte (a key with Alt).
std::optional<DecodedKey> decodeEscape(std::string_view b, bool complete) {
  if (b.size() < 2) return incomplete(b, complete);
  unsigned char kind = static_cast<unsigned char>(b[1]);
  if (kind == '[') {
    for (size_t i = 2; i < b.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(b[i]);
      if (c >= 0x40 && c <= 0x7e) return DecodedKey{{arrow(c), 0}, i + 1};
      if (c < 0x20 || c > 0x3f || i + 1 == kMaxSequence) return unknown(i + 1);
    }
    return incomplete(b, complete);
  }
  if (kind == 'O') {
    if (b.size() < 3) return incomplete(b, complete);
    return DecodedKey{{arrow(static_cast<unsigned char>(b[2])), 0}, 3};
  }
  return unknown(2);
}

std::optional<DecodedKey> decodeUtf8(std::string_view b, bool complete) {
  const platform::Utf8Step step = platform::DecodeUtf8(b);
  switch (step.kind) {
    case platform::Utf8Step::Kind::kTruncated:
      return incomplete(b, complete);
    case platform::Utf8Step::Kind::kInvalid:
      return unknown(step.size);
    case platform::Utf8Step::Kind::kRune:
      break;
  }
  // C1 control characters are not printable.
  if (step.rune < 0xa0) return unknown(step.size);
  return DecodedKey{{KeyCode::kRune, step.rune}, step.size};
}

}  // namespace

std::optional<DecodedKey> DecodeKey(std::string_view bytes, bool complete) {
  if (bytes.empty()) return std::nullopt;
  unsigned char c = static_cast<unsigned char>(bytes[0]);
  auto one = [](KeyCode code) { return DecodedKey{{code, 0}, 1}; };
  switch (c) {
    case 0x02:
      return one(KeyCode::kCtrlB);
    case 0x03:
      return one(KeyCode::kCtrlC);
    case 0x04:
      return one(KeyCode::kCtrlD);
    case 0x06:
      return one(KeyCode::kCtrlF);
    case 0x08:
    case 0x7f:
      return one(KeyCode::kBackspace);
    case '\r':
    case '\n':
      return one(KeyCode::kEnter);
    case 0x0e:
      return one(KeyCode::kCtrlN);
    case 0x10:
      return one(KeyCode::kCtrlP);
    case 0x1b:
      return decodeEscape(bytes, complete);
    default:
      break;
  }
  if (c < 0x20) return one(KeyCode::kUnknown);
  if (c < 0x7f) return DecodedKey{{KeyCode::kRune, c}, 1};
  return decodeUtf8(bytes, complete);
}

std::vector<Key> DecodeKeys(std::string_view bytes) {
  std::vector<Key> keys;
  while (!bytes.empty()) {
    // Complete input always decodes; the fallback only keeps the loop finite.
    DecodedKey d = DecodeKey(bytes, true).value_or(unknown(bytes.size()));
    keys.push_back(d.key);
    bytes.remove_prefix(d.used);
  }
  return keys;
}

Key ReadKey(Terminal& t) {
  if (t.WaitForInput() == Wake::kResize) return {KeyCode::kResize, 0};
  int b = t.ReadByte();
  if (b < 0) return {KeyCode::kEnd, 0};
  std::string seq(1, static_cast<char>(b));
  while (true) {
    // Bytes are added one at a time, so a decoded key always uses all of `seq`.
    if (auto d = DecodeKey(seq, false)) {
      // Piped input from a CR LF world: the pair is one Enter, so the LF does not answer the
      // next question. A terminal sends CR alone, and nothing here waits for more.
      if (d->key.code == KeyCode::kEnter && seq == "\r" && t.PeekBuffered() == '\n') t.ReadByte();
      return d->key;
    }
    if (!t.ByteReady()) break;
    b = t.ReadByte();
    if (b < 0) break;
    seq.push_back(static_cast<char>(b));
  }
  return DecodeKey(seq, true).value_or(unknown(seq.size())).key;
}

}  // namespace term
