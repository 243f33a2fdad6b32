// The controller's port, name and password: the aport and pass commands and their option tags.
#include "controller/ControllerOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/CoreOptions.h"
#include "foundation/MetaTag.h"
#include "support/capture_ui.h"
#include "support/temp_dir.h"

namespace {

class ControllerOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initTagNames();
    store_.loadFrom(dir_.path().c_str());
    ui_.takeLines();
  }
  std::vector<std::string> run(void (*command)(ControllerOptions&, char*), const char* text) {
    std::string line = text;
    ui_.takeLines();
    command(options, line.data());
    return ui_.takeLines();
  }
  testsupport::TempDir dir_;
  testsupport::CaptureUI ui_;
  CoreOptions store_;
  ControllerOptions options{store_};
};

using Lines = std::vector<std::string>;

TEST_F(ControllerOptionsTest, MissingTagsGiveDefaults) {
  options.setCredentials("x", "y");
  options.setAdminDoorPort(1);
  options.setLastLoginAddress(0x0100007F);
  options.load();
  EXPECT_EQ(options.getAdminDoorPort(), 4663);
  EXPECT_EQ(options.getAdminName(), "");
  EXPECT_EQ(options.getAdminPass(), "");
  EXPECT_EQ(options.getLastLoginAddress(), 0u);
  // Nothing known is nothing written: a pref.met gains no tag from it.
  options.save();
  int stored = 0;
  EXPECT_FALSE(store_.getIntOption("adminLastLoginIP", stored));

  // A stored port outside the TCP range is damage: the default stands.
  store_.setIntOption("adminDoorPort", 70000);
  options.load();
  EXPECT_EQ(options.getAdminDoorPort(), 4663);
}

TEST_F(ControllerOptionsTest, AdminPort) {
  options.load();
  struct Step {
    const char* line;
    Lines want;
    int port;
  };
  const Step steps[] = {
      {"aport", {"4663"}, 4663},
      {"aport 5000", {"Port will change when you restart."}, 5000},
      // A word without leading digits asks for the port, as no word and 0 do.
      {"aport abc", {"5000"}, 5000},
      {"aport -x", {"5000"}, 5000},
      {"aport 0", {"5000"}, 5000},
      {"aport -1", {"Invalid arguments."}, 5000},
      {"aport 65536", {"Invalid arguments."}, 5000},
      {"aport 99999999999999", {"Invalid arguments."}, 5000},
      {"aport 65535x", {"Invalid arguments."}, 5000},
      {"aport 65535", {"Port will change when you restart."}, 65535},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.line);
    EXPECT_EQ(run(cmdAdminPort, s.line), s.want);
    EXPECT_EQ(options.getAdminDoorPort(), s.port);
  }
}

TEST_F(ControllerOptionsTest, PassSetsBothOrClearsBothAndRefusesANameAlone) {
  EXPECT_EQ(run(cmdAdminLogin, "pass vek vekpass"), Lines{});
  std::string name, pass;
  options.getCredentials(&name, &pass);
  EXPECT_EQ(name, "vek");
  EXPECT_EQ(pass, "vekpass");

  // A name without a password is a typing slip: it must not wipe what was set.
  EXPECT_EQ(run(cmdAdminLogin, "pass onlyname"), Lines{"Invalid arguments."});
  EXPECT_EQ(options.getAdminName(), "vek");
  EXPECT_EQ(options.getAdminPass(), "vekpass");

  EXPECT_EQ(run(cmdAdminLogin, "pass"), Lines{});
  EXPECT_EQ(options.getAdminName(), "");
  EXPECT_EQ(options.getAdminPass(), "");

  run(cmdAdminLogin, "pass \"a\",\"b\"");
  EXPECT_EQ(options.getAdminName(), "a");
  EXPECT_EQ(options.getAdminPass(), "b");
}

TEST_F(ControllerOptionsTest, SavedThroughPrefMetAndLoadedAgain) {
  run(cmdAdminLogin, "pass vek vekpass");
  run(cmdAdminPort, "aport 5001");
  // 127.0.0.200: the top byte set, so the int tag holds a negative number.
  options.setLastLoginAddress(0xC800007F);
  options.save();
  ASSERT_TRUE(store_.saveOptions());

  // The next start reads them back from pref.met.
  options.setCredentials("", "");
  options.setAdminDoorPort(4663);
  options.setLastLoginAddress(0);
  store_.loadFrom(dir_.path().c_str());
  options.load();
  EXPECT_EQ(options.getAdminName(), "vek");
  EXPECT_EQ(options.getAdminPass(), "vekpass");
  EXPECT_EQ(options.getAdminDoorPort(), 5001);
  EXPECT_EQ(options.getLastLoginAddress(), 0xC800007Fu);
}

// A new name or password forgets the address of the last login, in memory and in pref.met at once:
// the address that used a leaked password must not keep the owner's place, not even after a
// client killed before its quit. The pair it has, or a refused line, keeps the address.
TEST_F(ControllerOptionsTest, PassWithANewLoginForgetsTheOwnersAddressInPrefMet) {
  struct Case {
    const char* line;
    const char* name;
    const char* pass;
    uint32_t address;
  };
  const Case cases[] = {
      {"pass vek vekpass", "vek", "vekpass", 0xC800007F},
      {"pass onlyname", "vek", "vekpass", 0xC800007F},
      {"pass vek newpass", "vek", "newpass", 0},
      {"pass kev vekpass", "kev", "vekpass", 0},
      {"pass", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    options.setCredentials("vek", "vekpass");
    options.setLastLoginAddress(0xC800007F);
    options.save();
    ASSERT_TRUE(store_.saveOptions());
    run(cmdAdminLogin, c.line);
    EXPECT_EQ(options.getLastLoginAddress(), c.address);
    // What the next start reads.
    CoreOptions next;
    next.loadFrom(dir_.path().c_str());
    ControllerOptions saved(next);
    saved.load();
    EXPECT_EQ(saved.getLastLoginAddress(), c.address);
    EXPECT_EQ(saved.getAdminName(), c.name);
    EXPECT_EQ(saved.getAdminPass(), c.pass);
  }
}

// Message 0 loads the options on the task thread while the main thread's shutdown may already be
// putting them back: a load must never read a text that the save is replacing.
TEST_F(ControllerOptionsTest, LoadWhileTheTagsAreReplaced) {
  std::thread saver([this] {
    for (int i = 0; i < 2000; i++) {
      options.setCredentials(i % 2 ? "first-name" : "second-name-longer", "pw");
      options.save();
    }
  });
  for (int i = 0; i < 2000; i++) options.load();
  saver.join();
  std::string name = options.getAdminName();
  EXPECT_TRUE(name == "first-name" || name == "second-name-longer") << name;
}

}  // namespace
