// The upload queue's service order and ranks: priorities first, files of equal priority in turn,
// users of one file in order, one place per user whatever it asks for.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/UserMeta.h"
#include "foundation/LL.h"
#include "foundation/MetaTag.h"
#include "transfers/uploads/UploadQueue.h"

namespace {

// File hashes differ only in their last byte, user hashes only in their last bytes (big-endian
// client ID), so a lookup that compares less than the whole hash mixes them up.
std::string fileHash(uint8_t b) {
  return std::string(15, '\xF0') + static_cast<char>(b);
}
const uint8_t* bytes(const std::string& h) {
  return reinterpret_cast<const uint8_t*>(h.data());
}

std::unique_ptr<UserMeta> user(uint32_t id) {
  auto u = std::make_unique<UserMeta>();
  u->clientId = 0x01000000 + id;
  u->port = 4662;
  for (int i = 0; i < 16; ++i)
    u->hash[i] = static_cast<uint8_t>(i < 12 ? 0xEE : id >> (8 * (15 - i)));
  return u;
}

struct Fixture {
  // File byte -> priority; a file absent from the map is not shared.
  std::map<uint8_t, int> priorities;
  UploadQueue queue{[this](const uint8_t* hash, int* priority) {
    auto it = priorities.find(hash[15]);
    if (it == priorities.end()) return false;
    *priority = it->second;
    return true;
  }};
  // Each user asks from its own address (its client ID), of a network of its own.
  int ask(uint32_t id, uint8_t file) {
    return queue.add(*user(id), bytes(fileHash(file)), user(id)->clientId);
  }
  // "<user>@<file>" of what takeNext gives, or "-" when nothing.
  std::string take(int threshold = UploadQueue::kNoPriority) {
    std::unique_ptr<UserMeta> u = queue.takeNext(threshold);
    if (!u) return "-";
    uint8_t h[16];
    EXPECT_TRUE(entryHashOf(*u, h));
    return std::to_string(u->clientId - 0x01000000) + "@" + std::to_string(h[15]);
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
  f.queue.requeueFront(*user(4), bytes(fileHash(1)), user(4)->clientId);
  f.queue.requeueFront(*user(3), bytes(fileHash(2)), user(3)->clientId);  // waits already
  EXPECT_EQ(f.take(), "4@1");
  EXPECT_EQ(f.take(), "1@1");
  EXPECT_EQ(f.take(), "3@1");
  EXPECT_EQ(f.take(), "-");
  EXPECT_EQ(f.queue.entryCount(), 0);
  EXPECT_EQ(f.queue.maxPriority(), UploadQueue::kNoPriority);
}

// A queued user is what reaches and ranks it (user hash, client ID, port, server, a short name),
// whatever its hello carried; the queue holds at most kMaxUsers of them, and one that waits already
// keeps asking for its rank when the queue is full.
TEST(UploadQueue, KeepsOnlyTheIdentityOfAUserAndAtMostItsCap) {
  Fixture f;
  f.priorities = {{1, 0}};
  std::unique_ptr<UserMeta> big = user(1);
  big->serverIp = 0x0100A8C0;
  big->serverPort = 4661;
  big->setName(std::string(300, 'n').c_str());
  for (int i = 0; i < 1000; ++i) {
    const int one = 1;
    big->setTag(("t" + std::to_string(i)).c_str(), &one, MetaTagType::Int);
  }
  f.queue.add(*big, bytes(fileHash(1)), big->clientId);
  const UserMeta* kept = f.queue.findUser(big.get(), nullptr);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->getTagList()->size(), 1);
  ASSERT_NE(kept->getName(), nullptr);
  EXPECT_EQ(std::string(kept->getName()), std::string(UserMeta::kMaxIdentityNameLength, 'n'));
  EXPECT_EQ(kept->clientId, big->clientId);
  EXPECT_EQ(kept->port, big->port);
  EXPECT_EQ(kept->serverIp, big->serverIp);
  EXPECT_EQ(kept->serverPort, big->serverPort);
  EXPECT_EQ(std::string(kept->hash, kept->hash + 16), std::string(big->hash, big->hash + 16));

