#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/FileHash.h"
#include "foundation/Hash.h"
#include "foundation/LL.h"
#include "foundation/Md4.h"
#include "support/fake_wire.h"
#include "support/temp_dir.h"
#include "v4oru/file/file.h"

namespace {

std::string md4Hex(const std::string& bytes) {
  return hashToHex(reinterpret_cast<const uint8_t*>(testsupport::md4Of(bytes).data())).c_str();
}

std::string hex(const uint8_t* h) {
  return hashToHex(h).c_str();
}

std::string raw(const std::string& hexText) {
  uint8_t h[16];
  EXPECT_TRUE(hashFromHex(h, hexText.c_str()));
  return std::string(reinterpret_cast<const char*>(h), 16);
}

std::vector<std::string> partHexes(LL* list) {
  std::vector<std::string> out;
  LLNode* cursor = nullptr;
  while (void* item = LL::next(list, cursor)) out.push_back(hex(static_cast<uint8_t*>(item)));
  return out;
}

TEST(Md4, Rfc1320TestSuite) {
  struct Case {
    const char* text;
    const char* digest;
  };
  const Case cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "043f8582f241db351ce627e153e7f0e4"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(md4Hex(c.text), c.digest);
    uint8_t h[16];
    EXPECT_TRUE(hashString(h, c.text));
    EXPECT_EQ(hex(h), c.digest);
  }
}

TEST(Md4, PrintedLines) {
  testing::internal::CaptureStdout();
  md4TestString("abc");
  md4TestFile("/nonexistent/r");
  uint8_t zero[16] = {0, 1, 0xAB};
  md4PrintDigest(zero);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "MD4 (\"abc\") = a448017aaf21d8525fc10ae87aa6729d\n"
            "/nonexistent/r can't be opened\n"
            "0001ab00000000000000000000000000");
}

TEST(Md4, PiecewiseUpdatesMatchOneShot) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data += static_cast<char>(i * 7 + 3);
  for (size_t step : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 129u}) {
    SCOPED_TRACE(step);
    Md4Context context;
    uint8_t digest[16];
    md4Init(&context);
    for (size_t pos = 0; pos < data.size(); pos += step) {
      md4Update(&context, data.data() + pos, std::min(step, data.size() - pos));
      md4Update(&context, nullptr, 0);  // an empty piece changes nothing
    }
    md4Final(digest, &context);
    EXPECT_EQ(hex(digest), md4Hex(data));
  }
}

// With a part size of 1 KB the boundary cases are small files.
TEST(FileHash, PartsAroundTheBoundary) {
  testsupport::TempDir dir;
  struct Case {
    size_t size;
    int parts;  // part hashes the list keeps (none for a one-part file)
  };
  const Case cases[] = {{0, 0}, {1, 0}, {1023, 0}, {1024, 2}, {1025, 2}, {2048, 3}, {3000, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string data;
    for (size_t i = 0; i < c.size; ++i) data += static_cast<char>(i * 31 + 7);
    std::string path = dir.file("f");
    path += std::to_string(c.size);
    ASSERT_TRUE(testsupport::writeFile(path, data));

    std::vector<std::string> expectedParts;
    for (size_t pos = 0;; pos += 1024) {
      expectedParts.push_back(md4Hex(data.substr(pos, 1024)));
      if (data.size() - pos < 1024) break;
    }
    std::string expectedFile = expectedParts.size() == 1 ? expectedParts[0] : "";
    if (expectedParts.size() > 1) {
      std::string joined;
      for (const auto& p : expectedParts) joined += raw(p);
      expectedFile = md4Hex(joined);
    }

    LL list;
    uint8_t fileHash[16];
    ASSERT_TRUE(hashFile(fileHash, path.c_str(), 1, &list));
    EXPECT_EQ(hex(fileHash), expectedFile);
    EXPECT_EQ(list.size(), c.parts);
    if (c.parts > 0) {
      EXPECT_EQ(partHexes(&list), expectedParts);
    }
    freePartHashes(&list);
  }
}

TEST(FileHash, RealPartSizeExactMultipleEndsWithEmptyPart) {
  testsupport::TempDir dir;
  const std::string zeros(static_cast<size_t>(kPartSize), '\0');
  const std::string emptyPart = md4Hex("");
  const std::string fullPart = md4Hex(zeros);
  struct Case {
    std::string data;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {zeros, {fullPart, emptyPart}},
      {zeros + '\0', {fullPart, md4Hex(std::string(1, '\0'))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.size());
    std::string path = dir.file("big");
    ASSERT_TRUE(testsupport::writeFile(path, c.data));
    LL list;
    uint8_t fileHash[16];
    ASSERT_TRUE(hashFile(fileHash, path.c_str(), kPartSizeKB, &list));
    EXPECT_EQ(partHexes(&list), c.parts);
    EXPECT_EQ(hex(fileHash), md4Hex(raw(c.parts[0]) + raw(c.parts[1])));
    freePartHashes(&list);
  }
}

TEST(FileHash, FailuresLeaveOutputsAlone) {
  testsupport::TempDir dir;
  LL list;
  uint8_t fileHash[16];
  hashClear(fileHash);
  EXPECT_FALSE(hashFile(fileHash, dir.file("missing").c_str(), 1, &list));
  EXPECT_FALSE(hashWholeFile(fileHash, dir.file("missing").c_str()));
  // A directory opens but every read fails: no hash may be published.
  EXPECT_FALSE(hashFile(fileHash, dir.path().c_str(), 1, &list));
  EXPECT_FALSE(hashWholeFile(fileHash, dir.path().c_str()));
  EXPECT_EQ(list.size(), 0);
  EXPECT_TRUE(hashIsZero(fileHash));
  EXPECT_FALSE(hashFromPartHashes(fileHash, 1, &list));
}

TEST(FileHash, WholeFileAndRanges) {
  testsupport::TempDir dir;
  std::string data = "0123456789abcdefghij";
  std::string path = dir.file("r");
  ASSERT_TRUE(testsupport::writeFile(path, data));
  uint8_t h[16];
  ASSERT_TRUE(hashWholeFile(h, path.c_str()));
  EXPECT_EQ(hex(h), md4Hex(data));

  i4_ram_file_class stream(data.data(), static_cast<uint32_t>(data.size()), 0);
  struct Case {
    int64_t start, end;
    bool ok;
  };
  const Case cases[] = {
      {0, 20, true}, {5, 12, true}, {7, 7, true}, {15, 21, false}, {12, 5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start * 100 + c.end);
    hashClear(h);
    EXPECT_EQ(hashFileRange(h, &stream, c.start, c.end), c.ok);
    if (c.ok) {
      EXPECT_EQ(hex(h), md4Hex(data.substr(c.start, c.end - c.start)));
    } else {
      EXPECT_TRUE(hashIsZero(h));
    }
  }
}

}  // namespace
