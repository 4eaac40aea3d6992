/*
 * Checks that Reader gives the same replies however the stream is split into Feed calls, and that
 * it refuses malformed streams with exact messages. The helpers u32 and packet write the wire form
 * independently of the builders under test.
 */
#include "internal/helper/sftp.h"

#include <gtest/gtest.h>

#include <string>

namespace internal::sftp {
namespace {

std::string u32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string packet(char type, const std::string& body) {
  return u32(static_cast<uint32_t>(body.size() + 1)) + type + body;
}

TEST(SftpReader, CutsTheStreamIntoRepliesHoweverItArrives) {
  // The handle holds a NUL and a 0x01 byte to show it is kept as raw bytes; the STATUS body
  // carries two empty strings after its code, which the reader skips.
  const std::string stream = packet(2, u32(3) + u32(0)) +  // VERSION, one extension
                             packet(102, u32(7) + u32(4) + std::string("h\0\1x", 4)) +  // HANDLE
                             packet(101, u32(8) + u32(4) + u32(0) + u32(0));            // STATUS failure
  // Pieces of 1 byte split every field, pieces of 5 cut across the length and type boundary, and
  // the whole stream at once leaves several replies in one Feed.
  for (size_t piece : {size_t{1}, size_t{5}, stream.size()}) {
    SCOPED_TRACE(piece);
    Reader reader;
    std::vector<Reply> got;
    for (size_t at = 0; at < stream.size(); at += piece) {
      reader.Feed(std::string_view(stream).substr(at, piece));
      // One Feed can complete several replies, so Next is called until it returns nullopt.
      while (true) {
        auto next = reader.Next();
        ASSERT_TRUE(next.has_value()) << next.error().message();
        if (!*next) break;
        got.push_back(**next);
      }
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, Reply::kVersion);
    EXPECT_EQ(got[1].kind, Reply::kHandle);
    EXPECT_EQ(got[1].id, 7u);
    EXPECT_EQ(got[1].handle, std::string("h\0\1x", 4));
    EXPECT_EQ(got[2].kind, Reply::kStatus);
    EXPECT_EQ(got[2].id, 8u);
    EXPECT_EQ(got[2].status, kFailure);
  }
}

TEST(SftpReader, RefusesWhatCannotBeAReply) {
  struct Case {
    std::string name, stream, want;
  };
  // 1u << 30 is far over the 256 KiB cap and fails before any body arrives; the handle case claims
  // 9 bytes where only 2 remain.
  const Case cases[] = {
      {"empty packet", u32(0), "bad message: packet of 0 bytes"},
      {"far too long", u32(1u << 30) + "x", "bad message: packet of 1073741824 bytes"},
      {"handle longer than its packet", packet(102, u32(1) + u32(9) + "ab"),
       "bad message: short reply of type 102"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader reader;
    reader.Feed(c.stream);
    auto next = reader.Next();
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().message(), c.want);
  }
}

}  // namespace
}  // namespace internal::sftp
