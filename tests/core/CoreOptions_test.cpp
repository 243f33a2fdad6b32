// The option store: the limit coupling rule, the setting commands, pref.met written and read back,
// and damaged or foreign pref.met files (never a crash, never a lost identity).
#include "core/CoreOptions.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/FilterMaster.h"
#include "core/NetworkGateway.h"
#include "core/OptionCommands.h"
#include "core/StringTable.h"
#include "foundation/MetaTag.h"
#include "foundation/NetProtocolHolder.h"
#include "foundation/TaskThread.h"
#include "foundation/UIGateway.h"
#include "support/capture_ui.h"
#include "support/temp_dir.h"
#include "v4oru/network/proxy.h"

namespace {

using testsupport::FileSizeLimit;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Base fixture for the tests that read what the store prints. The capture UI collects console
// lines, and take() is the only way a test reads them. The task-thread scope lives as long as the
// fixture, so loads and saves that queue tasks have somewhere to go.
class WithCaptureUI : public ::testing::Test {
 protected:
  // The test drives the tasks by hand, standing in for the task thread.
  TaskThreadScope taskThread_;

  // Runs before each test body, so it is in place before any load or save the test makes.
  void SetUp() override { initTagNames(); }
  // Each call hands over the lines printed since the previous call. Tests also call it just to
  // drop lines they do not check, so the next comparison sees only its own output.
  std::vector<std::string> take() { return ui_.takeLines(); }
  testsupport::CaptureUI ui_;
};

// pref.met bytes written from the format, not by the store's own encoder.
class Bytes {
 public:
  // Each writer returns *this, so a whole file is built as one chain of calls.
  Bytes& u8(uint8_t v) {
    b_.push_back(static_cast<char>(v));
    return *this;
  }
  // Little-endian: the low byte goes first, so u16(4662), which is 0x1236, writes 0x36 then 0x12.
  Bytes& u16(uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
  // Writes the low half then the high half, so 0x0A000001 becomes the bytes 01 00 00 0A.
  Bytes& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  // memcpy takes the float's bit pattern without converting it, and that pattern is written as a
  // little-endian u32.
  Bytes& f32(float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return u32(v);
  }
  // Appends the bytes with no length prefix. It is used for hash bytes and for records the tests
  // cut short or fill wrongly on purpose.
  Bytes& raw(const std::string& s) {
    b_ += s;
    return *this;
  }
  // A 16-bit length and then the bytes, so "bob" becomes 03 00 'b' 'o' 'b'. Tag names use the same
  // form.
  Bytes& text(const std::string& s) { return u16(static_cast<uint16_t>(s.size())).raw(s); }
  Bytes& name(const std::string& n) { return text(n); }
  // A tag is a type byte, a name and a value. These tests write type 3 with a u32, type 4 with a
  // float and type 2 with a text.
  Bytes& intTag(const std::string& n, uint32_t v) { return u8(3).name(n).u32(v); }
  Bytes& floatTag(const std::string& n, float v) { return u8(4).name(n).f32(v); }
  Bytes& stringTag(const std::string& n, const std::string& v) { return u8(2).name(n).text(v); }
  // Identity: client ID, port, hash, tags (name tag id 1, version tag id 17).
  Bytes& identity(const std::string& userName, uint8_t hashByte, uint32_t id = 0,
                  uint16_t port = 0) {
    // The ID takes 4 bytes, the port 2 and the hash 16, all equal to hashByte. That puts the
    // identity's tag count at offset 22, which the damage tests patch and measure from.
    u32(id).u16(port).raw(std::string(16, static_cast<char>(hashByte)));
    // The tag count is 2, matching the name tag and the version tag that follow.
    return u32(2).stringTag(std::string(1, '\x01'), userName).intTag(std::string(1, '\x11'), 1045);
  }
  const std::string& str() const { return b_; }

 private:
  std::string b_;
};

// A generated name is taken to be exactly five letters from 'a' to 'y'. Tests use it to tell a
// freshly made identity from one that was loaded.
bool isRandomName(const std::string& name) {
  if (name.size() != 5) return false;
  for (char c : name) {
    if (c < 'a' || c > 'y') return false;
  }
  return true;
}

// Copies the 16 hash bytes into a string, so gtest can compare and print them.
std::string hashOf(const CoreOptions& options) {
  uint8_t hash[16];
  options.getUserHash(hash);
  return std::string(reinterpret_cast<char*>(hash), 16);
}

// True when stat succeeds, whatever kind of entry the path names.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Permission bits of a file.
unsigned modeOf(const std::string& path) {
  struct stat st;
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file type. A
  // failed stat gives 0, so a missing file fails a mode check instead of crashing.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
}

// Entries of a directory (without "." and ".."), sorted.
std::vector<std::string> namesIn(const std::string& path) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list. The sort makes the result independent
  // of readdir order.
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The coupling rule as the cases trace it: an upload limit under 5 caps the download limit at
// three times the upload, 5 to 9 at four times, and 10 or more caps nothing. A download of 0 (no
// limit) is raised to the cap, so up 3 and down 0 give 9, up 7 gives 28, and an upload above the
// maximum becomes 0.
TEST(CoreOptionsLimits, UploadLimitCapsDownloadLimit) {
  struct Case {
    const char* name;
    float down, up;  // as dumax takes them: upload set first, then download
    float wantUp, wantDown;
  };
  const Case cases[] = {
      {"no download limit under a small upload", 0, 3, 3, 9},
      {"download above three times upload", 20, 3, 3, 9},
      {"download within the cap kept", 8, 3, 3, 8},
      {"upload of ten or more caps nothing", 100, 12, 12, 100},
      {"upload 5 to 9 caps at four times", 0, 7, 7, 28},
      {"upload 5 to 9, download above four times", 40, 9, 9, 36},
      {"upload above the maximum is no limit", 50, 1000000, 0, 50},
      {"no upload limit, any download", 50, 0, 0, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreOptions options;
    // Upload first, so the cap is already known when the download limit is set.
    options.setMaxUpload(c.up);
    options.setMaxDownload(c.down);
    EXPECT_FLOAT_EQ(options.getMaxUpload(), c.wantUp);
    EXPECT_FLOAT_EQ(options.getMaxDownload(), c.wantDown);
  }
  // Lowering the upload limit pulls an existing download limit under the new cap.
  CoreOptions options;
  // Here the cap is met from the other side: upload 2 allows 3 × 2 = 6, so the stored 100 becomes
  // 6.
  options.setMaxDownload(100);
  options.setMaxUpload(2);
  EXPECT_FLOAT_EQ(options.getMaxDownload(), 6);
}

// Each test loads from its own empty temporary directory, so it starts from the defaults and a
// fresh identity.
class OptionCommandsTest : public WithCaptureUI {
 protected:
  void SetUp() override {
    WithCaptureUI::SetUp();
    options_.loadFrom(dir_.path().c_str());
    // Drops what the load printed, so the first step's comparison sees only its own messages.
    take();
  }
  // Runs each line in order and compares the messages it printed.
  struct Step {
    // The commands take a writable char*, so run copies each line into a std::string and passes
    // that buffer.
    void (*command)(CoreOptions&, char*);
    const char* line;
    std::vector<std::string> want;
  };
  void run(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      SCOPED_TRACE(s.line);
      std::string line = s.line;
      s.command(options_, line.data());
      EXPECT_EQ(take(), s.want);
    }
  }
  // Declared before options_, so the directory is made before the options load from it and
  // outlives them.
  TempDir dir_;
  CoreOptions options_;
};

TEST_F(OptionCommandsTest, NumberSettings) {
  // A bare command word prints the current value. A refused argument prints "Invalid arguments."
  // and leaves the value as it was.
  run({
      {cmdMcon, "mcon 75", {"Done."}},
      {cmdMcon, "mcon 80x", {"Invalid arguments."}},
      {cmdMcon, "mcon", {"75"}},
      {cmdLines, "lines 30", {"set."}},
      {cmdLines, "lines 3a", {"Invalid arguments."}},
      {cmdLines, "lines", {"30"}},
      // 0 is no paging; a negative count is refused.
      {cmdLines, "lines 0", {"set."}},
      {cmdLines, "lines -1", {"Invalid arguments."}},
      {cmdLines, "lines", {"0"}},
      {cmdLine, "line 300", {"Done."}},
      {cmdLine, "line", {"300"}},
      {cmdLine, "line abc", {"Invalid arguments."}},
      {cmdLine, "line 2.5", {"Invalid arguments."}},
      {cmdLine, "line", {"300"}},
  });
  // The refused "mcon 80x" did not touch the 75 set before it.
  EXPECT_EQ(options_.getMaxCon(), 75);
}

// A command keeps exactly the values that a load of pref.met keeps, and refuses the others, so no
// "Done." is given for a value the next start throws away. The one exception is the pager's 0: no
// paging for the running client, while a stored 0 reads as a missing count does, the default.
TEST_F(OptionCommandsTest, CommandsKeepWhatALoadKeeps) {
  // kept says whether the command accepts the value; loaded says whether a pref.met holding it
  // keeps it at load.
  struct Case {
    void (*command)(CoreOptions&, char*);
    const char* word;
    const char* tag;
    bool isFloat;
    int value;
    bool kept;
    bool loaded;
  };
  // The screenLines rows show the pager exception: 0 is kept by the command but falls back to the
  // default at load.
  const Case cases[] = {
      {cmdMcon, "mcon", "maxCon", false, -5, false, false},
      {cmdMcon, "mcon", "maxCon", false, 0, false, false},
      {cmdMcon, "mcon", "maxCon", false, 1, true, true},
      {cmdMcon, "mcon", "maxCon", false, CoreOptions::kHighestMaxCon, true, true},
      {cmdMcon, "mcon", "maxCon", false, CoreOptions::kHighestMaxCon + 1, false, false},
      {cmdLines, "lines", "screenLines", false, -5, false, false},
      {cmdLines, "lines", "screenLines", false, 0, true, false},
      {cmdLines, "lines", "screenLines", false, 1, true, true},
      {cmdLine, "line", "lineDown", true, -3, false, false},
      {cmdLine, "line", "lineDown", true, 0, true, true},
      {cmdLine, "line", "lineDown", true, 300, true, true},
  };
  // lineDown is a float. It is cut to int here, which is exact for the whole values in the table.
  auto current = [](const CoreOptions& options, const Case& c) {
    if (c.command == cmdMcon) return options.getMaxCon();
    if (c.command == cmdLines) return options.getPageLines();
    return static_cast<int>(options.getLineDown());
  };
  for (const Case& c : cases) {
    std::string line = std::string(c.word) + " " + std::to_string(c.value);
    SCOPED_TRACE(line);
    // Remembered so a refused value can be shown to leave the setting unchanged.
    int before = current(options_, c);
    c.command(options_, line.data());
    std::vector<std::string> said = take();
    if (c.kept) {
      // The pager command answers "set."; the other two answer "Done.".
      EXPECT_EQ(said, std::vector<std::string>{c.command == cmdLines ? "set." : "Done."});
      EXPECT_EQ(current(options_, c), c.value);
    } else {
      EXPECT_EQ(said, std::vector<std::string>{"Invalid arguments."});
      EXPECT_EQ(current(options_, c), before);
    }

    // One option record with a single tag carrying the same value. A negative int goes through the
    // uint32 cast, so -5 is written as 0xFFFFFFFB.
    Bytes file;
    file.identity("bob", 7).u32(1);
    if (c.isFloat) {
      file.floatTag(c.tag, static_cast<float>(c.value));
    } else {
      file.intTag(c.tag, static_cast<uint32_t>(c.value));
    }
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("pref.met"), file.str()));
    CoreOptions loaded;
    loaded.loadSettings(dir.path().c_str());
    // A store with nothing loaded gives the value a refused load falls back to.
    CoreOptions defaults;
    EXPECT_EQ(current(loaded, c), c.loaded ? c.value : current(defaults, c));
  }
}

