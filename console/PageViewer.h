#pragma once
// Paged output: while a console command pages its output, every user message is held here as a
// line, and the command loop shows the held lines a page at a time once the command has run.
// Lines are held from any thread, shown on the main thread; one mutex guards them.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "v4oru/threads/threads.h"

class UIGateway;

class PageViewer {
 public:
  // Held lines beyond this are dropped; the showing then ends with kFullText.
  static constexpr int kMaxLines = 1000;
  static constexpr int kDefaultLines = 24;
  static constexpr const char* kFullText = "PageViewer is full...";
  static constexpr const char* kPrompt = "press space bar for next page, 'q' to quit";

  // Answers one key press, -1 when no key can be read any more.
  using KeySource = std::function<int()>;
  // Answers the lines per page; 0 or less shows everything without stopping.
  using PageLength = std::function<int()>;

  PageViewer();
  ~PageViewer();
  PageViewer(const PageViewer&) = delete;
  PageViewer& operator=(const PageViewer&) = delete;

  // Start holding user messages; lines held before are dropped.
  void begin();
  // Hold a copy of the text (null: nothing).
  void addLine(const char* text);
  // Holds the line and answers true while active; answers false (nothing held) otherwise.
  bool offer(const char* text);
  bool isActive() const;
  // Main thread: prints the held lines page by page, waiting for a blank between pages ('q' or
  // the end of input ends the showing), then drops them. Nothing when not active.
  void show();
  // Any thread: prints the held lines on the console at once, without pages or keys, and stops
  // holding. For commands that nobody at the terminal waits for (a remote controller's).
  void flush();

  // Where show() reads the lines per page, once a showing (kDefaultLines unless replaced).
  void setPageLength(PageLength source);

  // Where show() reads its keys (the console's key without echo unless replaced).
  void setKeySource(KeySource source);
  // Where show() prints (the process-wide output interface unless set). The console sets its own
  // interface: a remote controller's interface, when it is the process-wide one, already sent the
  // lines to the controller as they were held.
  void setOutput(UIGateway* output) { output_.store(output); }

 private:
  // Holds a copy of the text, or notes the overflow once kMaxLines are held; mutex_ is held.
  void holdLocked(const char* text);
  // Ends holding and hands over the held lines and the overflow mark; false when nothing was
  // held. mutex_ is held.
  bool takeHeldLocked(std::vector<std::string>* lines, bool* overflow);

  mutable i4_mutex mutex_;
  std::vector<std::string> lines_;
  bool overflow_ = false;
  bool active_ = false;
  PageLength pageLength_;
  KeySource keys_;
  std::atomic<UIGateway*> output_{nullptr};
};
