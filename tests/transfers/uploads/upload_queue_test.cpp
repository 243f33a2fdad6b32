// The upload queue's service order and ranks: priorities first, files of equal priority in turn,
// users of one file in order, one place per user whatever it asks for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/UserMeta.h"
#include "foundation/LL.h"
#include "foundation/MetaTag.h"
#include "support/heap_usage.h"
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

// A full queue: a newcomer whose /24 network would still hold fewer places than the network that
// holds the most takes the place of that network's newest user (of the newest among several that
// hold the most); otherwise it is not queued. Everyone else keeps place and order, and the counts
// follow what was dropped.
TEST(UploadQueue, AFullQueueGivesANewcomerThePlaceOfTheLargestNetworksNewestUser) {
  struct Case {
    const char* name;
    // Places per network, in the order the networks fill them (each network's users in turn).
    std::vector<int> layout;
    // The newcomer's network: an index into layout, or -1 for a network that holds none.
    int newcomerFrom;
    int rank;
    // The user dropped for it: network index and its place among that network's users.
    int victimNetwork, victimUser;
  };
  std::vector<int> flood(62, 32);
  flood.push_back(16);
  std::vector<int> pairs(1000, 2);
  std::vector<int> pairsAndTwoOnes(999, 2);
  pairsAndTwoOnes.insert(pairsAndTwoOnes.end(), {1, 1});
  const Case cases[] = {
      {"62 networks of 32 and one of 16: the newest of the last network of 32", flood, -1, 2000, 61,
       31},
      {"the network of 16 would hold 17, fewer than 32", flood, 62, 2000, 61, 31},
      {"largest 2, newcomer's network 0: taken", pairs, -1, 2000, 999, 1},
      {"largest 2, newcomer's network 1: not taken", pairsAndTwoOnes, 999, 0, -1, -1},
      {"largest 1, newcomer's network 0: not taken", std::vector<int>(2000, 1), -1, 0, -1, -1},
  };
  // Network k is 10.(k / 250 + 1).(k % 250).0/24, its user j asks from address .(j + 1); the
  // newcomer's new network is 11.0.0.0/24.
  auto at = [](int k, int j) {
    return address(10, static_cast<uint8_t>(k / 250 + 1), static_cast<uint8_t>(k % 250),
                   static_cast<uint8_t>(j + 1));
  };
  auto id = [](int k, int j) { return static_cast<uint32_t>(k * 100 + j + 1); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.priorities = {{1, 0}};
    std::vector<std::string> order;
    for (size_t k = 0; k < c.layout.size(); ++k)
      for (int j = 0; j < c.layout[k]; ++j) {
        const int k2 = static_cast<int>(k);
        ASSERT_GT(f.queue.add(*user(id(k2, j)), bytes(fileHash(1)), at(k2, j)), 0);
        order.push_back(std::to_string(id(k2, j)) + "@1");
      }
    ASSERT_EQ(f.queue.userCount(), 2000);
    const uint32_t newcomerId = 1000000;
    const int newcomerNet = c.newcomerFrom;
    const uint32_t from =
        newcomerNet < 0 ? address(11, 0, 0, 1) : at(newcomerNet, c.layout[newcomerNet]);
    const int before = f.queue.placesInNetworkOf(from);
    const int victimBefore =
        c.victimNetwork < 0 ? 0 : f.queue.placesInNetworkOf(at(c.victimNetwork, 0));
    EXPECT_EQ(f.queue.add(*user(newcomerId), bytes(fileHash(1)), from), c.rank);
    EXPECT_EQ(f.queue.userCount(), 2000);
    if (c.rank == 0) {
      EXPECT_EQ(f.queue.placesInNetworkOf(from), before);
      EXPECT_EQ(f.queue.findUser(user(newcomerId).get(), nullptr), nullptr);
    } else {
      EXPECT_EQ(f.queue.placesInNetworkOf(from), before + 1);
      EXPECT_EQ(f.queue.placesAt(from), 1);
      const uint32_t victim = id(c.victimNetwork, c.victimUser);
      EXPECT_EQ(f.queue.findUser(user(victim).get(), nullptr), nullptr);
      EXPECT_EQ(f.queue.placesInNetworkOf(at(c.victimNetwork, 0)), victimBefore - 1);
      EXPECT_EQ(f.queue.placesAt(at(c.victimNetwork, c.victimUser)), 0);
      order.erase(std::find(order.begin(), order.end(), std::to_string(victim) + "@1"));
      order.push_back(std::to_string(newcomerId) + "@1");
    }
    // Everyone else in the order they asked; nothing stays counted once all are taken.
    std::vector<std::string> got;
    for (int i = 0; i < 2000; ++i) got.push_back(f.take());
    EXPECT_EQ(got, order);
    EXPECT_EQ(f.take(), "-");
    EXPECT_EQ(f.queue.placesInNetworkOf(from), 0);
    EXPECT_EQ(f.queue.placesInNetworkOf(at(0, 0)), 0);
  }
}