  for (uint32_t id = 2; id <= UploadQueue::kMaxUsers; ++id) f.ask(id, 1);
  EXPECT_EQ(f.queue.userCount(), UploadQueue::kMaxUsers);
  // Full: a newcomer is not queued (and gets no rank); a waiting user still gets its own.
  EXPECT_EQ(f.ask(UploadQueue::kMaxUsers + 1, 1), 0);
  EXPECT_EQ(f.queue.userCount(), UploadQueue::kMaxUsers);
  EXPECT_EQ(f.ask(7, 1), 7);
  // A place taken frees room for one.
  EXPECT_EQ(f.take(), "1@1");
  EXPECT_EQ(f.ask(UploadQueue::kMaxUsers + 1, 1), UploadQueue::kMaxUsers);
}

uint32_t address(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t octets[4] = {a, b, c, d};
  uint32_t ip;
  std::memcpy(&ip, octets, sizeof ip);
  return ip;
}

// One address holds three places and one /24 network 32, counted as users come and go by every
// path (taken, given back, forgotten); a user that waits keeps its place when it asks again, and
// users with low IDs given by one index server count at the addresses they asked from.
TEST(UploadQueue, OneAddressAndOneNetworkHoldABoundedShareOfPlaces) {
  Fixture f;
  f.priorities = {{1, 0}};
  uint32_t next = 0;
  std::map<uint32_t, std::unique_ptr<UserMeta>> asked;
  // A new user asks from that address; a high ID is the address itself.
  auto askAs = [&](uint32_t from, uint32_t lowId = 0) {
    auto u = std::make_unique<UserMeta>();
    u->clientId = lowId ? lowId : from;
    u->serverIp = lowId ? address(192, 168, 0, 1) : 0;
    // Users behind one address listen on ports of their own.
    ++next;
    u->port = static_cast<uint16_t>(4662 + next);
    for (int i = 0; i < 16; ++i) u->hash[i] = static_cast<uint8_t>(i < 12 ? 0xDD : next >> (i % 4));
    const int rank = f.queue.add(*u, bytes(fileHash(1)), from);
    asked[next] = std::move(u);
    return rank;
  };
  const uint32_t home = address(10, 1, 1, 1);
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) got.push_back(askAs(home));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 0}));
  // The first asks again: its place, though the address is full.
  EXPECT_EQ(f.queue.add(*asked[1], bytes(fileHash(1)), home), 1);
  got.clear();
  for (uint8_t d = 2; d <= 31; ++d) got.push_back(askAs(address(10, 1, 1, d)));
  std::vector<int> expected;
  for (int r = 4; r <= 32; ++r) expected.push_back(r);
  expected.push_back(0);
  EXPECT_EQ(got, expected);
  // The next network, and three low-ID users of one server at three addresses.
  EXPECT_EQ(askAs(address(10, 1, 2, 1)), 33);
  got.clear();
  for (uint8_t d = 1; d <= 3; ++d) got.push_back(askAs(address(10, 2, 0, d), 5000 + d));
  EXPECT_EQ(got, (std::vector<int>{34, 35, 36}));
  EXPECT_EQ(f.queue.placesAt(home), 3);
  EXPECT_EQ(f.queue.placesInNetworkOf(home), 32);
  EXPECT_EQ(f.queue.placesAt(address(192, 168, 0, 1)), 0);

  // Taken: the three users of home (first in line) free its places and the network's.
  uint32_t from = 0;
  std::vector<std::unique_ptr<UserMeta>> taken;
  for (int i = 0; i < 3; ++i) {
    taken.push_back(f.queue.takeNext(UploadQueue::kNoPriority, &from));
    EXPECT_EQ(from, home);
  }
  EXPECT_EQ(f.queue.placesAt(home), 0);
  EXPECT_EQ(f.queue.placesInNetworkOf(home), 29);
  EXPECT_EQ(askAs(address(10, 1, 1, 31)), 34);
  // Given back: counted again, even over the bound.
  for (int i = 0; i < 3; ++i) f.queue.requeueFront(*taken[i], bytes(fileHash(1)), home);
  EXPECT_EQ(askAs(home), 0);
  EXPECT_EQ(f.queue.placesAt(home), 3);
  EXPECT_EQ(f.queue.placesInNetworkOf(home), 33);
  // Forgotten: everyone leaves and stays away past the limit; nothing stays counted.
  for (auto& [n, u] : asked) f.queue.userLeft(*u);
  f.queue.age(UploadQueue::kAbsentLimitMs + 1);
  EXPECT_EQ(f.queue.userCount(), 0);
  for (uint32_t a : {home, address(10, 1, 2, 1), address(10, 2, 0, 1)}) {
    EXPECT_EQ(f.queue.placesAt(a), 0);
    EXPECT_EQ(f.queue.placesInNetworkOf(a), 0);
  }
  EXPECT_EQ(askAs(home), 1);
}

// A user whose connection went away keeps its place for kAbsentLimitMs, counted in the elapsed
// time the pool passes; one that comes back (connects or asks again) before that keeps it for
// good, the others are forgotten, and an entry left without users goes with them.
TEST(UploadQueue, AUserThatLeftIsForgottenAfterTheAbsenceLimitUnlessItCameBack) {
  Fixture f;
  f.priorities = {{1, 0}, {2, 0}};
  for (uint32_t id : {1, 2, 3, 4}) f.ask(id, 1);
  f.ask(5, 2);
  for (uint32_t id : {1, 2, 3, 5}) f.queue.userLeft(*user(id));
  f.queue.age(UploadQueue::kAbsentLimitMs / 2);
  // 2 asks again, 3 connects again: both are back.
  EXPECT_EQ(f.ask(2, 1), 2 * 2);
  f.queue.userBack(*user(3));
  f.queue.age(UploadQueue::kAbsentLimitMs / 2);
  EXPECT_EQ(f.queue.userCount(), 5);
  f.queue.age(1);
  EXPECT_EQ(f.queue.userCount(), 3);
  EXPECT_EQ(f.queue.entryCount(), 1);
  EXPECT_EQ(f.queue.findEntry(bytes(fileHash(2))), nullptr);
  // Those back are not aged by their earlier absence.
  f.queue.age(UploadQueue::kAbsentLimitMs * 2);
  EXPECT_EQ(f.take(), "2@1");
  EXPECT_EQ(f.take(), "3@1");
  EXPECT_EQ(f.take(), "4@1");
  EXPECT_EQ(f.take(), "-");
}

}  // namespace
