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
    coreOptions().loadFrom(dir_.path().c_str());
    ui_.takeLines();
  }
  std::vector<std::string> run(void (*command)(char*), const char* text) {
    std::string line = text;
    ui_.takeLines();
    command(line.data());
    return ui_.takeLines();
  }
  testsupport::TempDir dir_;
  testsupport::CaptureUI ui_;
};

using Lines = std::vector<std::string>;

TEST_F(ControllerOptionsTest, MissingTagsGiveDefaults) {
  controllerOptions().setCredentials("x", "y");
  controllerOptions().setAdminDoorPort(1);
  loadControllerOptions();
  EXPECT_EQ(controllerOptions().getAdminDoorPort(), 4663);
  EXPECT_EQ(controllerOptions().getAdminName(), "");
  EXPECT_EQ(controllerOptions().getAdminPass(), "");

  // A stored port outside the TCP range is damage: the default stands.
  coreOptions().setIntOption("adminDoorPort", 70000);
  loadControllerOptions();
  EXPECT_EQ(controllerOptions().getAdminDoorPort(), 4663);
}

TEST_F(ControllerOptionsTest, AdminPort) {
  loadControllerOptions();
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
    EXPECT_EQ(controllerOptions().getAdminDoorPort(), s.port);
  }
}

TEST_F(ControllerOptionsTest, PassSetsBothOrClearsBothAndRefusesANameAlone) {
  EXPECT_EQ(run(cmdAdminLogin, "pass vek vekpass"), Lines{});
  std::string name, pass;
  controllerOptions().getCredentials(&name, &pass);
  EXPECT_EQ(name, "vek");
  EXPECT_EQ(pass, "vekpass");

  // A name without a password is a typing slip: it must not wipe what was set.
  EXPECT_EQ(run(cmdAdminLogin, "pass onlyname"), Lines{"Invalid arguments."});
  EXPECT_EQ(controllerOptions().getAdminName(), "vek");
  EXPECT_EQ(controllerOptions().getAdminPass(), "vekpass");

  EXPECT_EQ(run(cmdAdminLogin, "pass"), Lines{});
  EXPECT_EQ(controllerOptions().getAdminName(), "");
  EXPECT_EQ(controllerOptions().getAdminPass(), "");

  run(cmdAdminLogin, "pass \"a\",\"b\"");
  EXPECT_EQ(controllerOptions().getAdminName(), "a");
  EXPECT_EQ(controllerOptions().getAdminPass(), "b");
}

TEST_F(ControllerOptionsTest, SavedThroughPrefMetAndLoadedAgain) {
  run(cmdAdminLogin, "pass vek vekpass");
  run(cmdAdminPort, "aport 5001");
  saveControllerOptions();
  ASSERT_TRUE(coreOptions().saveOptions());

  // The next start reads them back from pref.met.
  controllerOptions().setCredentials("", "");
  controllerOptions().setAdminDoorPort(4663);
  coreOptions().loadFrom(dir_.path().c_str());
  loadControllerOptions();
  EXPECT_EQ(controllerOptions().getAdminName(), "vek");
  EXPECT_EQ(controllerOptions().getAdminPass(), "vekpass");
  EXPECT_EQ(controllerOptions().getAdminDoorPort(), 5001);
}

// Message 0 loads the options on the task thread while the main thread's shutdown may already be
// putting them back: a load must never read a text that the save is replacing.
TEST_F(ControllerOptionsTest, LoadWhileTheTagsAreReplaced) {
  std::thread saver([] {
    for (int i = 0; i < 2000; i++) {
      controllerOptions().setCredentials(i % 2 ? "first-name" : "second-name-longer", "pw");
      saveControllerOptions();
    }
  });
  for (int i = 0; i < 2000; i++) loadControllerOptions();
  saver.join();
  std::string name = controllerOptions().getAdminName();
  EXPECT_TRUE(name == "first-name" || name == "second-name-longer") << name;
}

}  // namespace