// Among networks that hold the most, the newest user goes, by the order users were queued, and a
// user given back by a slot counts as the oldest of its network (it had waited). An honest user
// queued before a flood from its own network and 62 others keeps its place through a stream of
// newcomers from fresh networks: they take the flood's newest places, its network's among them,
// until every network holds one place, and then are not queued.
TEST(UploadQueue, ANewcomerDisplacesTheNewestAndNeverThoseThatWaited) {
  auto at = [](int k, int j) {
    return address(10, static_cast<uint8_t>(k / 250 + 1), static_cast<uint8_t>(k % 250),
                   static_cast<uint8_t>(j + 1));
  };
  auto id = [](int k, int j) { return static_cast<uint32_t>(k * 100 + j + 1); };
  Fixture f;
  f.priorities = {{1, 0}};
  const size_t empty = testsupport::liveHeapBytes();
  auto ask = [&](uint32_t who, uint32_t from) {
    return f.queue.add(*user(who), bytes(fileHash(1)), from);
  };
  // The honest user first, from network 0, then a flood that fills the queue from 63 networks,
  // network 0 among them, in an order that is not that of the networks' addresses.
  const uint32_t honest = 999999;
  ASSERT_EQ(ask(honest, address(10, 1, 0, 200)), 1);
  std::vector<int> nets;
  for (int i = 0; i < 63; ++i) nets.push_back((i * 37) % 63);
  int queued = 1;
  for (int k : nets)
    for (int j = 0; j < 32 && queued < 2000; ++j)
      if (ask(id(k, j), at(k, j)) > 0) ++queued;
  ASSERT_EQ(f.queue.userCount(), 2000);
  // The slot serves the honest user and gives it back: it keeps its place at the head.
  std::unique_ptr<UserMeta> served = f.queue.takeNext(UploadQueue::kNoPriority);
  ASSERT_NE(served, nullptr);
  EXPECT_EQ(served->clientId, 0x01000000u + honest);
  f.queue.requeueFront(*served, bytes(fileHash(1)), address(10, 1, 0, 200));
  // Networks holding 32: network 0 (31 of the flood and the honest user) and all but the last
  // filled; the newest user among them is the 32nd of the next-to-last network filled.
  const int lastFull = nets[61];
  EXPECT_EQ(f.queue.placesInNetworkOf(at(0, 0)), 32);
  EXPECT_EQ(ask(1000000, address(11, 0, 0, 1)), 2000);
  EXPECT_EQ(f.queue.findUser(user(id(lastFull, 31)).get(), nullptr), nullptr);
  EXPECT_NE(f.queue.findUser(user(id(lastFull, 30)).get(), nullptr), nullptr);
  EXPECT_EQ(f.queue.placesInNetworkOf(at(lastFull, 0)), 31);
  // Then the next-newest: the 32nd of the network filled before it.
  EXPECT_EQ(ask(1000001, address(11, 0, 1, 1)), 2000);
  EXPECT_EQ(f.queue.findUser(user(id(nets[60], 31)).get(), nullptr), nullptr);
  EXPECT_NE(f.queue.findUser(user(1000000).get(), nullptr), nullptr);

  // A stream from fresh networks, one user each: 3,000 arrivals.
  const size_t full = testsupport::liveHeapBytes();
  int ranked = 0;
  for (int n = 0; n < 3000; ++n)
    if (ask(2000000 + n,
            address(12, static_cast<uint8_t>(n / 250), static_cast<uint8_t>(n % 250), 1)) > 0)
      ++ranked;
  EXPECT_EQ(f.queue.userCount(), 2000);
  const size_t streamed = testsupport::liveHeapBytes();
  // Every network holds one place at the end: 2,000 networks, the honest user's among them.
  int maxHeld = 0;
  for (int k = 0; k < 63; ++k) maxHeld = std::max(maxHeld, f.queue.placesInNetworkOf(at(k, 0)));
  EXPECT_EQ(maxHeld, 1);
  EXPECT_EQ(f.queue.placesInNetworkOf(at(0, 0)), 1);
  // 2 before and 1,935 in the stream took the places of 1,937 of the flood's 1,999: 62 remain,
  // one per network but the honest user's.
  EXPECT_EQ(ranked, 1935);
  int position = 0;
  EXPECT_NE(f.queue.findUser(served.get(), &position), nullptr);
  EXPECT_EQ(position, 1);
  EXPECT_EQ(f.take(), std::to_string(honest) + "@1");
  for (int i = 1; i < 2000; ++i) ASSERT_NE(f.take(), "-");
  EXPECT_EQ(f.take(), "-");
  const size_t drained = testsupport::liveHeapBytes();
  // The stream costs what the networks newly holding a place take, a key each (about 300 KB for
  // 1,935 of them, next to 510 KB for the 2,000 users), and nothing stays once all are taken but
  // the tables' buckets (about 40 KB).
  const auto grown = static_cast<int64_t>(streamed - full);
  const auto left = static_cast<int64_t>(drained - empty);
  EXPECT_LT(grown, 400 * 1024) << grown << " B";
  EXPECT_LT(left, 64 * 1024) << left << " B";
  EXPECT_EQ(f.queue.placesInNetworkOf(at(0, 0)), 0);
  EXPECT_EQ(f.queue.placesInNetworkOf(address(11, 0, 0, 1)), 0);
  EXPECT_EQ(f.queue.placesInNetworkOf(address(12, 0, 0, 1)), 0);
}

}  // namespace