TEST_F(OptionCommandsTest, Dumax) {
  // Arguments are download then upload, so "dumax 20 3" prints 9.00/3.00 through the coupling
  // rule. A lone argument only prints. Signs, nan, inf, suffixes, hex, exponents and overflowing
  // numbers are all refused and leave 9/3. A comma works as a separator, and upload 2.5 caps the
  // download at 3 × 2.5 = 7.5.
  run({
      {cmdDumax, "dumax 0 0", {"Done."}},
      {cmdDumax, "dumax 20 3", {"Done."}},
      {cmdDumax, "dumax", {"d/u: 9.00/3.00"}},
      {cmdDumax, "dumax 7", {"d/u: 9.00/3.00"}},
      {cmdDumax, "dumax -1 3", {"Invalid arguments."}},
      {cmdDumax, "dumax 5 -2", {"Invalid arguments."}},
      {cmdDumax, "dumax nan 5", {"Invalid arguments."}},
      {cmdDumax, "dumax 5 inf", {"Invalid arguments."}},
      {cmdDumax, "dumax", {"d/u: 9.00/3.00"}},
      {cmdDumax, "dumax 10k 5", {"Invalid arguments."}},
      {cmdDumax, "dumax 0x10 5", {"Invalid arguments."}},
      {cmdDumax, "dumax 5 1e3", {"Invalid arguments."}},
      {cmdDumax, "dumax 1000000000000000000000000000000000000000 5", {"Invalid arguments."}},
      {cmdDumax, "dumax 12.5,2.5", {"Done."}},
      {cmdDumax, "dumax", {"d/u: 7.50/2.50"}},
  });
}

