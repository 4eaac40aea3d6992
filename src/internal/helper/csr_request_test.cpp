/*
 * Tests AltNamesFor and ParseKeySpec through table cases, each reduced to one string. That string
 * is the -addext list without its "subjectAltName=" prefix, the space-joined -newkey arguments, or
 * the error message. Comparing whole strings pins the order and deduplication of the names and the
 * exact wording of every error.
 */
#include "internal/helper/csr_request.h"

#include <gtest/gtest.h>

namespace internal {
namespace {

// "DNS:a,IP:b" for the names, or the error.
std::string shown(const platform::Result<std::vector<SubjectAltName>>& names) {
  if (!names) return names.error().message();
  // Strips the "subjectAltName=" prefix that AltNameExtension always writes.
  return AltNameExtension(*names).substr(std::string_view("subjectAltName=").size());
}

TEST(AltNamesFor, CommonNameFirstThenTheOthersOnce) {
  struct Case {
    std::string cn;
    std::vector<std::string> extra;
    std::string want;
  };
  const std::string no_dns =
      "a DNS name holds only letters, digits and \"-._*\"; an address is written IP:ADDRESS";
  // The refused texts hold a ",", a blank, nothing at all, a lower-case "ip:" prefix, a non-ASCII
  // byte, a short IPv4 address, or a NUL. The 14-character string keeps its NUL, which Quote shows
  // as \x00.
  const Case cases[] = {
      {"shop.example.com", {}, "DNS:shop.example.com"},
      {"shop.example.com",
       {"www.shop.example.com", "*.shop.example.com", "IP:192.0.2.1", "IP:2001:db8::1"},
       "DNS:shop.example.com,DNS:www.shop.example.com,DNS:*.shop.example.com,IP:192.0.2.1,IP:2001:db8::1"},
      // The same name again, and the same address in another form, count once.
      {"shop.example.com", {"shop.example.com", "IP:::1", "IP:0:0::1"}, "DNS:shop.example.com,IP:::1"},
      {"192.0.2.7", {"shop.example.com"}, "IP:192.0.2.7,DNS:shop.example.com"},
      {"shop.example.com",
       {"a,DNS:evil.example"},
       "invalid subject alternative name \"a,DNS:evil.example\": " + no_dns},
      {"shop.example.com", {"two words"}, "invalid subject alternative name \"two words\": " + no_dns},
      {"shop.example.com", {""}, "invalid subject alternative name \"\": " + no_dns},
      {"shop.example.com", {"ip:192.0.2.1"}, "invalid subject alternative name \"ip:192.0.2.1\": " + no_dns},
      {"shop.example.com",
       {"caf\xc3\xa9.example"},
       "invalid subject alternative name \"caf\xc3\xa9.example\": " + no_dns},
      {"shop.example.com",
       {"IP:192.0.2"},
       "invalid subject alternative name \"IP:192.0.2\": not an IPv4 or IPv6 address after \"IP:\""},
      {"shop.example.com",
       {std::string("IP:192.0.2.1\0x", 14)},
       "invalid subject alternative name \"IP:192.0.2.1\\x00x\": not an IPv4 or IPv6 address after \"IP:\""},
      {"my shop",
       {"shop.example.com"},
       "invalid subject alternative name \"my shop\": the common name, which comes first, is no DNS name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cn + " " + testing::PrintToString(c.extra));
    EXPECT_EQ(shown(AltNamesFor(c.cn, c.extra)), c.want);
  }
}

TEST(ParseKeySpec, RsaKeepsTheSizeEcTakesOneOfTwoCurves) {
  struct Case {
    std::string type, curve;
    std::string want;  // the arguments after -newkey, or the error
  };
  const Case cases[] = {
      {"rsa", "P-521", "rsa:4096"},  // the curve is not looked at for RSA
      {"ec", "P-256", "ec -pkeyopt ec_paramgen_curve:P-256"},
      {"ec", "P-384", "ec -pkeyopt ec_paramgen_curve:P-384"},
      {"ec", "P-521", "unsupported curve \"P-521\": use P-256 or P-384"},
      {"ec", "prime256v1", "unsupported curve \"prime256v1\": use P-256 or P-384"},
      {"RSA", "P-256", "unsupported key type \"RSA\": use rsa or ec"},
      {"ed25519", "P-256", "unsupported key type \"ed25519\": use rsa or ec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.curve);
    // Every case passes 4096, so the accepted RSA case shows "rsa:4096" whatever its curve.
    auto parsed = ParseKeySpec(c.type, c.curve, 4096);
    std::string got;
    if (!parsed) {
      got = parsed.error().message();
    } else {
      // Joins the -newkey arguments with single spaces so a case can give them as one string.
      for (const std::string& a : NewKeyArguments(*parsed)) got += (got.empty() ? "" : " ") + a;
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace internal
