// The console's rule for outside text: control bytes never reach the terminal.
#include <gtest/gtest.h>

#include <string>

#include "console/CLUI.h"
#include "console/ConClientApp.h"
#include "controller/ControllerOptions.h"
#include "core/Core.h"
#include "core/CoreOptions.h"
#include "core/FileList.h"
#include "core/FileMeta.h"
#include "foundation/MetaTag.h"
#include "foundation/SafeText.h"
#include "servers/ServerGateway.h"
#include "support/capture_ui.h"
#include "transfers/TransferGateway.h"

namespace {

// Each case pairs hostile input with its expected output. Every control byte becomes '?', and the
// string keeps its length in bytes.
TEST(SafeText, ReplacesEveryControlByteAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // A lone byte from 0x80 to 0x9f counts as a C1 control. Other high bytes that do not form valid
  // UTF-8 pass through as Latin-1 letters. So in the overlong and cut cases the lead byte stays
  // and the continuation bytes become '?'.
  const Case cases[] = {
      {"plain", "fat day.mp3", "fat day.mp3"},
      {"escape sequence", "a\x1b[2Jb", "a?[2Jb"},
      {"tab, newline, CR, bell", "a\tb\nc\rd\x07", "a?b?c?d?"},
      {"DEL", "a\x7f", "a?"},
      {"embedded zero", std::string("a\0b", 3), "a?b"},
      {"UTF-8 kept", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xb5",
       "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xb5"},
      {"UTF-8 C1 control (CSI)",
       "a\xc2\x9b"
       "2Jb",
       "a?2Jb"},
      {"lone C1 byte",
       "a\x9b"
       "2J",
       "a?2J"},
      {"overlong ESC", "a\xe0\x80\x9b", "a\xe0??"},
      {"Latin-1 letters kept", "caf\xe9 na\xefve", "caf\xe9 na\xefve"},
      {"cut multi-byte character", "a\xe2\x80", "a\xe2?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safeText(c.in), c.out);
  }
  // A null pointer gives an empty string.
  EXPECT_EQ(safeText(static_cast<const char*>(nullptr)), "");
}

// Names from results, servers and pref.met reach the terminal only through the rule.
TEST(SafeText, ConsoleViewsPrintOutsideTextThroughIt) {
  // Called before any tag is set on the record below.
  initTagNames();
  testsupport::CaptureUI capture;
  Core core;
  ServerGateway server(core);
  TransferGateway transfers(core, server);
  ControllerOptions controllerOptions{core.options};
  MessageQ queue;
  ConClientApp app(queue, server, transfers, controllerOptions);
  CLUI ui(app);
  auto* list = new FileList();
  auto* record = new FileMeta();
  // The name carries an OSC title sequence ended by BEL.
  record->setFileName("evil\x1b]0;owned\x07.mp3");
  int size = 5;
  record->setTagById(TagId::Size, &size);
  // The tag name holds an ESC, and the value a lone C1 CSI byte.
  record->setTag("Art\x1bist",
                 "x\x9b"
                 "1m",
                 MetaTagType::String);
  list->add(record);
  // The list goes to the UI as search results, and "vr" prints it.
  ui.searchResults(list, false);
  app.runCommand("vr");
  // The user name is saved here and restored at the end, because core.options is changed for the
  // "name" and "vo" commands.
  std::string saved = core.options.getUserName().c_str() ? core.options.getUserName().c_str() : "";
  core.options.setUserName("me\x1b[8m");
  app.runCommand("name");
  app.runCommand("vo");
  core.options.setUserName(saved.c_str());

  // No raw ESC, CSI or BEL may reach the output. Each hostile string must still appear, with '?'
  // in place of each control byte.
  EXPECT_EQ(capture.out.find('\x1b'), std::string::npos) << capture.out;
  EXPECT_EQ(capture.out.find('\x9b'), std::string::npos);
  EXPECT_EQ(capture.out.find('\x07'), std::string::npos);
  EXPECT_NE(capture.out.find("Art?ist\t"), std::string::npos);
  EXPECT_NE(capture.out.find("(1) evil?]0;owned?.mp3\t5\tx?1m\t"), std::string::npos);
  EXPECT_NE(capture.out.find("\nme?[8m\n"), std::string::npos);
  EXPECT_NE(capture.out.find("Name:\t\t\tme?[8m\n"), std::string::npos);
}

}  // namespace
