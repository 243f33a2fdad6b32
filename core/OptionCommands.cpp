/*
 * Console commands that read or change options in the option store. Each asserts it runs on the
 * task thread and splits the line into words, with the command word first. Most commands print the
 * current value when given no argument. Otherwise they parse the argument and pass it to the
 * store, whose setter may still refuse it. A word that fails to parse, or a value the setter
 * refuses, reports "Invalid arguments." and leaves the option as it was.
 */
#include "core/OptionCommands.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/CommandArgs.h"
#include "core/CoreOptions.h"
#include "foundation/TaskThread.h"
#include "foundation/UIGateway.h"

namespace {

// The name command keeps at most this much of the line before the store cuts it further.
constexpr size_t kMaxNameArgument = 128;

}  // namespace

void cmdMcon(CoreOptions& options, char* line) {
  assertTaskThread();
  std::vector<std::string> words = splitCommandLine(line);
  UIGateway* ui = getUIGateway();
  // With only the command word there is no argument, so the current limit is printed instead of
  // changed.
  if (words.size() < 2) {
    ui->message("%d", options.getMaxCon());
    return;
  }
  int n = 0;
  // A word that is not a whole number fails here before the store is touched; a number the store
  // refuses also reports the error and changes nothing.
  if (!wholeInt(words[1], &n) || !options.setMaxCon(n)) {
    ui->message("Invalid arguments.");
    return;
  }
  ui->message("Done.");
}

void cmdName(CoreOptions& options, char* line) {
  assertTaskThread();
  // A null line, or one without a blank, shows the current name. Otherwise the name is everything
  // after the first blank with inner blanks kept, so "name big fish" stores "big fish".
  const char* blank = line ? std::strchr(line, ' ') : nullptr;
  if (!blank) {
    i4_string name = options.getUserName();
    // A name with no text is printed as an empty string rather than passing null to the format.
    getUIGateway()->message("%s", name.c_str() ? name.c_str() : "");
    return;
  }
  std::string text(blank + 1);
  if (text.size() > kMaxNameArgument) text.resize(kMaxNameArgument);
  options.setUserName(text.c_str());
  getUIGateway()->message("ok.");
}

void cmdDumax(CoreOptions& options, char* line) {
  assertTaskThread();
  std::vector<std::string> words = splitCommandLine(line);
  UIGateway* ui = getUIGateway();
  // Both values are needed; "dumax 50" alone prints the current pair rather than setting anything.
  if (words.size() < 3) {
    ui->message("d/u: %0.2f/%0.2f", options.getMaxDownload(), options.getMaxUpload());
    return;
  }
  double down = 0, up = 0;
  // Both numbers are parsed and checked before either limit is set, so one bad value leaves both
  // limits unchanged.
  if (!decimalNumber(words[1], &down) || !decimalNumber(words[2], &up) ||
      !CoreOptions::validRate(static_cast<float>(down)) ||
      !CoreOptions::validRate(static_cast<float>(up))) {
    ui->message("Invalid arguments.");
    return;
  }
  options.setMaxUpload(static_cast<float>(up));
  options.setMaxDownload(static_cast<float>(down));
  ui->message("Done.");
}

void cmdVerbose(char* line) {
  assertTaskThread();
  std::vector<std::string> words = splitCommandLine(line);
  UIGateway* ui = getUIGateway();
  // Only an argument starting with '-' turns verbose mode off; no argument or any other word turns
  // it on.
  if (words.size() >= 2 && words[1][0] == '-') {
    ui->setVerbose(false);
    ui->message("Verbose mode off.");
    return;
  }
  ui->setVerbose(true);
  ui->message("Verbose mode on.");
}

void cmdLine(CoreOptions& options, char* line) {
  assertTaskThread();
  std::vector<std::string> words = splitCommandLine(line);
  UIGateway* ui = getUIGateway();
  if (words.size() < 2) {
    // The stored speed is a float and is shown truncated, so 12.9 prints as 12.
    ui->message("%d", static_cast<int>(options.getLineDown()));
    return;
  }
  int n = 0;
  // Only whole numbers are accepted; the value is converted to float for the store, which may
  // still refuse it.
  if (!wholeInt(words[1], &n) || !options.setLineDown(static_cast<float>(n))) {
    ui->message("Invalid arguments.");
    return;
  }
  ui->message("Done.");
}

void cmdLang(CoreOptions& options, char* line) {
  assertTaskThread();
  std::vector<std::string> words = splitCommandLine(line);
  UIGateway* ui = getUIGateway();
  // The name becomes a file name inside the configuration directory: no directory parts.
  if (words.size() < 2 || words[1].find('/') != std::string::npos) {
    ui->message("Invalid arguments.");
    return;
  }
  options.setLanguage(words[1].c_str());
  ui->message("ok.");
}

void cmdLines(CoreOptions& options, char* line) {
  assertTaskThread();
  std::vector<std::string> words = splitCommandLine(line);
  UIGateway* ui = getUIGateway();
  if (words.size() < 2) {
    ui->message("%d", options.getPageLines());
    return;
  }
  int n = 0;
  // As with the other numeric commands, a non-number or a value the store rejects leaves the page
  // length unchanged.
  if (!wholeInt(words[1], &n) || !options.setPageLines(n)) {
    ui->message("Invalid arguments.");
    return;
  }
  ui->message("set.");
}
