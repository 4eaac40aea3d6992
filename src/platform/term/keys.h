// Key decoding: raw console bytes to the keys the widgets act on. The decoding itself is a
// pure function; ReadKey applies it to a terminal one byte at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace term {

class Terminal;

enum class KeyCode {
  kRune,  // a printable character, in Key::rune
  kEnter,
  kBackspace,
  kUp,
  kDown,
  kLeft,
  kRight,
  kCtrlN,
  kCtrlP,
  kCtrlF,
  kCtrlB,
  kCtrlC,
  kCtrlD,
  kUnknown,  // any other control byte or escape sequence, skipped whole
  kEnd,      // the input has ended (only from ReadKey)
  kResize,   // the window size changed while waiting for a key (only from ReadKey)
};

struct Key {
  KeyCode code = KeyCode::kUnknown;
  char32_t rune = 0;
  bool operator==(const Key&) const = default;
};

struct DecodedKey {
  Key key;
  size_t used = 0;  // bytes taken from the front of the input, at least 1
};

// Decodes the key at the front of `bytes`. Returns nullopt for empty input, and also when
// `bytes` holds only the beginning of a sequence and `complete` is false (more bytes may
// finish it). With `complete` true a cut-off sequence is returned as Unknown.
// A malformed sequence ends at its first offending byte, which it takes along.
std::optional<DecodedKey> DecodeKey(std::string_view bytes, bool complete);

// Every key in a whole byte string, in order.
std::vector<Key> DecodeKeys(std::string_view bytes);

// The next key from the terminal, End when its input has ended, Resize when the window size
// changed before a key came. After the first byte of a sequence, further bytes are taken
// only while the terminal has them ready, so a lone escape never waits for the next key press.
Key ReadKey(Terminal& t);

}  // namespace term
