/*
 * Tests key decoding at three levels: DecodeKeys over whole byte strings, DecodeKey on partial
 * input with and without `complete`, and ReadKey over a fake terminal fed in chunks. The table
 * covers arrows, control bytes, printable runes, sequences skipped whole, input cut off at the
 * end, malformed sequences and invalid UTF-8. A sweep over every first byte after a set of
 * prefixes checks that each decoded key takes at least one byte and never more than the input
 * holds.
 */
#include "platform/term/keys.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_terminal.h"

namespace term {

// gtest finds this through Key's namespace and uses it to print a Key in failure messages, as its
// code number and its rune in U+ form.
void PrintTo(const Key& k, std::ostream* os) {
  *os << fmt::format("Key{{{}, U+{:04X}}}", static_cast<int>(k.code), static_cast<unsigned>(k.rune));
}

namespace {

using testing_support::FakeTerminal;

// Expected keys: K gives a code with rune 0, and R gives a printable rune.
Key K(KeyCode c) { return {c, 0}; }
Key R(char32_t r) { return {KeyCode::kRune, r}; }
const Key kUnknown = K(KeyCode::kUnknown);

TEST(DecodeKeys, Table) {
  struct Case {
    std::string bytes;
    std::vector<Key> keys;
  };
  // Traced: "\xc3\x41\x62" reads C3 as the start of a two-byte character and meets 41 where a
  // continuation belongs. Both bytes become one Unknown, so only 'b' follows.
  const std::vector<Case> cases = {
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {K(KeyCode::kUp), K(KeyCode::kDown), K(KeyCode::kRight), K(KeyCode::kLeft)}},
      {"\x1bOA\x1bOB\x1bOC\x1bOD", {K(KeyCode::kUp), K(KeyCode::kDown), K(KeyCode::kRight), K(KeyCode::kLeft)}},
      {"\x1b[1;5B", {K(KeyCode::kDown)}},
      {"\x0e\x10\x06\x02", {K(KeyCode::kCtrlN), K(KeyCode::kCtrlP), K(KeyCode::kCtrlF), K(KeyCode::kCtrlB)}},
      {"\x08\x7f", {K(KeyCode::kBackspace), K(KeyCode::kBackspace)}},
      {"\x03\x04", {K(KeyCode::kCtrlC), K(KeyCode::kCtrlD)}},
      {"\r\n", {K(KeyCode::kEnter), K(KeyCode::kEnter)}},
      {"jK /~", {R('j'), R('K'), R(' '), R('/'), R('~')}},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", {R(0xe9), R(0x20ac), R(0x1f600)}},
      // Sequences the widgets do not know are skipped whole, and decoding goes on after them.
      {"\x1b[3~x", {kUnknown, R('x')}},
      {"\x1bOPy", {kUnknown, R('y')}},
      {"\x1b[200~", {kUnknown}},
      {"\x1bx", {kUnknown}},
      {std::string("\t\x00\x1f", 3), {kUnknown, kUnknown, kUnknown}},
      // Cut off at the end of the input.
      {"\x1b", {kUnknown}},
      {"\x1b[", {kUnknown}},
      {"\x1b[12;", {kUnknown}},
      {"\x1bO", {kUnknown}},
      {"\xe2\x82", {kUnknown}},
      // Malformed: the sequence ends at the offending byte and takes it along.
      {"\x1b[\x03", {kUnknown}},
      {"\xc3\x41", {kUnknown}},  // "A" after an unfinished character
      {"\xc3\x41\x62", {kUnknown, R('b')}},
      // Invalid UTF-8: stray continuation, overlong form, surrogate, past U+10FFFF, C1 control.
      {"\x80", {kUnknown}},
      {"\xc0\xaf", {kUnknown, kUnknown}},
      {"\xed\xa0\x80", {kUnknown, kUnknown}},
      {"\xf4\x90\x80\x80", {kUnknown, kUnknown, kUnknown}},
      {"\xc2\x85", {kUnknown}},
      {"\xff", {kUnknown}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(DecodeKeys(c.bytes), c.keys);
  }
}

TEST(DecodeKeys, OverlongControlSequenceIsCut) {
  // 43 bytes in all: the cut after 32 bytes falls among the digits and takes 30 of them, leaving
  // 10 digits and the A to decode as runes.
  std::string seq = "\x1b[" + std::string(40, '1') + "A";
  auto keys = DecodeKeys(seq);
  ASSERT_EQ(keys.size(), 12u);  // the first 32 bytes, then the 10 digits and the final byte left over
  EXPECT_EQ(keys.front(), kUnknown);
  EXPECT_EQ(keys.back(), R('A'));
}

TEST(DecodeKey, WaitsForTheRestOfASequenceUnlessComplete) {
  for (std::string_view partial : {"\x1b", "\x1b[", "\x1b[1;", "\x1bO", "\xe2\x82", "\xf0\x9f\x98"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(partial)));
    EXPECT_FALSE(DecodeKey(partial, false).has_value());
    auto d = DecodeKey(partial, true);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->key, kUnknown);
    EXPECT_EQ(d->used, partial.size());
  }
  // Empty input yields no key even when complete.
  EXPECT_FALSE(DecodeKey("", true).has_value());
}