TEST_F(OptionCommandsTest, VerboseAndLang) {
  // cmdVerbose takes no options. The captureless lambda adapts it to Step's function pointer.
  auto verbose = [](CoreOptions&, char* line) { cmdVerbose(line); };
  // "-" turns verbose mode off, and any other argument, even "x", turns it on, so the last step
  // leaves it on.
  run({
      {verbose, "verbose", {"Verbose mode on."}},
      {verbose, "verbose -", {"Verbose mode off."}},
      {verbose, "verbose x", {"Verbose mode on."}},
      {cmdLang, "lang", {"Invalid arguments."}},
      {cmdLang, "lang ../../etc/x", {"Invalid arguments."}},
  });
  EXPECT_TRUE(ui_.getVerbose());

  // A table that does not exist leaves the built-in texts, entry 0 empty.
  run({{cmdLang, "lang nosuch", {"ok."}}});
  EXPECT_STREQ(options_.stringTable().getString(1).c_str(), "Queued");
  EXPECT_STREQ(options_.stringTable().getString(0).c_str(), "");

  // The table file sits in the config directory, and its lines may end in \r\n or \n. Entries the
  // file lacks keep their built-in texts, as entry 2 shows.
  ASSERT_TRUE(writeFile(dir_.file("de.str"), "null\r\nWartend\n"));
  run({{cmdLang, "lang de", {"ok."}}});
  EXPECT_STREQ(options_.stringTable().getString(1).c_str(), "Wartend");
  EXPECT_STREQ(options_.stringTable().getString(2).c_str(), "Looking...");
}

