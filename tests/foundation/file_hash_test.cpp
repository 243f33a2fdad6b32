/*
 * Checks MD4 digests and file hashing built on them. Files are split into fixed-size parts, and
 * each part is MD4-hashed on one thread or several. A file with one part takes that part's hash as
 * its hash; otherwise the file hash is the MD4 of the raw part digests joined in order. Expected
 * values come from testsupport::md4Of and from the library's own hex helpers. Missing paths,
 * directories, refused links, cancellation, files that shrink while read and helper threads that
 * cannot start must give no parts or no hash.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include <string>
#include <vector>

#include "foundation/FileHash.h"
#include "foundation/Hash.h"
#include "foundation/LL.h"
#include "foundation/Md4.h"
#include "support/child_process.h"
#include "support/fake_wire.h"
#include "support/temp_dir.h"
#include "v4oru/file/file.h"

namespace {

// Reference digest from the test support's own MD4 as hex text; it is the independent expectation
// the library's results are compared with.
std::string md4Hex(const std::string& bytes) {
  return hashToHex(reinterpret_cast<const uint8_t*>(testsupport::md4Of(bytes).data())).c_str();
}

std::string hex(const uint8_t* h) {
  return hashToHex(h).c_str();
}

// Turns 32 hex characters back into the 16 raw digest bytes, the form part hashes take when joined
// for the file hash; a parse failure is recorded as a test failure.
std::string raw(const std::string& hexText) {
  uint8_t h[16];
  EXPECT_TRUE(hashFromHex(h, hexText.c_str()));
  return std::string(reinterpret_cast<const char*>(h), 16);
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
  // Each text is checked through both the reference md4Hex and the library's hashString, so the
  // two implementations must agree with each listed digest.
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
  // Only the first three bytes are set; the other 13 are zero, which the expected output's
  // trailing zeros reflect.
  uint8_t zero[16] = {0, 1, 0xAB};
  md4PrintDigest(zero);
  // md4TestString prints a labelled line, md4TestFile reports a path it cannot open instead of
  // failing, and md4PrintDigest prints bare hex with no newline.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "MD4 (\"abc\") = a448017aaf21d8525fc10ae87aa6729d\n"
            "/nonexistent/r can't be opened\n"
            "0001ab00000000000000000000000000");
}

TEST(Md4, PiecewiseUpdatesMatchOneShot) {
  std::string data;
  // The char conversion wraps i * 7 + 3, giving a repeating, non-uniform byte pattern.
  for (int i = 0; i < 1000; ++i) data += static_cast<char>(i * 7 + 3);
  // The steps straddle the 64-byte MD4 block and the 56-byte padding boundary, so pieces end
  // inside blocks, exactly on them and across them.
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
TEST(FileHash, PartsOfEveryLengthOnOneThreadOrMany) {
  testsupport::TempDir dir;
  // Covers empty, one byte, one short of a part, exactly one part, one past it, two exact parts,
  // and several parts with a 17-byte tail.
  const size_t sizes[] = {0, 1, 1023, 1024, 1025, 2048, 3000, 5 * 1024 + 17};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string data;
    for (size_t i = 0; i < size; ++i) data += static_cast<char>(i * 31 + 7);
    std::string path = dir.file("f" + std::to_string(size));
    ASSERT_TRUE(testsupport::writeFile(path, data));

    // s / 1024 + 1 parts: an exact multiple ends with the hash of an empty part.
    std::vector<std::string> expectedParts;
    // Size 2048 gives parts at 0, 1024 and 2048, and the last substr is empty, so there are three
    // hashes; size 0 gives one hash of an empty part.
    for (size_t pos = 0;; pos += 1024) {
      expectedParts.push_back(md4Hex(data.substr(pos, 1024)));
      if (data.size() - pos < 1024) break;
    }
    // A single part's hash is the file hash; two or more are combined by hashing their raw
    // concatenation.
    std::string expectedFile = expectedParts[0];
    if (expectedParts.size() > 1) {
      std::string joined;
      for (const auto& p : expectedParts) joined += raw(p);
      expectedFile = md4Hex(joined);
    }
    // The results must not depend on how many threads share the parts.
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE(threads);
      PartHashing how;
      how.threads = threads;
      how.partSize = 1024;
      std::vector<PartHash> parts;
      // The return value is the number of part hashes placed in parts.
      ASSERT_EQ(hashFileParts(path.c_str(), parts, how), static_cast<int>(expectedParts.size()));
      std::vector<std::string> got;
      for (const PartHash& part : parts) got.push_back(hex(part.data()));
      EXPECT_EQ(got, expectedParts);
      uint8_t fileHash[16];
      ASSERT_TRUE(fileHashFromParts(parts, fileHash));
      EXPECT_EQ(hex(fileHash), expectedFile);
    }
  }
}

TEST(FileHash, RealPartSizeExactMultipleEndsWithEmptyPart) {
  testsupport::TempDir dir;
  // No partSize is set below, so kPartSize is the default part length.
  const std::string zeros(static_cast<size_t>(kPartSize), '\0');
  const std::string emptyPart = md4Hex("");
  const std::string fullPart = md4Hex(zeros);
  struct Case {
    std::string data;
    std::vector<std::string> parts;
  };
  // Exactly one part still gives a second part that hashes no bytes; one byte more makes that
  // second part the single zero byte.
  const Case cases[] = {
      {zeros, {fullPart, emptyPart}},
      {zeros + '\0', {fullPart, md4Hex(std::string(1, '\0'))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.size());
    std::string path = dir.file("big");
    ASSERT_TRUE(testsupport::writeFile(path, c.data));
    PartHashing how;
    how.threads = 2;
    std::vector<PartHash> parts;
    ASSERT_EQ(hashFileParts(path.c_str(), parts, how), 2);
    EXPECT_EQ(hex(parts[0].data()), c.parts[0]);
    EXPECT_EQ(hex(parts[1].data()), c.parts[1]);
    uint8_t fileHash[16];
    ASSERT_TRUE(fileHashFromParts(parts, fileHash));
    EXPECT_EQ(hex(fileHash), md4Hex(raw(c.parts[0]) + raw(c.parts[1])));
  }
}

TEST(FileHash, FailuresGiveNoParts) {
  testsupport::TempDir dir;
  std::string path = dir.file("data");
  ASSERT_TRUE(testsupport::writeFile(path, std::string(5000, 'x')));
  ASSERT_EQ(::symlink(path.c_str(), dir.file("link").c_str()), 0);
  // The flag is already set before the call, so hashing must stop without publishing parts.
  std::atomic<bool> cancelled{true};
  struct Case {
    const char* name;
    std::string path;
    bool refuseLinks;
    const std::atomic<bool>* cancel;
    int parts;
  };
  // The followed link reads 5000 bytes: four full parts of 1024 and one of 904, five in all.
  const Case cases[] = {
      {"missing", dir.file("missing"), false, nullptr, 0},
      {"a directory", dir.path(), false, nullptr, 0},
      {"a link, refused", dir.file("link"), true, nullptr, 0},
      {"a link, followed", dir.file("link"), false, nullptr, 5},
      {"cancelled", path, false, &cancelled, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartHashing how;
    how.threads = 4;
    how.partSize = 1024;
    how.refuseLinks = c.refuseLinks;
    how.cancel = c.cancel;
    // The vector starts with three entries, so the size check shows that failures leave it empty
    // and success replaces rather than appends.
    std::vector<PartHash> parts(3);
    EXPECT_EQ(hashFileParts(c.path.c_str(), parts, how), c.parts);
    EXPECT_EQ(parts.size(), static_cast<size_t>(c.parts));
  }
  uint8_t fileHash[16];
  // Zeroed first so the hashIsZero check shows the failed calls never wrote to fileHash.
  hashClear(fileHash);
  EXPECT_FALSE(fileHashFromParts({}, fileHash));
  EXPECT_FALSE(hashWholeFile(fileHash, dir.file("missing").c_str()));
  // A directory opens but every read fails: no hash may be published.
  EXPECT_FALSE(hashWholeFile(fileHash, dir.path().c_str()));
  EXPECT_TRUE(hashIsZero(fileHash));
  LL list;
  // A count of one with a list that was never given any hashes must fail.
  EXPECT_FALSE(hashFromPartHashes(fileHash, 1, &list));
}

// A file that shrinks while it is hashed reads short: it gets no hash at all, never one over parts
// that were not read, on one thread or many. Cut to exactly its length it still hashes whole.
TEST(FileHash, AFileThatReadsShortGivesNoHash) {
  testsupport::TempDir dir;
  std::string path = dir.file("data");
  std::string data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>(i * 7);
  struct Case {
    const char* name;
    size_t part;   // cut just before this part is read
    off_t length;  // to this length
    int parts;
  };
  // Parts of 1024 bytes: [0, 1024) ... [3072, 4096), then the last one [4096, 5000).
  const Case cases[] = {
      {"cut to its own length before the last part", 4, 5000, 5},
      {"one byte short of the last part's end", 4, 4999, 0},
      {"cut to the last part's start", 4, 4096, 0},
      {"cut inside a middle part", 2, 2500, 0},
      {"cut at a part's boundary before it", 2, 2048, 0},
      {"emptied before the first part", 0, 0, 0},
  };
  for (int threads : {1, 4}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      ASSERT_TRUE(testsupport::writeFile(path, data));
      PartHashing how;
      how.threads = threads;
      how.partSize = 1024;
      std::atomic<bool> cut{false};
      // Runs before each part is read. exchange lets only the first call for the chosen part
      // truncate the file, whichever thread makes it.
      how.beforePart = [&](size_t part) {
        if (part == c.part && !cut.exchange(true)) {
          ASSERT_EQ(::truncate(path.c_str(), c.length), 0);
        }
      };
      std::vector<PartHash> parts;
      EXPECT_EQ(hashFileParts(path.c_str(), parts, how), c.parts);
      ASSERT_EQ(parts.size(), static_cast<size_t>(c.parts));
      // Shows the hook really ran, so a result of zero parts cannot come from the cut being
      // skipped.
      EXPECT_TRUE(cut.load());
      if (c.parts > 0) {
        // Only the first case succeeds, and its last part covers bytes 4096 to 4999.
        EXPECT_EQ(hex(parts[4].data()), md4Hex(data.substr(4096)));
      }
    }
  }
}

// Helper threads that cannot be started leave their parts to the caller: the file is hashed whole
// on fewer threads, and the process goes on.
TEST(FileHash, PartsAreHashedWhenNoHelperThreadCanStart) {
  if (testsupport::kUnderSanitizer) GTEST_SKIP() << "address-space limits do not apply";
  testsupport::TempDir dir;
  std::string path = dir.file("data");
  std::string data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>(i * 13);
  ASSERT_TRUE(testsupport::writeFile(path, data));
  std::string expected = md4Hex(data.substr(4096, 1024));
  // Runs in a child process so the address-space limit never reaches the test process; exit codes
  // 10, 11 and 12 tell which step failed.
  auto result = testsupport::runInChild([&] {
    PartHashing how;
    how.threads = 4;
    how.partSize = 1024;
    std::vector<PartHash> parts;
    // Room for the reads, not for a thread's stack.
    if (!testsupport::limitAddressSpace(1 << 20)) return 10;
    int count = hashFileParts(path.c_str(), parts, how);
    if (count != 5) return 11;
    return hex(parts[4].data()) == expected ? 0 : 12;
  });
  EXPECT_TRUE(result.exited) << result.output;
  EXPECT_EQ(result.status, 0) << result.output;
}

TEST(FileHash, WholeFileAndRanges) {
  testsupport::TempDir dir;
  std::string data = "0123456789abcdefghij";
  std::string path = dir.file("r");
  ASSERT_TRUE(testsupport::writeFile(path, data));
  uint8_t h[16];
  ASSERT_TRUE(hashWholeFile(h, path.c_str()));
  EXPECT_EQ(hex(h), md4Hex(data));

  // An in-memory stream over the same 20 bytes, for hashing ranges without a file.
  i4_ram_file_class stream(data.data(), static_cast<uint32_t>(data.size()), 0);
  struct Case {
    int64_t start, end;
    bool ok;
  };
  const Case cases[] = {
      {0, 20, true}, {5, 12, true}, {7, 7, true}, {15, 21, false}, {12, 5, false}};
  for (const auto& c : cases) {
    // start * 100 + end packs both bounds into one trace value, e.g. 5..12 shows as 512.
    SCOPED_TRACE(c.start * 100 + c.end);
    // Cleared each time so a failed range can be seen to leave the digest all zero.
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
