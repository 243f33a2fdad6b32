/*
 * Exercises the global init passes. Objects derived from i4_init_class register when constructed
 * and unlink when destroyed. i4_init calls init on each object by ascending init_level and then
 * calls thread_init on thread-init objects. i4_uninit runs thread_uninit first and then calls
 * uninit by descending level. Every call is appended to g_calls so the exact order can be
 * compared.
 */
#include "v4oru/init/init.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> g_calls;

class Recorder : public i4_init_class {
 public:
  Recorder(const char* name, int level) : name_(name), level_(level) {}
  int init_level() override { return level_; }
  void init() override { g_calls.push_back(std::string("init ") + name_); }
  void uninit() override { g_calls.push_back(std::string("uninit ") + name_); }

 private:
  const char* name_;
  int level_;
};

class ThreadRecorder : public i4_thread_init_class {
 public:
  explicit ThreadRecorder(const char* name) : name_(name) {}
  void init() override { g_calls.push_back(std::string("init ") + name_); }
  void uninit() override { g_calls.push_back(std::string("uninit ") + name_); }
  // Records i4_is_initialized at this moment, showing the flag is already set when the thread-init
  // pass runs.
  void thread_init() override {
    flag_during_thread_init_ = i4_is_initialized();
    g_calls.push_back(std::string("thread_init ") + name_);
  }
  void thread_uninit() override { g_calls.push_back(std::string("thread_uninit ") + name_); }
  bool flag_during_thread_init_ = false;

 private:
  const char* name_;
};

TEST(InitPasses, RunByLevelThenReverseConstructionOrder) {
  g_calls.clear();
  {
    Recorder five("five", 5);
    Recorder one_a("one_a", 1);
    Recorder one_b("one_b", 1);
    ThreadRecorder thread("thread");  // level 1, constructed last
    Recorder gone("gone", 0);
    { Recorder removed("removed", 3); }  // its destructor takes it out of the list again

    // "removed" was constructed and destroyed above, so it must not appear in any pass.
    EXPECT_FALSE(i4_is_initialized());
    i4_init();
    EXPECT_TRUE(i4_is_initialized());
    EXPECT_TRUE(thread.flag_during_thread_init_);
    i4_uninit();
    EXPECT_FALSE(i4_is_initialized());
  }
  // Both passes use reverse construction order within one level (thread, one_b, one_a). Uninit
  // only reverses the order of the levels, so five comes first and gone comes last.
  const std::vector<std::string> expected = {
      "init gone",     "init thread",        "init one_b",           "init one_a",
      "init five",     "thread_init thread", "thread_uninit thread", "uninit five",
      "uninit thread", "uninit one_b",       "uninit one_a",         "uninit gone",
  };
  EXPECT_EQ(g_calls, expected);

  // Everything unlinked itself: another pass calls nothing of ours.
  g_calls.clear();
  i4_init();
  i4_uninit();
  EXPECT_TRUE(g_calls.empty());
}

}  // namespace
