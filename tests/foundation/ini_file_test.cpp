/*
 * Checks how IniFile reads one small file that packs many edge cases into a single text. The
 * fixture writes that text to a temporary file and loads it before each test, so every test reads
 * the same parsed data. The first test checks plain lookups through find. The second checks the
 * typed getters and the numbered getters, which join a base name and an index into a name of the
 * form name[index].
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/IniFile.h"
#include "support/temp_dir.h"

namespace {

class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text mixes CRLF and LF line ends and puts one edge case on each line; each LookUps case
    // below pins how one of these lines is read.
    std::string text =
        "top=1\n"
        "[Main]\r\n"
        "Key=first\n"
        "Key=second\n"
        "flag=TRUE\n"
        "one=1\n"
        "yes=yes\n"
        "a = b\n"
        ";comment=x\n"
        " ;blank=y\n"
        "no equals here\n"
        "num= 42x\n"
        "[broken\n"
        "[x[3]]junk\n"
        "list[2]=two\n"
        "[main]\n"
        "hidden=1\n"
        "[ spaced ]\n"
        "k=v\n";
    path = dir.file("t.ini");
    ASSERT_TRUE(testsupport::writeFile(path, text));
    // ASSERT_TRUE in SetUp ends the test at once if the file cannot be written or loaded, so no
    // check runs against an empty IniFile.
    ASSERT_TRUE(ini.load(path.c_str()));
  }
  testsupport::TempDir dir;
  std::string path;
  IniFile ini;
};

TEST_F(IniFileTest, LookUps) {
  struct Case {
    const char* section;
    const char* key;
    const char* value;  // null: not found
  };
  // Names match in any case, and the first of two equal keys wins. Blanks around '=' stay in the
  // key and the value, so "a = b" is found only as key "a " with value " b". A second [main]
  // header is never searched.
  const Case cases[] = {
      {"", "top", "1"},
      {"main", "key", "first"},
      {"MAIN", "KEY", "first"},
      {"Main", "kEy", "first"},
      {"main", "hidden", nullptr},  // only the first [main] is searched
      {"main", "a ", " b"},
      {"main", "a", nullptr},
      {"main", ";comment", nullptr},
      {"main", " ;blank", "y"},
      {"main", "no equals here", nullptr},
      {"broken", "list[2]", nullptr},
      {"x[3]", "list[2]", "two"},
      {" spaced ", "k", "v"},
      {"spaced", "k", nullptr},
      {"main", "", nullptr},
      {"nosuch", "k", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    // find returns null for a missing section or key. Keys before any header are under the empty
    // section name. ";comment" is skipped, but " ;blank" becomes a key. A header keeps its inner
    // blanks, so "spaced" without them finds nothing.
    const char* value = ini.find(c.section, c.key);
    if (c.value == nullptr)
      EXPECT_EQ(value, nullptr);
    else
      EXPECT_STREQ(value, c.value);
  }
}

TEST_F(IniFileTest, TypedAndNumberedGetters) {
  bool flag = false;
  // In these three cases only the text TRUE sets flag; "1" and "yes" are found, so the call
  // returns true, but both read as false.
  EXPECT_TRUE(ini.getBool("main", "flag", flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(ini.getBool("main", "one", flag));
  EXPECT_FALSE(flag);
  EXPECT_TRUE(ini.getBool("main", "yes", flag));
  EXPECT_FALSE(flag);

  int n = -1;
  // " 42x" reads as 42, because the leading blank and the trailing letters are ignored. A missing
  // key returns false and leaves n as it was.
  EXPECT_TRUE(ini.getInt("main", "num", n));
  EXPECT_EQ(n, 42);
  EXPECT_FALSE(ini.getInt("main", "missing", n));
  EXPECT_EQ(n, 42);

  i4_string s("untouched");
  // The index forms ("x", 3) and ("list", 2) build the names x[3] and list[2], and either part may
  // be given already joined. A failed lookup leaves s unchanged.
  EXPECT_TRUE(ini.getString("x", 3, "list", 2, s));
  EXPECT_STREQ(s.c_str(), "two");
  EXPECT_TRUE(ini.getString("x", 3, "list[2]", s));
  EXPECT_TRUE(ini.getString("x[3]", "list", 2, s));
  EXPECT_FALSE(ini.getString("x", 4, "list", 2, s));
  EXPECT_STREQ(s.c_str(), "two");
}

TEST(IniFile, MissingFile) {
  IniFile ini;
  // A file that cannot be opened makes load return false and leaves nothing to find.
  EXPECT_FALSE(ini.load("/nonexistent/dir/file.ini"));
  EXPECT_EQ(ini.find("", "x"), nullptr);
}

}  // namespace
