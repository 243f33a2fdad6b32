/*
 * Checks three helpers for IPv4 addresses held as a 32-bit value whose bytes are in text order in
 * memory. ipFromString reads leniently: it wraps each number to a byte, skips blanks and ignores
 * any trailing text. dottedQuad accepts only four plain decimal numbers from 0 to 255 and writes
 * its output only on success. ipToString formats the value back, and the last test checks that it
 * round-trips through ipFromString.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/IpAddress.h"
#include "v4oru/string/string.h"

namespace {

uint32_t fromBytes(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t ip;
  std::memcpy(&ip, bytes, 4);
  return ip;
}

TEST(IpAddress, ParsesDottedTextIntoMemoryOrder) {
  struct Case {
    const char* text;
    uint32_t ip;
  };
  // Each number is cut to its low 8 bits, so 256 gives 0 and -1 gives 255. Fewer than four
  // numbers, non-digits, a blank before a dot, empty text or null all give 0.
  const Case cases[] = {
      {"10.0.0.1", fromBytes(10, 0, 0, 1)},
      {"192.168.0.1\n", fromBytes(192, 168, 0, 1)},
      {"256.1.1.1", fromBytes(0, 1, 1, 1)},  // low 8 bits of each number
      {"-1.0.0.2", fromBytes(255, 0, 0, 2)},
      {" 1. 2. 3. 4", fromBytes(1, 2, 3, 4)},   // blanks before a number, as "%d" skips them
      {"1.2.3.4:4661", fromBytes(1, 2, 3, 4)},  // the rest after the fourth number is ignored
      {"99999999999999999999.0.0.1",
       fromBytes(255, 0, 0, 1)},  // 10^20 - 1, modulo 256, no overflow
      {"1.2.3", 0},
      {"a.b.c.d", 0},
      {"1 .2.3.4", 0},
      {"", 0},
      {nullptr, 0},
  };
  for (const auto& c : cases) {
    // A null text cannot be used as a trace label, so it is shown as "(null)".
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(ipFromString(c.text), c.ip);
  }
}

TEST(IpAddress, TypedAddressesAreFourNumbersOfAByteAndNothingElse) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t ip;
  };
  // Only four decimal numbers are accepted, each 0 to 255 with at most three digits, leading zeros
  // allowed, joined by single dots. No sign, blank, fifth part, port or empty part is allowed.
  const Case cases[] = {
      {"10.0.0.1", true, fromBytes(10, 0, 0, 1)},
      {"255.255.255.255", true, fromBytes(255, 255, 255, 255)},
      {"0.0.0.0", true, 0},
      {"010.001.0.1", true, fromBytes(10, 1, 0, 1)},  // decimal, leading zeros and all
      {"256.1.1.1", false, 0},
      {"1.1.1.256", false, 0},
      {"999.999.999.999", false, 0},
      {"0255.1.1.1", false, 0},  // four digits
      {"1.2.3.4.5", false, 0},
      {"1.2.3", false, 0},
      {"1.2.3.4 ", false, 0},
      {" 1.2.3.4", false, 0},
      {"1.2.3.4:4661", false, 0},
      {"-1.0.0.2", false, 0},
      {"+1.0.0.2", false, 0},
      {"1..3.4", false, 0},
      {"", false, 0},
      {nullptr, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    // The 0x5A5A5A5A sentinel shows that a rejected text leaves *ip untouched, while an accepted
    // one overwrites it, even with 0 for 0.0.0.0.
    uint32_t ip = 0x5A5A5A5A;
    EXPECT_EQ(dottedQuad(c.text, &ip), c.ok);
    EXPECT_EQ(ip, c.ok ? c.ip : 0x5A5A5A5Au);
  }
}

TEST(IpAddress, FormatsEveryByteUnsigned) {
  i4_string text;
  // ipToString fills text and returns its characters. Each byte is printed unsigned, so 0xFF
  // prints as 255, never as -1.
  EXPECT_STREQ(ipToString(fromBytes(192, 168, 0, 1), text), "192.168.0.1");
  EXPECT_EQ(text, "192.168.0.1");
  EXPECT_STREQ(ipToString(0xFFFFFFFFu, text), "255.255.255.255");
  EXPECT_STREQ(ipToString(0, text), "0.0.0.0");
  // Bytes above 127, such as 133 and 254, survive formatting and parsing back.
  EXPECT_EQ(ipFromString(ipToString(fromBytes(1, 22, 133, 254), text)), fromBytes(1, 22, 133, 254));
}

}  // namespace