TEST_F(OptionCommandsTest, Name) {
  // A name is cut to 64 characters. Everything after "name " is taken as it stands, including the
  // leading space, the comma and the quotes.
  std::string longName(100, 'x');
  run({
      {cmdName, ("name " + longName).c_str(), {"ok."}},
      {cmdName, "name", {longName.substr(0, 64)}},
      {cmdName, "name  a, \"b\"", {"ok."}},
      {cmdName, "name", {" a, \"b\""}},
  });
}

TEST_F(WithCaptureUI, NewIdentityWithoutPrefFileIsSavedAndReadBack) {
  TempDir dir;
  std::string hash;
  {
    CoreOptions options;
    // The trailing slash is dropped, so the directory and the paths built under it come out
    // without a doubled separator.
    options.loadFrom((dir.path() + "/").c_str());
    EXPECT_EQ(std::string(options.getConfigDir()), dir.path());
    EXPECT_EQ(std::string(options.getPrefPath()), dir.file("pref.met"));
    EXPECT_EQ(std::string(options.getFiltersPath()), dir.file("filters.txt"));
    EXPECT_TRUE(isRandomName(options.getUserName().c_str()));
    hash = hashOf(options);
    EXPECT_NE(hash, std::string(16, '\0'));

    options.setUserName("alice");
    options.setOwnID(0x0A000001);
    options.setOwnPort(4662);
    options.setServerIP(0x01020304);
    // An upload of 12 caps nothing, so the download limit of 100 survives the save.
    options.setMaxUpload(12);
    options.setMaxDownload(100);
    options.setMaxCon(80);
    options.setLineDown(300);
    options.setPageLines(40);
    options.setMaxDownSpeed(7.5f);
    options.setIntOption("doorPort", 5000);
    options.setStringOption("temp", "/tmp/parts");
    ASSERT_TRUE(options.saveOptions());
  }
  // A fresh identity and a good save print nothing.
  EXPECT_TRUE(take().empty());
  // Nothing but the file itself is left behind, readable by its owner only: it holds passwords.
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"pref.met"});
  EXPECT_EQ(modeOf(dir.file("pref.met")), 0600u);

  // The identity's disk form leads the file: client ID, port, hash.
  std::string bytes;
  ASSERT_TRUE(readFile(dir.file("pref.met"), &bytes));
  // 22 bytes are the 4-byte ID, the 2-byte port and the 16-byte hash.
  ASSERT_GE(bytes.size(), 22u);
  EXPECT_EQ(bytes.substr(0, 6), Bytes().u32(0x0A000001).u16(4662).str());
  EXPECT_EQ(bytes.substr(6, 16), hash);

  CoreOptions again;
  again.loadFrom(dir.path().c_str());
  EXPECT_STREQ(again.getUserName().c_str(), "alice");
  EXPECT_EQ(hashOf(again), hash);
  EXPECT_EQ(again.getOwnID(), 0x0A000001u);
  EXPECT_EQ(again.getOwnPort(), 4662);
  EXPECT_EQ(again.getServerIP(), 0u);  // the server fields are not stored
  EXPECT_FLOAT_EQ(again.getMaxUpload(), 12);
  EXPECT_FLOAT_EQ(again.getMaxDownload(), 100);
  EXPECT_EQ(again.getMaxCon(), 80);
  EXPECT_FLOAT_EQ(again.getLineDown(), 300);
  EXPECT_EQ(again.getPageLines(), 40);
  EXPECT_FLOAT_EQ(again.getMaxDownSpeed(), 7.5f);
  // Never set, so the up-speed reads back as its default, 5.0.
  EXPECT_FLOAT_EQ(again.getMaxUpSpeed(), 5.0f);
  int port = 0;
  EXPECT_TRUE(again.getIntOption("doorPort", port));
  EXPECT_EQ(port, 5000);
  EXPECT_STREQ(again.getStringOption("temp").c_str(), "/tmp/parts");
  // An unset string option reads back with a null c_str(), and an unset int option makes
  // getIntOption return false.
  EXPECT_EQ(again.getStringOption("incoming").c_str(), nullptr);
  EXPECT_FALSE(again.getIntOption("auto", port));
}

