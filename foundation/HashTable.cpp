/*
 * Implements the two multimaps over arrays of untyped lists. A key picks a bucket by a remainder,
 * the bucket holds entries made by the factory, and each entry lists the key's values. Without
 * setBucketCount there are no buckets, so find gives null, add makes nothing and the removals
 * answer false. Entries belong to the table and are deleted with their bucket; the values are
 * never deleted.
 */
#include "foundation/HashTable.h"

#include "foundation/Hash.h"
#include "foundation/TypedList.h"

// The two tables differ only in their keys; the bucket and entry handling is shared here.
namespace {

// Deletes every entry of every bucket (not the values), then the buckets.
template <class Entry>
void deleteBuckets(std::unique_ptr<LL[]>& buckets, int& count) {
  for (int b = 0; b < count; ++b) {
    LLNode* cursor = nullptr;
    while (void* entry = LL::next(&buckets[b], cursor)) delete static_cast<Entry*>(entry);
    // Deleting the entries does not touch the bucket's own cells, which clear then frees.
    buckets[b].clear();
  }
  buckets.reset();
  count = 0;
}

template <class Entry>
void replaceBuckets(std::unique_ptr<LL[]>& buckets, int& count, int n) {
  deleteBuckets<Entry>(buckets, count);
  // A count below 1 leaves the table with no buckets at all.
  if (n < 1) return;
  buckets = std::make_unique<LL[]>(static_cast<size_t>(n));
  count = n;
}

// The bucket's entry for which sameKey answers true; null when there is none (or no bucket).
template <class Entry, class SameKey>
Entry* findEntry(LL* bucket, SameKey sameKey) {
  if (bucket == nullptr) return nullptr;
  for (Entry* entry : ListView<Entry>(bucket)) {
    if (sameKey(entry)) return entry;
  }
  return nullptr;
}

// Appends the value to the entry, which the factory makes (and setKey keys) when it is missing.
// A null value adds nothing and makes no entry either.
template <class Entry, class SetKey>
Entry* addValue(LL* bucket, Entry* entry, Entry* factory, void* value, SetKey setKey) {
  // Without a bucket or a value, the found entry (possibly null) is returned unchanged.
  if (bucket == nullptr || value == nullptr) return entry;
  // add passes the result of find, so a key gets at most one entry in its bucket.
  if (entry == nullptr) {
    entry = factory->create();
    setKey(entry);
    bucket->append(entry);
  }
  entry->append(value);
  return entry;
}

// An entry left empty leaves its bucket and is deleted.
template <class Entry>
bool removeValueFrom(LL* bucket, Entry* entry, void* value) {
  // True whenever the key has an entry, even when the value was not in it.
  if (entry == nullptr) return false;
  entry->remove(value);
  if (entry->size() == 0) {
    bucket->remove(entry);
    delete entry;
  }
  return true;
}

template <class Entry>
bool removeEntry(LL* bucket, Entry* entry) {
  if (entry == nullptr) return false;
  bucket->remove(entry);
  delete entry;
  return true;
}

}  // namespace

// ---- HT32 ----

HT32::HT32(HT32_InnerList* factory)
    : factory_(factory != nullptr ? factory : new HT32_InnerList()) {}

HT32::~HT32() {
  delete factory_;
  deleteBuckets();
}

void HT32::deleteBuckets() {
  ::deleteBuckets<HT32_InnerList>(buckets_, bucketCount_);
}

void HT32::setBucketCount(int n) {
  replaceBuckets<HT32_InnerList>(buckets_, bucketCount_, n);
}

LL* HT32::bucketOf(uint32_t key) const {
  if (bucketCount_ < 1) return nullptr;
  // The key's remainder picks the bucket: key 10 with 4 buckets lands in bucket 2.
  return &buckets_[key % static_cast<uint32_t>(bucketCount_)];
}

HT32_InnerList* HT32::find(uint32_t key) const {
  return findEntry<HT32_InnerList>(bucketOf(key),
                                   [key](HT32_InnerList* entry) { return entry->key == key; });
}

HT32_InnerList* HT32::add(uint32_t key, void* value) {
  return addValue(bucketOf(key), find(key), factory_, value,
                  [key](HT32_InnerList* entry) { entry->key = key; });
}

bool HT32::removeValue(uint32_t key, void* value) {
  return removeValueFrom(bucketOf(key), find(key), value);
}

bool HT32::removeKey(uint32_t key) {
  return removeEntry(bucketOf(key), find(key));
}

// ---- HT128 ----

HT128::HT128(HT128_InnerList* factory)
    : factory_(factory != nullptr ? factory : new HT128_InnerList()) {}

HT128::~HT128() {
  delete factory_;
  deleteBuckets();
}

void HT128::deleteBuckets() {
  ::deleteBuckets<HT128_InnerList>(buckets_, bucketCount_);
}

void HT128::setBucketCount(int n) {
  replaceBuckets<HT128_InnerList>(buckets_, bucketCount_, n);
}

LL* HT128::bucketOf(const uint8_t* key) const {
  if (bucketCount_ < 1 || key == nullptr) return nullptr;
  // The first four key bytes, read least-significant first, form the number whose remainder picks
  // the bucket. A key starting 07 00 00 00 with 4 buckets lands in bucket 3.
  uint32_t head = static_cast<uint32_t>(key[0]) | static_cast<uint32_t>(key[1]) << 8 |
                  static_cast<uint32_t>(key[2]) << 16 | static_cast<uint32_t>(key[3]) << 24;
  return &buckets_[head % static_cast<uint32_t>(bucketCount_)];
}

HT128_InnerList* HT128::find(const uint8_t* key) const {
  return findEntry<HT128_InnerList>(
      bucketOf(key), [key](HT128_InnerList* entry) { return hashEqual(entry->key, key); });
}

HT128_InnerList* HT128::add(const uint8_t* key, void* value) {
  // The new entry's 16 key bytes are copied, so the caller's key need not outlive the call.
  return addValue(bucketOf(key), find(key), factory_, value,
                  [key](HT128_InnerList* entry) { hashCopy(entry->key, key); });
}

bool HT128::removeValue(const uint8_t* key, void* value) {
  return removeValueFrom(bucketOf(key), find(key), value);
}

bool HT128::removeKey(const uint8_t* key) {
  return removeEntry(bucketOf(key), find(key));
}

int HT128::countAll() const {
  int total = 0;
  for (int b = 0; b < bucketCount_; ++b) {
    LLNode* cursor = nullptr;
    // Each bucket is walked until LL::next returns the null item of its end.
    while (void* entry = LL::next(&buckets_[b], cursor))
      total += static_cast<HT128_InnerList*>(entry)->size();
  }
  return total;
}

void HT128::removeIf(HT128Filter& filter, int argument) {
  for (int b = 0; b < bucketCount_; ++b) {
    for (HT128_InnerList* entry : ListView<HT128_InnerList>(&buckets_[b])) {
      // Removing through the iterator keeps the walk on the entry's remaining values; an entry
      // left empty is not taken out of its bucket.
      LLIterator it(entry);
      while (it.hasMore()) {
        void* value = it.next();
        if (!filter.keep(value, argument)) it.removeLast();
      }
    }
  }
}
