// The layering rule: an include that climbs fails the include check and does not compile with the
// include path its layer's sources are built with; an include of an allowed layer passes both.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct Plant {
  const char* name;
  const char* file;  // where the include is planted, relative to the source root
  const char* include;
  bool allowed;
};

const Plant kPlants[] = {
    {"foundation reaching core", "foundation/Planted.h", "\"core/MessageQ.h\"", false},
    {"core reaching the console", "core/Planted.h", "<console/Servant.h>", false},
    {"transfers reaching servers", "transfers/partial/Planted.h", "\"servers/ServerUI.h\"", false},
    {"servers reaching transfers", "servers/Planted.h", "\"transfers/TransferUI.h\"", false},
    {"controller reaching the console", "controller/Planted.h", "\"console/CLUI.h\"", false},
    {"out of the folder", "transfers/peers/Planted.h", "\"../../servers/ServerUI.h\"", false},
    {"console using the controller", "console/Planted.h", "\"controller/ControllerOptions.h\"",
     true},
    {"transfers using core", "transfers/partial/Planted.h", "\"core/MessageQ.h\"", true},
    {"console reaching the client's root", "console/Planted.h", "\"app/ClientRoot.h\"", false},
    {"the client's root using the console", "app/Planted.h", "\"console/CLUI.h\"", true},
};

const char* const kLayers[] = {"v4oru",     "foundation", "core",    "servers",
                               "transfers", "controller", "console", "app"};

struct Outcome {
  int status = -1;
  std::string output;
};

// Runs a shell command; its exit status and everything it printed.
Outcome run(const std::string& command) {
  Outcome result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) result.output.append(buffer, n);
  int status = pclose(pipe);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

std::string layerOf(const Plant& plant) {
  std::string file = plant.file;
  return file.substr(0, file.find('/'));
}

void copyLayers(const testsupport::TempDir& copy) {
  for (const char* layer : kLayers)
    fs::copy(fs::path(QUORVEX_SOURCE_DIR) / layer, fs::path(copy.path()) / layer,
             fs::copy_options::recursive);
}

TEST(IncludeRule, CheckFailsOnAClimbingIncludePlantedInACopyOfTheTree) {
  testsupport::TempDir copy;
  copyLayers(copy);
  const std::string check =
      std::string("bash '") + QUORVEX_SOURCE_DIR + "/.ci/check_includes' '" + copy.path() + "'";
  Outcome clean = run(check);
  ASSERT_EQ(clean.status, 0) << clean.output;

  for (const Plant& plant : kPlants) {
    SCOPED_TRACE(plant.name);
    const std::string planted = copy.file(plant.file);
    ASSERT_TRUE(testsupport::writeFile(
        planted, std::string("#pragma once\n#include ") + plant.include + "\n"));
    Outcome r = run(check);
    fs::remove(planted);
    if (plant.allowed) {
      EXPECT_EQ(r.status, 0) << r.output;
    } else {
      EXPECT_EQ(r.status, 1) << r.output;
      EXPECT_NE(r.output.find(std::string(plant.file) + ":2: climbing include"), std::string::npos)
          << r.output;
    }
  }
}

// The process entry starts the top layer, so one inside a layer would call up.
TEST(IncludeRule, CheckFailsOnAProcessEntryInALayer) {
  testsupport::TempDir copy;
  copyLayers(copy);
  ASSERT_TRUE(testsupport::writeFile(copy.file("v4oru/main/planted_main.cpp"),
                                     "void appMain();\nint main(int argc, char** argv) {}\n"));
  Outcome r = run(std::string("bash '") + QUORVEX_SOURCE_DIR + "/.ci/check_includes' '" +
                  copy.path() + "'");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("v4oru/main/planted_main.cpp:2: process entry"), std::string::npos)
      << r.output;
}

TEST(IncludeRule, LayerIncludePathRejectsAClimbingInclude) {
  testsupport::TempDir dir;
  for (const Plant& plant : kPlants) {
    // A path out of the folder is the check's to catch: relative to a real file it may resolve.
    if (std::string(plant.include).find("..") != std::string::npos) continue;
    SCOPED_TRACE(plant.name);
    std::ifstream list(std::string(QUORVEX_LAYERS_DIR) + "/" + layerOf(plant) + ".includes");
    ASSERT_TRUE(list) << "no include path recorded for " << layerOf(plant);
    std::string command = std::string("'") + QUORVEX_CXX + "' -std=c++20 -fsyntax-only";
    for (std::string line; std::getline(list, line);)
      if (!line.empty()) command += " -I'" + line + "'";
    const std::string source = dir.file("planted.cpp");
    ASSERT_TRUE(testsupport::writeFile(source, std::string("#include ") + plant.include + "\n"));
    Outcome r = run(command + " '" + source + "'");
    if (plant.allowed) {
      EXPECT_EQ(r.status, 0) << r.output;
    } else {
      EXPECT_NE(r.status, 0);
      // The compiler names the header it could not find.
      std::string header = std::string(plant.include).substr(1);
      header.pop_back();
      EXPECT_NE(r.output.find(header), std::string::npos) << r.output;
    }
  }
}

}  // namespace
