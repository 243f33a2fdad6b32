/*
 * Holds user-message lines under one mutex while a command pages, then hands them out either page
 * by page, waiting for keys (show), or all at once straight to the console (flush). begin starts
 * holding; offer holds a line only while holding is on, while addLine holds one whether or not.
 * Both outputs go through takeHeldLocked, which switches holding off and swaps the lines out under
 * the lock. The printing then runs unlocked, and lines printed while showing are not held again.
 */
#include "console/PageViewer.h"

#include <utility>

#include "foundation/UIGateway.h"
#include "v4oru/main/main.h"

PageViewer::PageViewer()
    : pageLength_([] { return kDefaultLines; }), keys_([] { return i4_get_key(); }) {}

PageViewer::~PageViewer() = default;

void PageViewer::begin() {
  ScopedLock hold(&mutex_);
  lines_.clear();
  overflow_ = false;
  active_ = true;
}

void PageViewer::holdLocked(const char* text) {
  // Once kMaxLines lines are held, further lines are dropped and only the overflow mark is set.
  // For example, the 1001st line sets overflow_, and the showing ends with kFullText.
  if (static_cast<int>(lines_.size()) >= kMaxLines) {
    overflow_ = true;
    return;
  }
  lines_.emplace_back(text);
}

void PageViewer::addLine(const char* text) {
  if (text == nullptr) return;
  ScopedLock hold(&mutex_);
  holdLocked(text);
}

bool PageViewer::offer(const char* text) {
  if (text == nullptr) return false;
  ScopedLock hold(&mutex_);
  if (!active_) return false;
  holdLocked(text);
  return true;
}

bool PageViewer::isActive() const {
  ScopedLock hold(&mutex_);
  return active_;
}

bool PageViewer::takeHeldLocked(std::vector<std::string>* lines, bool* overflow) {
  if (!active_) return false;
  // From here on user messages print directly, so showing the held lines is never held itself.
  active_ = false;
  lines->swap(lines_);
  *overflow = overflow_;
  overflow_ = false;
  return true;
}

void PageViewer::show() {
  std::vector<std::string> lines;
  bool overflow;
  PageLength pageLength;
  KeySource keys;
  {
    ScopedLock hold(&mutex_);
    if (!takeHeldLocked(&lines, &overflow)) return;
    // The page-length and key sources are copied under the lock, so a replacement set from another
    // thread cannot change them in the middle of a showing.
    pageLength = pageLength_;
    keys = keys_;
  }
  const int perPage = pageLength();
  UIGateway* ui = output_.load();
  if (ui == nullptr) ui = getUIGateway();
  const size_t count = lines.size();
  size_t next = 0;
  while (true) {
    // The last page prints without a prompt. For example, 30 lines at 24 per page print 24, wait
    // for a key, then print the remaining 6. A length of 0 or less prints everything at once.
    if (perPage <= 0 || count - next <= static_cast<size_t>(perPage)) {
      for (; next < count; ++next) ui->message("%s", lines[next].c_str());
      break;
    }
    for (size_t end = next + static_cast<size_t>(perPage); next < end; ++next) {
      ui->message("%s", lines[next].c_str());
    }
    ui->printFlush("%s", kPrompt);
    i4_stdin_clear();
    int key;
    do {
      key = keys();
    } while (key != ' ' && key != 'q' && key != 'Q' && key != -1);
    ui->printFlush("\n");
    // At the end of input nobody can turn the page: stop as 'q' does.
    if (key != ' ') return;
  }
  if (overflow) ui->message("%s", kFullText);
}

void PageViewer::flush() {
  std::vector<std::string> lines;
  bool overflow;
  {
    ScopedLock hold(&mutex_);
    if (!takeHeldLocked(&lines, &overflow)) return;
  }
  if (overflow) lines.emplace_back(kFullText);
  // Straight to the console: the lines already went wherever else user messages go.
  for (std::string& line : lines) {
    line += '\n';
    i4_console_write(line.data(), line.size());
  }
}

void PageViewer::setPageLength(PageLength source) {
  ScopedLock hold(&mutex_);
  pageLength_ = std::move(source);
}

void PageViewer::setKeySource(KeySource source) {
  ScopedLock hold(&mutex_);
  keys_ = std::move(source);
}