TEST_F(WithCaptureUI, ReadsPrefFileWrittenFromTheFormat) {
  TempDir dir;
  Bytes file;
  // The option record's count of 6 matches the six tags chained after it, so the file is read
  // whole and no .bad copy is made.
  file.identity("bob", 0x11, 0x00FFFFFF, 0)  // a low ID is stored as 0
      .u32(6)
      .intTag("maxCon", 77)
      .floatTag("userMaxUpF", 3.0f)
      .intTag("screenLines", 0)
      .floatTag("maxUpSpeed", 0)
      .floatTag("userMaxDownF", 50.0f)
      .stringTag("maxDownSpeed", "wrong type");
  ASSERT_TRUE(writeFile(dir.file("pref.met"), file.str()));

  CoreOptions options;
  options.loadFrom(dir.path().c_str());
  EXPECT_STREQ(options.getUserName().c_str(), "bob");
  EXPECT_EQ(hashOf(options), std::string(16, '\x11'));
  EXPECT_EQ(options.getMaxCon(), 77);
  EXPECT_FLOAT_EQ(options.getMaxUpload(), 3);
  EXPECT_FLOAT_EQ(options.getMaxDownload(), 9);  // the coupling rule applies at load
  // screenLines 0 reads as the default 24. A 0 up-speed and a down-speed stored as text both leave
  // the default 5.0.
  EXPECT_EQ(options.getPageLines(), 24);
  EXPECT_FLOAT_EQ(options.getMaxUpSpeed(), 5.0f);
  EXPECT_FLOAT_EQ(options.getMaxDownSpeed(), 5.0f);
  EXPECT_TRUE(take().empty());
  EXPECT_FALSE(exists(dir.file("pref.met.bad")));
}

