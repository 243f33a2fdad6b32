#include "console/Servant.h"

#include <cstring>
#include <string>
#include <utility>

#include "core/CommandArgs.h"
#include "foundation/TaskThread.h"
#include "foundation/UIGateway.h"
#include "v4oru/main/main.h"
#include "v4oru/threads/threads.h"

namespace {

// The servant whose remote line runs on this thread, if any.
thread_local const Servant* tRemoteLineOf = nullptr;

}  // namespace

Servant::Servant(MessageQ& queue) : queue_(queue) {}

Servant::~Servant() = default;

void Servant::handleMessage(Message* msg) {
  assertTaskThread();
  if (msg == nullptr || msg->code != MessageCode::RunCommand || msg->data == nullptr) return;
  std::string line = takePayload<MessageCode::RunCommand>(msg);
  // A line nobody at the terminal waits for (a remote controller's) pages into a pager of its
  // own, printed as soon as the line has run: the console's pager may be holding a typed
  // command's lines that the main thread has yet to show.
  struct RemoteLine {
    Servant* servant;
    const Servant* outer = std::exchange(tRemoteLineOf, servant);
    ~RemoteLine() {
      tRemoteLineOf = outer;
      servant->remotePager_.flush();
    }
  } remote{this};
  runCommand(line.c_str());
}

void Servant::unknownCommand(const char* line) {
  (void)line;
  getUIGateway()->message("Unrecognized command. type ? for help\n");
}

void Servant::registerWith() {
  queue_.registerHandler(this, MessageCode::RunCommand);
}

void Servant::addCommand(const char* word, CommandHandler handler) {
  commands_.push_back(
      std::make_unique<CommandEntry>(CommandEntry{i4_string(word), std::move(handler)}));
}

void Servant::addMasterCommand(const char* word, CommandHandler handler) {
  masterCommands_.push_back(
      std::make_unique<CommandEntry>(CommandEntry{i4_string(word), std::move(handler)}));
}

std::vector<const char*> Servant::commandWords() const {
  std::vector<const char*> words;
  for (const auto& entry : commands_) words.push_back(entry->word.c_str());
  return words;
}

const CommandHandler* Servant::find(const std::vector<std::unique_ptr<CommandEntry>>& table,
                                    const char* word) {
  for (const auto& entry : table) {
    if (std::strcmp(entry->word.c_str(), word) == 0) return &entry->handler;
  }
  return nullptr;
}

void Servant::runCommand(const char* line) {
  if (line == nullptr) line = "";
  std::vector<std::string> words = splitCommandLine(line);
  // An empty line (Enter alone) asks for nothing and gets no answer.
  if (words.empty()) return;
  const CommandHandler* handler = nullptr;
  if (masterMode_.load()) handler = find(masterCommands_, words[0].c_str());
  if (handler == nullptr) handler = find(commands_, words[0].c_str());
  if (handler == nullptr) {
    unknownCommand(line);
    return;
  }
  std::vector<char> copy(line, line + std::strlen(line) + 1);
  (*handler)(copy.data());
}

Servant::LineRead Servant::readLine(char* buffer, int size) {
  i4_stdin_clear();
  i4_stdin_getline(buffer, size);
  // A line ended by CR LF (a terminal or file of another system) means the same without the CR.
  size_t length = std::strlen(buffer);
  if (length > 0 && buffer[length - 1] == '\r') buffer[length - 1] = '\0';
  if (!i4_stdin_failed()) return LineRead::kLine;
  if (i4_stdin_eof()) return length > 0 ? LineRead::kLine : LineRead::kEnd;
  // Too long: read the rest of the line and drop it with the part already read.
  do {
    i4_stdin_clear();
    i4_stdin_getline(buffer, size);
  } while (i4_stdin_failed() && !i4_stdin_eof());
  buffer[0] = '\0';
  return LineRead::kTooLong;
}

void Servant::readAndRunCommand() {
  i4_console_write(kPrompt, std::strlen(kPrompt));
  if (afterFirstPrompt_) std::exchange(afterFirstPrompt_, nullptr)();
  char line[kLineSize];
  switch (readLine(line, kLineSize)) {
    case LineRead::kEnd:
      // Nobody can type any more: end as a confirmed quit does.
      i4_console_write("\n", 1);
      stopRunning();
      return;
    case LineRead::kTooLong:
      getUIGateway()->message("%s", kLineTooLong);
      return;
    case LineRead::kLine:
      break;
  }
  // The quit question reads standard input, so a bare "q" runs here rather than on the task
  // thread.
  if (std::strcmp(line, "q") == 0) {
    runCommand(line);
    return;
  }
  runAndShow(line);
}

void Servant::runAndShow(const char* line) {
  // Run on the task thread, as every line is, while this thread waits; what it pages stays in the
  // console's pager until shown here.
  queue_.runAndWait(
      [this, text = std::string(line != nullptr ? line : "")] { runCommand(text.c_str()); });
  // What the command handed on through the queue (a search extended, a server asked) runs before
  // the prompt comes back, so its lines come before the prompt too.
  queue_.runAndWait([] {});
  if (beforeShow_) beforeShow_();
  pager_.show();
}

void Servant::beginPaging() {
  (tRemoteLineOf == this ? remotePager_ : pager_).begin();
}

bool Servant::holdLine(const char* line) {
  // A remote line's messages never join the console's held lines.
  return (tRemoteLineOf == this ? remotePager_ : pager_).offer(line);
}

bool Servant::askYesNo(const char* question) {
  getUIGateway()->message("%s?(y or n): ", question != nullptr ? question : "");
  char answer[kAnswerSize];
  if (readLine(answer, kAnswerSize) != LineRead::kLine) return false;
  return answer[0] == 'y' || answer[0] == 'Y';
}

void cmdMasterMode(Servant& console, char* line) {
  std::vector<std::string> words = splitCommandLine(line);
  if (words.size() >= 2 && words[1][0] == '-') {
    console.setMasterMode(false);
    getUIGateway()->message("Master mode off.");
  } else {
    console.setMasterMode(true);
    getUIGateway()->message("Master mode on.");
  }
}
