#pragma once
// The console servant: the command table and the command loop. The main thread reads each typed
// line, has the task thread run it and waits for it (the queue's run-and-wait), then shows what
// the command paged; a remote controller's lines come as message 26 and page apart. On the task
// thread the servant splits off the first word and calls the handler registered for it with the
// whole line.
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "console/PageViewer.h"
#include "core/MessageQ.h"
#include "foundation/UserInterfaces.h"
#include "v4oru/string/string.h"

// A command handler receives the whole line (command word included) as a writable text of its own.
// A handler that acts on an object (the console servant's lists) holds a reference to it.
using CommandHandler = std::function<void(char* line)>;

struct CommandEntry {
  i4_string word;
  CommandHandler handler;
};

class Servant : public MessageHandler {
 public:
  // Typed lines hold at most kLineSize - 1 characters; a longer line is discarded whole.
  static constexpr int kLineSize = 255;
  // Answers to a yes/no question hold at most kAnswerSize - 1 characters.
  static constexpr int kAnswerSize = 82;
  static constexpr const char* kPrompt = "> ";
  static constexpr const char* kLineTooLong = "Line too long (at most 254 characters), ignored.";

  // The queue the task thread serves: typed lines are posted to it, and registerWith registers
  // the servant there.
  explicit Servant(MessageQ& queue);
  ~Servant() override;
  Servant(const Servant&) = delete;
  Servant& operator=(const Servant&) = delete;

  // Code 26: runs the carried line; other codes are ignored.
  void handleMessage(Message* msg) override;
  virtual void unknownCommand(const char* line);
  void registerWith();
  MessageQ& queue() { return queue_; }

  // Appends to the command table (or to the master-mode table, searched first in master mode).
  void addCommand(const char* word, CommandHandler handler);
  void addMasterCommand(const char* word, CommandHandler handler);
  // The words of the command table in registration order.
  std::vector<const char*> commandWords() const;

  // Runs one line on the calling thread.
  void runCommand(const char* line);

  // Main thread: one turn of the command loop (prompt, read, run, page).
  void readAndRunCommand();
  // Main thread: what runs once, right after the command loop's first prompt is out.
  void setAfterFirstPrompt(std::function<void()> then) { afterFirstPrompt_ = std::move(then); }
  // Main thread: has the task thread run the line and waits for it (the queue's run-and-wait),
  // then shows what it paged.
  void runAndShow(const char* line);

  // Prints the question and reads an answer from standard input; true for an answer beginning with
  // 'y' or 'Y'. The end of input answers no.
  bool askYesNo(const char* question);

  bool isRunning() const { return running_.load(); }
  void stopRunning() { running_.store(false); }
  bool isMasterMode() const { return masterMode_.load(); }
  void setMasterMode(bool on) { masterMode_.store(on); }

  // Task thread, from a command: hold the user messages from here on, to be shown page by page
  // when the command has run.
  void beginPaging();
  // Any thread, for a formatted user message: true when a pager is holding lines and took it.
  bool holdLine(const char* line);

  // The console's pager: what typed commands and program arguments page.
  PageViewer& pager() { return pager_; }
  // Main thread, for tests: runs once the awaited line has run, before its lines are shown.
  void setBeforeShow(std::function<void()> hook) { beforeShow_ = std::move(hook); }

 private:
  enum class LineRead { kLine, kTooLong, kEnd };
  // Reads one line of at most size - 1 characters. The rest of a longer line is read and dropped.
  static LineRead readLine(char* buffer, int size);
  static const CommandHandler* find(const std::vector<std::unique_ptr<CommandEntry>>& table,
                                    const char* word);

  MessageQ& queue_;
  std::vector<std::unique_ptr<CommandEntry>> commands_;
  std::vector<std::unique_ptr<CommandEntry>> masterCommands_;
  std::atomic<bool> masterMode_{false};
  std::atomic<bool> running_{true};
  // Main thread only.
  std::function<void()> afterFirstPrompt_;
  std::function<void()> beforeShow_;
  PageViewer pager_;
  // What a line from elsewhere (a remote controller's) pages; printed when that line has run.
  PageViewer remotePager_;
};

// master mode: "-" as the first argument turns it off, anything else on.
void cmdMasterMode(Servant& console, char* line);
