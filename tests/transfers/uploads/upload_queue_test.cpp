// The upload queue's service order and ranks: priorities first, files of equal priority in turn,
// users of one file in order, one place per user whatever it asks for.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/UserMeta.h"
#include "transfers/uploads/UploadQueue.h"

namespace {

// File hashes are 16 copies of one byte; users are told apart by their client ID.
std::string fileHash(uint8_t b) {
  return std::string(16, static_cast<char>(b));
}
const uint8_t* bytes(const std::string& h) {
  return reinterpret_cast<const uint8_t*>(h.data());
}

std::unique_ptr<UserMeta> user(uint32_t id) {
  auto u = std::make_unique<UserMeta>();
  u->clientId = 0x01000000 + id;
  u->port = 4662;
  for (uint8_t& b : u->hash) b = static_cast<uint8_t>(id);
  return u;
}

struct Fixture {
  // File byte -> priority; a file absent from the map is not shared.
  std::map<uint8_t, int> priorities;
  UploadQueue queue{[this](const uint8_t* hash, int* priority) {
    auto it = priorities.find(hash[0]);
    if (it == priorities.end()) return false;
    *priority = it->second;
    return true;
  }};
  int ask(uint32_t id, uint8_t file) { return queue.add(*user(id), bytes(fileHash(file))); }
  // "<user>@<file>" of what takeNext gives, or "-" when nothing.
  std::string take(int threshold = UploadQueue::kNoPriority) {
    std::unique_ptr<UserMeta> u = queue.takeNext(threshold);
    if (!u) return "-";
    uint8_t h[16];
    EXPECT_TRUE(entryHashOf(*u, h));
    return std::to_string(u->clientId - 0x01000000) + "@" + std::to_string(h[0]);
  }
};

TEST(UploadQueue, ServesHigherPriorityFirstAndEqualFilesInTurn) {
  struct Case {
    const char* name;
    std::map<uint8_t, int> priorities;
    // (user, file) requests in order.
    std::vector<std::pair<uint32_t, uint8_t>> requests;
    int threshold;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"empty", {}, {}, UploadQueue::kNoPriority, {"-"}},
      {"priority 2 first, then the priority-1 files alternate from the first asked",
       {{1, 1}, {2, 1}, {3, 2}},
       {{1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {6, 3}},
       UploadQueue::kNoPriority,
       {"5@3", "6@3", "1@1", "3@2", "2@1", "4@2", "-"}},
      {"a busy slot at priority 1 takes only a higher file",
       {{1, 1}, {2, 2}},
       {{1, 1}, {2, 2}},
       1,
       {"2@2", "-"}},
      {"a file nobody shares waits under the zero hash at priority 0",
       {{1, -1}},
       {{1, 1}, {2, 9}},
       UploadQueue::kNoPriority,
       {"2@0", "1@1", "-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.priorities = c.priorities;
    for (auto [id, file] : c.requests) f.ask(id, file);
    std::vector<std::string> got;
    for (size_t i = 0; i < c.expected.size(); ++i) got.push_back(f.take(c.threshold));
    EXPECT_EQ(got, c.expected);
    // Every take but the last found a user.
    EXPECT_EQ(f.queue.userCount(),
              static_cast<int>(c.requests.size()) - static_cast<int>(c.expected.size() - 1));
  }
}

TEST(UploadQueue, OneCopyPerUserAndRankIsEntriesTimesPlace) {
  Fixture f;
  f.priorities = {{1, 0}, {2, 0}};
  EXPECT_EQ(f.ask(10, 1), 1);
  EXPECT_EQ(f.ask(11, 2), 2 * 1);
  EXPECT_EQ(f.ask(12, 2), 2 * 2);
  // Asking again, even for another file, keeps the one place it has.
  EXPECT_EQ(f.ask(12, 2), 4);
  EXPECT_EQ(f.ask(12, 1), 4);
  EXPECT_EQ(f.ask(12, 3), 2 * 2);
  EXPECT_EQ(f.queue.userCount(), 3);
  EXPECT_EQ(f.queue.entryCount(), 2);
  EXPECT_EQ(f.queue.findEntry(bytes(fileHash(3))), nullptr);
}

TEST(UploadQueue, PriorityIsFixedWhenTheEntryIsMadeAndRequeueGoesToTheHead) {
  Fixture f;
  f.priorities = {{1, 0}, {2, 1}};
  f.ask(1, 1);
  f.ask(2, 2);
  f.priorities[1] = 5;  // changed after its entry was made
  EXPECT_EQ(f.take(), "2@2");
  f.ask(3, 1);
  f.queue.requeueFront(*user(4), bytes(fileHash(1)));
  f.queue.requeueFront(*user(3), bytes(fileHash(2)));  // waits already: nothing
  EXPECT_EQ(f.take(), "4@1");
  EXPECT_EQ(f.take(), "1@1");
  EXPECT_EQ(f.take(), "3@1");
  EXPECT_EQ(f.take(), "-");
  EXPECT_EQ(f.queue.entryCount(), 0);
  EXPECT_EQ(f.queue.maxPriority(), UploadQueue::kNoPriority);
}

}  // namespace
