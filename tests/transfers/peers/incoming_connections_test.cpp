// Which connection a full door closes for a newcomer, and when it closes none.
#include <gtest/gtest.h>

#include <vector>

#include "transfers/peers/IncomingConnections.h"

namespace {

using Occupant = IncomingConnections::Occupant;

// Addresses are plain numbers here; the newcomer comes from kNew unless a case says otherwise.
constexpr uint32_t kA = 1, kB = 2, kC = 3, kNew = 9;
// The talking/quiet boundary: greeted(kA, kQuiet - 1) is still talking, while greeted(kA, kQuiet)
// already counts as quiet (the "quiet before talking" case closes it first).
constexpr int kQuiet = IncomingConnections::kQuietMs;

// Never greeted; the number is its age. The oldest goes first, so ages 300, 900 and 100 close
// index 1.
Occupant silent(uint32_t ip, int ageMs) {
  return {nullptr, ip, false, ageMs};
}
// Greeted; the number is how long it has been silent.
Occupant greeted(uint32_t ip, int idleMs) {
  return {nullptr, ip, true, idleMs};
}
// Greeted and held by something of ours (a transfer).
Occupant busy(uint32_t ip, int idleMs) {
  // The trailing true marks it held. Held occupants are closed only after every unheld one, so a
  // talking kB at 20 ms goes before a kA held and silent for 60000 ms.
  return {nullptr, ip, true, idleMs, true};
}

// Never greeted goes first, then quiet, then talking, then held. Within a class, the address
// holding the most loses its longest silent. In the quiet case, kA holds three and kB two, so kA
// at kQuiet + 3000 (index 2) closes, not kB's 60000. The newcomer's own count matters too: when kB
// holds one, kC's two are spared and only kA's three lose one.
TEST(IncomingConnections, AFullDoorClosesTheConnectionThatHasDoneLeast) {
  struct Case {
    const char* name;
    std::vector<Occupant> occupants;
    uint32_t newcomer;
    // Index into occupants expected to close, or -1 when nothing may close.
    int closed;
  };
  const Case cases[] = {
      {"never greeted: the oldest, whatever its address holds",
       {silent(kA, 300), silent(kB, 900), silent(kA, 100)},
       kNew,
       1},
      {"never greeted before greeted and quiet", {greeted(kA, 100000), silent(kB, 10)}, kNew, 1},
      {"greeted and quiet: the longest silent of the address holding the most",
       {greeted(kA, kQuiet + 1000), greeted(kB, 60000), greeted(kA, kQuiet + 3000),
        greeted(kB, kQuiet), greeted(kA, kQuiet + 2000)},
       kNew,
       2},
      {"still talking, for a host holding nothing: the longest silent of the address holding "
       "the most",
       {greeted(kB, 100), greeted(kB, 200), greeted(kA, 10), greeted(kA, 30), greeted(kA, 20)},
       kNew,
       3},
      {"still talking, for a host holding nothing: from an address holding two",
       {greeted(kA, kQuiet - 1), greeted(kA, 10), greeted(kB, 4000)},
       kNew,
       0},
      {"still talking, one connection per address: none",
       {greeted(kA, kQuiet - 1), greeted(kB, 10)},
       kNew,
       -1},
      {"still talking, for a host that holds some: none",
       {greeted(kA, kQuiet - 1), greeted(kA, 10), greeted(kA, 10), greeted(kB, 10)},
       kB,
       -1},
      {"still talking, for a host holding nothing: before a quiet address holding one",
       {greeted(kB, 60000), greeted(kA, 10), greeted(kA, 30), greeted(kA, 20)},
       kNew,
       2},
      {"held by something: after all that nothing holds, whatever their address holds",
       {busy(kA, kQuiet + 1000), busy(kA, 60000), busy(kA, 10), greeted(kB, 10), greeted(kB, 20)},
       kNew,
       4},
      {"all held by something: from the address holding the most",
       {busy(kA, 60000), busy(kB, 10), busy(kB, 20)},
       kNew,
       2},
      {"quiet before talking, from the address holding the most",
       {greeted(kA, 10), greeted(kA, 20), greeted(kA, kQuiet), greeted(kB, 60000)},
       kNew,
       2},
      {"a host holding one less than the others: none",
       {silent(kA, 5000), silent(kA, 5000), silent(kB, 9000), silent(kB, 9000), silent(kB, 9000)},
       kA,
       -1},
      {"a host holding two less: from the addresses holding that much more only",
       {silent(kC, 9000), silent(kC, 9000), silent(kA, 10), silent(kA, 20), silent(kA, 5),
        silent(kB, 9000)},
       kB,
       3},
      {"a host holding nothing: from an address holding one",
       {greeted(kA, kQuiet), greeted(kB, 100)},
       kNew,
       0},
      {"an empty door", {}, kNew, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // chooseToClose only picks; the vector is passed unchanged and an empty one yields -1.
    EXPECT_EQ(IncomingConnections::chooseToClose(k.occupants, k.newcomer), k.closed);
  }
}

}  // namespace