// The identity survives damage after it; the damaged file is kept aside and named, so the
// options it held are not lost for good when the next save writes the defaults.
TEST_F(WithCaptureUI, DamagedOptionRecordKeepsTheIdentity) {
  const std::string carol = Bytes().identity("carol", 0x22).str();
  // The identity's tag count (at 22) raised from 2 to 0x12: its tags run into the options.
  std::string countRaised = carol + Bytes().u32(1).intTag("maxCon", 75).str();
  // 0x12 is 18, so the identity reader looks for 16 more tags than are there and runs on into the
  // option record.
  countRaised[22] = '\x12';
  struct Case {
    const char* name;
    std::string bytes;
    int wantMaxCon;
  };
  // 60 is the default connection count. Where damage follows a good maxCon tag, that tag is kept.
  // A missing option record, or a byte trailing it, still counts as damage and gets a .bad copy.
  const Case cases[] = {
      {"unknown tag type after a good tag",
       carol + Bytes()
                   .u32(3)
                   .intTag("maxCon", 77)
                   .u8(9)
                   .name("x")
                   .u32(1)
                   .intTag("screenLines", 30)
                   .str(),
       77},
      {"file ends inside the record", carol + Bytes().u32(5).intTag("maxCon", 70).u8(3).str(), 70},
      {"huge tag count", carol + Bytes().u32(0xFFFFFFFF).intTag("maxCon", 66).str(), 66},
      {"no option record at all", carol, 60},
      {"a byte after the record", carol + Bytes().u32(1).intTag("maxCon", 71).u8(0).str(), 71},
      {"identity's tag count raised", countRaised, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("pref.met");
    ASSERT_TRUE(writeFile(path, c.bytes));
    CoreOptions options;
    options.loadFrom(dir.path().c_str());
    EXPECT_STREQ(options.getUserName().c_str(), "carol");
    EXPECT_EQ(hashOf(options), std::string(16, '\x22'));
    EXPECT_EQ(options.getMaxCon(), c.wantMaxCon);
    std::string kept;
    // The copy is the damaged file byte for byte.
    ASSERT_TRUE(readFile(path + ".bad", &kept));
    EXPECT_EQ(kept, c.bytes);
    std::vector<std::string> lines = take();
    ASSERT_FALSE(lines.empty());
    // The last line names both the file and its copy.
    EXPECT_EQ(lines.back(), path + " could not be read whole; kept as " + path + ".bad.");
  }
}

TEST_F(WithCaptureUI, TagsOfAnotherTypeAreReplacedNotOverwritten) {
  // A tag whose type does not match the option is ignored at load. The next save writes the option
  // afresh with the right type.
  TempDir dir;
  Bytes file;
  file.u32(0).u16(0).raw(std::string(16, '\x66'));
  // The version tag comes as type 1 with 16 raw bytes rather than an int. The name tag before it
  // still loads.
  file.u32(2).stringTag("\x01", "gina").u8(1).name("\x11").raw(std::string(16, 'h'));
  file.u32(3)
      .stringTag("maxCon", "not a number")
      .stringTag("userMaxUpF", "x")
      .u8(1)
      .name("adminDoorPort")
      .raw(std::string(16, 'p'));
  ASSERT_TRUE(writeFile(dir.file("pref.met"), file.str()));

  CoreOptions options;
  options.loadFrom(dir.path().c_str());
  EXPECT_STREQ(options.getUserName().c_str(), "gina");
  // maxCon as text falls back to 60, and userMaxUpF as text leaves the upload limit at 0.
  EXPECT_EQ(options.getMaxCon(), 60);
  EXPECT_FLOAT_EQ(options.getMaxUpload(), 0);
  int port = 0;
  EXPECT_FALSE(options.getIntOption("adminDoorPort", port));
  options.setIntOption("adminDoorPort", 5000);
  ASSERT_TRUE(options.saveOptions());

  CoreOptions again;
  again.loadFrom(dir.path().c_str());
  EXPECT_STREQ(again.getUserName().c_str(), "gina");
  EXPECT_EQ(hashOf(again), std::string(16, '\x66'));
  EXPECT_TRUE(again.getIntOption("adminDoorPort", port));
  EXPECT_EQ(port, 5000);
  int maxCon = 0;
  // After the save, maxCon is an int tag holding the default 60.
  EXPECT_TRUE(again.getIntOption("maxCon", maxCon));
  EXPECT_EQ(maxCon, 60);
}

TEST_F(WithCaptureUI, UnreadablePrefFileIsKeptAsideAndReplaced) {
  // A fixed formula, so every run checks the same 4096 bytes.
  std::string garbage;
  for (int i = 0; i < 4096; i++) garbage.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each case leaves no usable identity, a zero hash included, so a new random one is made.
  const Case cases[] = {
      {"empty file", ""},
      {"three bytes", "abc"},
      {"cut inside the hash", Bytes().identity("dave", 0x33).str().substr(0, 12)},
      {"cut inside the name tag", Bytes().identity("dave", 0x33).str().substr(0, 30)},
      {"no name tag", Bytes().u32(0).u16(0).raw(std::string(16, '\x44')).u32(0).str()},
      {"zero user hash", Bytes().identity("erin", 0x00).str()},
      {"tag count beyond the file",
       Bytes().u32(0).u16(0).raw(std::string(16, 'x')).u32(0x7FFFFFFF).str()},
      {"string length beyond the file", Bytes()
                                            .u32(0)
                                            .u16(0)
                                            .raw(std::string(16, 'x'))
                                            .u32(1)
                                            .u8(2)
                                            .name("\x01")
                                            .u16(0xFFF0)
                                            .raw("ab")
                                            .str()},
      {"garbage", garbage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("pref.met"), c.bytes));
    CoreOptions options;
    options.loadFrom(dir.path().c_str());
    EXPECT_TRUE(isRandomName(options.getUserName().c_str()));
    EXPECT_NE(hashOf(options), std::string(16, '\0'));
    EXPECT_EQ(options.getMaxCon(), 60);

    std::string kept;
    ASSERT_TRUE(readFile(dir.file("pref.met.bad"), &kept));
    EXPECT_EQ(kept, c.bytes);
    std::vector<std::string> lines = take();
    int mentions = 0;
    for (const std::string& line : lines) {
      if (line.find("pref.met.bad") != std::string::npos) mentions++;
    }
    // The aside copy is reported once, not once per reader that hits the damage.
    EXPECT_EQ(mentions, 1);
    // The damaged file was moved aside, not copied, and the load alone writes no new pref.met.
    EXPECT_FALSE(exists(dir.file("pref.met")));
  }
}