// Every input is consumed in steps of at least one byte and never beyond its end.
TEST(DecodeKey, AlwaysProgressesWithinTheInput) {
  for (std::string_view prefix : {"", "\x1b", "\x1b[", "\x1bO", "\xe0", "\xf0\x90"}) {
    for (int a = 0; a < 256; ++a) {
      // b steps by 17, giving 16 second bytes from 0 to 255; six prefixes, 256 first bytes and two
      // flags make 49152 calls.
      for (int b = 0; b < 256; b += 17) {
        std::string s(prefix);
        s += static_cast<char>(a);
        s += static_cast<char>(b);
        for (bool complete : {true, false}) {
          auto d = DecodeKey(s, complete);
          if (!d) {
            // Only input that more bytes could finish may yield nothing.
            ASSERT_FALSE(complete) << testing::PrintToString(s);
            continue;
          }
          ASSERT_GE(d->used, 1u) << testing::PrintToString(s);
          ASSERT_LE(d->used, s.size()) << testing::PrintToString(s);
        }
      }
    }
  }
}

TEST(ReadKey, TakesSequenceBytesOnlyWhileTheyAreAtHand) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<Key> keys;  // End follows
  };
  // When ByteReady reports the next chunk not at hand, ReadKey decodes the ESC alone as complete,
  // so "[B" follows as two runes. A cut-off E2 82 and the stray AC after it likewise become two
  // Unknowns.
  const std::vector<Case> cases = {
      {"arrows in one read", {"\x1b[B\x1bOA"}, {K(KeyCode::kDown), K(KeyCode::kUp)}},
      {"lone escape, then a pause", {"\x1b", "[B"}, {kUnknown, R('['), R('B')}},
      {"lone escape at the end of the input", {"\x1b"}, {kUnknown}},
      {"escape and a cut sequence at the end of the input", {"x\x1b["}, {R('x'), kUnknown}},
      {"character cut by a pause", {"\xe2\x82", "\xac"}, {kUnknown, kUnknown}},
      {"keys split over reads", {"a", "\r", "\x03"}, {R('a'), K(KeyCode::kEnter), K(KeyCode::kCtrlC)}},
      {"CR LF together is one Enter", {"a\r\nb"}, {R('a'), K(KeyCode::kEnter), R('b')}},
      {"LF after a pause is an Enter of its own", {"\r", "\n"}, {K(KeyCode::kEnter), K(KeyCode::kEnter)}},
      {"LF CR stays two Enters", {"\n\r"}, {K(KeyCode::kEnter), K(KeyCode::kEnter)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTerminal t(c.chunks);
    std::vector<Key> got;
    // The cap of 20 keys ends the loop even if End never comes.
    for (Key k = ReadKey(t); k.code != KeyCode::kEnd && got.size() < 20; k = ReadKey(t)) got.push_back(k);
    EXPECT_EQ(got, c.keys);
    // Once the input has ended, End keeps coming.
    EXPECT_EQ(ReadKey(t).code, KeyCode::kEnd);
  }
}

}  // namespace
}  // namespace term
