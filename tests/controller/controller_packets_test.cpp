/*
 * Checks how encodeBuildDate packs a build-date text into one number, and that a text it cannot
 * read gives 0.
 */
#include <gtest/gtest.h>

#include "controller/ControllerPackets.h"

namespace {

TEST(ControllerPackets, BuildDateEncoding) {
  struct Case {
    const char* text;
    uint32_t encoded;
  };
  const Case cases[] = {
      {"Feb 17 2003", 0x00030211},  // the bytes 17, 2, 3, 0 on the wire
      {"Jan  1 2000", 0x00000101},
      {"Dec 31 2026", 0x001A0C1F},
      {"Feb 17 1999", 0},
      {"Foo 17 2003", 0},
      {"Feb 0 2003", 0},
      {"Feb 32 2003", 0},
      {"Feb 17", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encodeBuildDate(c.text), c.encoded);
  }
}

}  // namespace