TEST_F(WithCaptureUI, FailedSaveIsReportedAndKeepsThePreviousFile) {
  TempDir dir;
  const std::string previous = Bytes().identity("frank", 0x55).u32(0).str();
  ASSERT_TRUE(writeFile(dir.file("pref.met"), previous));
  CoreOptions options;
  options.loadFrom(dir.path().c_str());
  ASSERT_STREQ(options.getUserName().c_str(), "frank");
  take();

  options.setUserName("changed");
  {
    // The new file cannot be written whole.
    FileSizeLimit limit(8);
    // The limit ends with the block, before the old file is read back.
    EXPECT_FALSE(options.saveOptions());
  }
  std::vector<std::string> lines = take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Settings couldn't be saved"), std::string::npos);
  std::string now;
  ASSERT_TRUE(readFile(dir.file("pref.met"), &now));
  // The old bytes are untouched, so the save does not overwrite pref.met until a complete new file
  // exists.
  EXPECT_EQ(now, previous);
}

TEST_F(WithCaptureUI, ProxySettingsReinstallTheProtocolAndSurviveARestart) {
  TempDir dir;
  CoreOptions options;
  options.loadFrom(dir.path().c_str());
  // A store with no proxy settings still hands out settings, of type none.
  ASSERT_NE(options.getProxy(), nullptr);
  EXPECT_EQ(options.getProxy()->type, I4_PROXY_NONE);

  i4_proxy_settings socks;
  socks.type = I4_PROXY_SOCKS5;
  socks.set_host("proxy.example");
  socks.port = 1080;
  socks.set_user_name("u");
  socks.set_password("p");
  // 1 means the settings changed and a protocol was installed for them.
  EXPECT_EQ(options.setProxy(&socks), 1);
  i4_protocol* installed = options.protocols().get();
  EXPECT_NE(installed, nullptr);
  EXPECT_EQ(options.setProxy(&socks), 0);  // equal settings change nothing
  EXPECT_EQ(options.protocols().get(), installed);
  ASSERT_TRUE(options.saveOptions());

  CoreOptions again;
  again.loadFrom(dir.path().c_str());
  ASSERT_NE(again.getProxy(), nullptr);
  // The whole settings, host, port, user and password included, come back equal after a save and a
  // load.
  EXPECT_TRUE(*again.getProxy() == socks);

  // Dropping the proxy is a change once, then nothing more.
  EXPECT_EQ(again.setProxy(nullptr), 1);
  EXPECT_EQ(again.setProxy(nullptr), 0);
  ASSERT_TRUE(again.saveOptions());
  CoreOptions third;
  third.loadFrom(dir.path().c_str());
  EXPECT_EQ(third.getProxy()->type, I4_PROXY_NONE);
}

// A proxy change on the task thread may meet the shutdown's save on the main thread: the save
// must never read settings that the change is deleting.
TEST_F(WithCaptureUI, ProxyChangeWhileTheSaveReadsIt) {
  TempDir dir;
  CoreOptions options;
  options.loadFrom(dir.path().c_str());
  i4_proxy_settings socks;
  socks.type = I4_PROXY_SOCKS4;
  socks.set_host("proxy.example");
  socks.port = 1080;
  // 500 changes alternating between SOCKS4 settings and none, racing the saves below.
  std::thread changer([&] {
    for (int i = 0; i < 500; i++) options.setProxy(i % 2 ? nullptr : &socks);
  });
  for (int i = 0; i < 500; i++) options.saveProxyTags();
  changer.join();
  int type = -1;
  // Whichever change came last, the save left a pType int option behind.
  EXPECT_TRUE(options.getIntOption("pType", type));
}

// Start and stop do nothing and no download sources are made, so only the base class's defaults
// are under test.
class TestGateway : public NetworkGateway {
 public:
  using NetworkGateway::NetworkGateway;
  void start() override {}
  void stop() override {}
  DownloadSources* createDownloadSources() override { return nullptr; }
};

TEST(NetworkGatewayDefaults, AddressesLiveInTheOwnIdentity) {
  CoreOptions options;
  TestGateway gateway(options);
  // By default the base class refuses a callback request and reports itself available.
  EXPECT_FALSE(gateway.requestCallback(nullptr));
  EXPECT_TRUE(gateway.isAvailable());
  // Set after the gateway was built and still seen through it, so the gateway reads the client ID
  // and port from the options rather than copying them.
  options.setOwnID(0x0B000002);
  options.setOwnPort(4662);
  gateway.setServerAddress(0x04030201, 4661);
  EXPECT_EQ(gateway.getServerIp(), 0x04030201u);
  EXPECT_EQ(gateway.getServerPort(), 4661);
  EXPECT_EQ(gateway.getClientId(), 0x0B000002u);
  EXPECT_EQ(gateway.getClientPort(), 4662);
  // setOwnID returns the ID it replaces.
  EXPECT_EQ(options.setOwnID(7), 0x0B000002u);
}

