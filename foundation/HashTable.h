#pragma once
// Hash multimaps over the untyped lists: a key maps to an entry, itself a list of the key's values
// (not owned), in the order they were added. Entries are made by a factory entry so that users
// can have entries of a subclass of their own.
// A foundation service; the client's own look-ups are few and short enough for its plain lists,
// so nothing in it uses the tables yet.
#include <cstdint>
#include <memory>

#include "foundation/LL.h"

class HT32_InnerList : public LL {
 public:
  // A new empty entry of the same class.
  virtual HT32_InnerList* create() { return new HT32_InnerList(); }
  uint32_t key = 0;
};

class HT128_InnerList : public LL {
 public:
  virtual HT128_InnerList* create() { return new HT128_InnerList(); }
  uint8_t key[16] = {};
};

class HT128Filter {
 public:
  virtual ~HT128Filter() = default;
  // False removes the value from its entry.
  virtual bool keep(void* value, int argument) = 0;
};

class HT32 {
 public:
  // Takes ownership of the factory; null uses a plain HT32_InnerList.
  explicit HT32(HT32_InnerList* factory = nullptr);
  ~HT32();
  HT32(const HT32&) = delete;
  HT32& operator=(const HT32&) = delete;

  // Replaces the buckets by n empty ones (n >= 1), deleting the entries held before.
  void setBucketCount(int n);
  int getBucketCount() const { return bucketCount_; }
  // Appends the value to the key's entry, making the entry when needed. Null adds nothing.
  HT32_InnerList* add(uint32_t key, void* value);
  bool removeValue(uint32_t key, void* value);
  bool removeKey(uint32_t key);
  HT32_InnerList* find(uint32_t key) const;

 private:
  LL* bucketOf(uint32_t key) const;
  void deleteBuckets();

  int bucketCount_ = 0;
  std::unique_ptr<LL[]> buckets_;
  HT32_InnerList* factory_;
};

class HT128 {
 public:
  explicit HT128(HT128_InnerList* factory = nullptr);
  ~HT128();
  HT128(const HT128&) = delete;
  HT128& operator=(const HT128&) = delete;

  void setBucketCount(int n);
  int getBucketCount() const { return bucketCount_; }
  HT128_InnerList* add(const uint8_t* key, void* value);
  bool removeValue(const uint8_t* key, void* value);
  bool removeKey(const uint8_t* key);
  HT128_InnerList* find(const uint8_t* key) const;
  // The number of values in all entries together.
  int countAll() const;
  // Removes every value for which the filter answers false; emptied entries stay.
  void removeIf(HT128Filter& filter, int argument);

 private:
  LL* bucketOf(const uint8_t* key) const;
  void deleteBuckets();

  HT128_InnerList* factory_;
  int bucketCount_ = 0;
  std::unique_ptr<LL[]> buckets_;
};
