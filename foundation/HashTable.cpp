#include "foundation/HashTable.h"

#include "foundation/Hash.h"

// ---- HT32 ----

HT32::HT32(HT32_InnerList* factory)
    : factory_(factory != nullptr ? factory : new HT32_InnerList()) {}

HT32::~HT32() {
  delete factory_;
  deleteBuckets();
}

void HT32::deleteBuckets() {
  for (int b = 0; b < bucketCount_; ++b) {
    LLNode* cursor = nullptr;
    while (void* entry = LL::next(&buckets_[b], cursor)) delete static_cast<HT32_InnerList*>(entry);
    buckets_[b].clear();
  }
  buckets_.reset();
  bucketCount_ = 0;
}

void HT32::setBucketCount(int n) {
  deleteBuckets();
  if (n < 1) return;
  buckets_ = std::make_unique<LL[]>(static_cast<size_t>(n));
  bucketCount_ = n;
}

LL* HT32::bucketOf(uint32_t key) const {
  if (bucketCount_ < 1) return nullptr;
  return &buckets_[key % static_cast<uint32_t>(bucketCount_)];
}

HT32_InnerList* HT32::find(uint32_t key) const {
  LL* bucket = bucketOf(key);
  if (bucket == nullptr) return nullptr;
  LLNode* cursor = nullptr;
  while (void* item = LL::next(bucket, cursor)) {
    auto* entry = static_cast<HT32_InnerList*>(item);
    if (entry->key == key) return entry;
  }
  return nullptr;
}

HT32_InnerList* HT32::add(uint32_t key, void* value) {
  LL* bucket = bucketOf(key);
  if (bucket == nullptr) return nullptr;
  // A null value adds nothing, and makes no entry either.
  if (value == nullptr) return find(key);
  HT32_InnerList* entry = find(key);
  if (entry == nullptr) {
    entry = factory_->create();
    entry->key = key;
    bucket->append(entry);
  }
  entry->append(value);
  return entry;
}

bool HT32::removeValue(uint32_t key, void* value) {
  HT32_InnerList* entry = find(key);
  if (entry == nullptr) return false;
  entry->remove(value);
  if (entry->size() == 0) {
    bucketOf(key)->remove(entry);
    delete entry;
  }
  return true;
}

bool HT32::removeKey(uint32_t key) {
  HT32_InnerList* entry = find(key);
  if (entry == nullptr) return false;
  bucketOf(key)->remove(entry);
  delete entry;
  return true;
}

// ---- HT128 ----

HT128::HT128(HT128_InnerList* factory)
    : factory_(factory != nullptr ? factory : new HT128_InnerList()) {}

HT128::~HT128() {
  delete factory_;
  deleteBuckets();
}

void HT128::deleteBuckets() {
  for (int b = 0; b < bucketCount_; ++b) {
    LLNode* cursor = nullptr;
    while (void* entry = LL::next(&buckets_[b], cursor))
      delete static_cast<HT128_InnerList*>(entry);
    buckets_[b].clear();
  }
  buckets_.reset();
  bucketCount_ = 0;
}

void HT128::setBucketCount(int n) {
  deleteBuckets();
  if (n < 1) return;
  buckets_ = std::make_unique<LL[]>(static_cast<size_t>(n));
  bucketCount_ = n;
}

LL* HT128::bucketOf(const uint8_t* key) const {
  if (bucketCount_ < 1 || key == nullptr) return nullptr;
  uint32_t head = static_cast<uint32_t>(key[0]) | static_cast<uint32_t>(key[1]) << 8 |
                  static_cast<uint32_t>(key[2]) << 16 | static_cast<uint32_t>(key[3]) << 24;
  return &buckets_[head % static_cast<uint32_t>(bucketCount_)];
}

HT128_InnerList* HT128::find(const uint8_t* key) const {
  LL* bucket = bucketOf(key);
  if (bucket == nullptr) return nullptr;
  LLNode* cursor = nullptr;
  while (void* item = LL::next(bucket, cursor)) {
    auto* entry = static_cast<HT128_InnerList*>(item);
    if (hashEqual(entry->key, key)) return entry;
  }
  return nullptr;
}

HT128_InnerList* HT128::add(const uint8_t* key, void* value) {
  LL* bucket = bucketOf(key);
  if (bucket == nullptr) return nullptr;
  if (value == nullptr) return find(key);
  HT128_InnerList* entry = find(key);
  if (entry == nullptr) {
    entry = factory_->create();
    hashCopy(entry->key, key);
    bucket->append(entry);
  }
  entry->append(value);
  return entry;
}

bool HT128::removeValue(const uint8_t* key, void* value) {
  HT128_InnerList* entry = find(key);
  if (entry == nullptr) return false;
  entry->remove(value);
  if (entry->size() == 0) {
    bucketOf(key)->remove(entry);
    delete entry;
  }
  return true;
}

bool HT128::removeKey(const uint8_t* key) {
  HT128_InnerList* entry = find(key);
  if (entry == nullptr) return false;
  bucketOf(key)->remove(entry);
  delete entry;
  return true;
}

int HT128::countAll() const {
  int total = 0;
  for (int b = 0; b < bucketCount_; ++b) {
    LLNode* cursor = nullptr;
    while (void* entry = LL::next(&buckets_[b], cursor))
      total += static_cast<HT128_InnerList*>(entry)->size();
  }
  return total;
}

void HT128::removeIf(HT128Filter& filter, int argument) {
  for (int b = 0; b < bucketCount_; ++b) {
    LLNode* cursor = nullptr;
    while (void* item = LL::next(&buckets_[b], cursor)) {
      auto* entry = static_cast<HT128_InnerList*>(item);
      LLIterator it(entry);
      while (it.hasMore()) {
        void* value = it.next();
        if (!filter.keep(value, argument)) it.removeLast();
      }
    }
  }
}