TEST_F(WithCaptureUI, AModeTheUserSetIsKeptWhenTheFileIsReplaced) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("pref.met"), Bytes().identity("hana", 0x77).u32(0).str()));
  // 0640 rather than the 0600 a new file gets, to show that the save keeps the existing file's
  // mode.
  ASSERT_EQ(::chmod(dir.file("pref.met").c_str(), 0640), 0);
  CoreOptions options;
  options.loadFrom(dir.path().c_str());
  ASSERT_TRUE(options.saveOptions());
  EXPECT_EQ(modeOf(dir.file("pref.met")), 0640u);
}

TEST_F(WithCaptureUI, IdentityReadValidlyIsKeptWhateverDamageFollows) {
  const std::string hashAndIds = Bytes().u32(0).u16(0).raw(std::string(16, '\x5A')).str();
  const std::string nameTag = Bytes().stringTag(std::string(1, '\x01'), "ivan").str();
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"cut inside the version tag",
       hashAndIds + Bytes().u32(2).str() + nameTag + Bytes().u8(3).name("\x11").u16(1045).str()},
      {"identity tag count 0xFFFFFFFF",
       hashAndIds + Bytes().u32(0xFFFFFFFF).str() + nameTag +
           Bytes().intTag("\x11", 1045).u32(1).intTag("maxCon", 90).str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("pref.met"), c.bytes));
    {
      CoreOptions options;
      options.loadFrom(dir.path().c_str());
      EXPECT_STREQ(options.getUserName().c_str(), "ivan");
      EXPECT_EQ(hashOf(options), std::string(16, '\x5A'));
      // 60 in both cases: the maxCon of 90 after the name is not read as an option.
      EXPECT_EQ(options.getMaxCon(), 60);
      ASSERT_TRUE(options.saveOptions());
    }
    // The damaged original is kept aside.
    std::string kept;
    ASSERT_TRUE(readFile(dir.file("pref.met.bad"), &kept));
    EXPECT_EQ(kept, c.bytes);
    // What follows the name was not taken for identity tags: the saved file reads back whole.
    CoreOptions again;
    again.loadFrom(dir.path().c_str());
    EXPECT_STREQ(again.getUserName().c_str(), "ivan");
    EXPECT_EQ(hashOf(again), std::string(16, '\x5A'));
    take();
  }
}

TEST_F(WithCaptureUI, ASecondDamagedStartKeepsTheFirstCopy) {
  TempDir dir;
  const std::string damaged[] = {"first damage", "second damage", "third damage"};
  for (const std::string& bytes : damaged) {
    // Each start finds new damage at pref.met, and the earlier copies must not be overwritten.
    ASSERT_TRUE(writeFile(dir.file("pref.met"), bytes));
    CoreOptions options;
    options.loadFrom(dir.path().c_str());
  }
  const char* const kept[] = {"pref.met.bad", "pref.met.bad.1", "pref.met.bad.2"};
  for (int i = 0; i < 3; ++i) {
    std::string bytes;
    ASSERT_TRUE(readFile(dir.file(kept[i]), &bytes)) << kept[i];
    EXPECT_EQ(bytes, damaged[i]);
  }
  std::vector<std::string> lines = take();
  ASSERT_EQ(lines.size(), 3u);
  // One line per start, and the last one names the third copy.
  EXPECT_NE(lines[2].find("kept as " + dir.file("pref.met.bad.2")), std::string::npos);
}

TEST_F(WithCaptureUI, AFifoAtAStateFilePathDoesNotHoldUpTheStart) {
  // Each file read during a start is tried as a FIFO with no writer. Opening it for reading would
  // block the start for as long as no writer comes.
  for (const char* name : {"pref.met", "filters.txt", "default.str"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string fifo = dir.file(name);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> done{false};
    std::thread start([&] {
      CoreOptions options;
      options.loadFrom(dir.path().c_str());
      FilterMaster filters;
      filters.load(options.getFiltersPath());
      done = true;
    });
    // waitFor gives up after its own timeout, so a hung start is reported instead of stalling the
    // test here.
    bool finished = testsupport::waitFor([&] { return done.load(); });
    if (!finished) {
      // Let a reader blocked in open() go, so the test ends instead of hanging.
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    start.join();
    EXPECT_TRUE(finished);
    struct stat st;
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));  // left where it was, not taken for a damaged file
    // Drops whatever the start printed before the next name is tried.
    take();
  }
}

}  // namespace
