#pragma once
// The initialisation registry: a static object derived from i4_init_class registers itself when
// it is constructed and takes part in i4_init (levels 0 to 9) and i4_uninit (levels 9 to 0).
// An i4_thread_init_class also takes part in the per-thread passes. Used by the main thread only.

class i4_init_class {
 public:
  i4_init_class();
  virtual ~i4_init_class();
  i4_init_class(const i4_init_class&) = delete;
  i4_init_class& operator=(const i4_init_class&) = delete;

  // 0 to 9; objects of a lower level start first and close last.
  virtual int init_level() { return 9; }
  virtual void init() {}
  virtual void uninit() {}

 private:
  friend void i4_init();
  friend void i4_uninit();
  i4_init_class* next_init_ = nullptr;
};

class i4_thread_init_class : public i4_init_class {
 public:
  i4_thread_init_class();
  ~i4_thread_init_class() override;

  int init_level() override { return 1; }
  virtual void thread_init() {}
  virtual void thread_uninit() {}

 private:
  friend void i4_init();
  friend void i4_uninit();
  i4_thread_init_class* next_thread_init_ = nullptr;
};

void i4_init();
void i4_uninit();
bool i4_is_initialized();
