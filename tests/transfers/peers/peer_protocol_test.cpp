// The peer protocol without sockets: greetings, every message's handling and every sender, byte
// for byte against frames written from the formats.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Packet.h"
#include "support/capture_ui.h"
#include "support/peer_bench.h"
#include "transfers/peers/Peer.h"
#include "transfers/peers/PeerHandle.h"
#include "transfers/peers/PeerList.h"

namespace {

using namespace peertest;
using wire::hash;
using wire::packet;
using wire::str;
using wire::u16;
using wire::u32;
using wire::u8;
using Lines = std::vector<std::string>;

constexpr uint32_t kBobId = 0x0300000A;  // 10.0.0.3
constexpr uint16_t kBobPort = 6000;
// Empty names (a u16 length of 0 each) that fill a maximal frame after the opcode and the count.
constexpr uint32_t kMostEmptyNames = (kMaxFrameLength - 1 - 4) / 2;

std::string bobRecord(const std::string& name = "bob") {
  return wire::userRecord(hash(0x42), kBobId, kBobPort, name);
}

std::string bobHello() {
  return packet(0x01, wire::hello(bobRecord(), 0x0400000A, 4242));
}

TEST(PeerHello, AcceptedHelloIsAnsweredByteForByteAndRegistersThePeer) {
  Bench b;
  // A connection with the address bob claims (one with another address keeps its own).
  Peer peer(b.list, kBobId, 5000);
  ASSERT_TRUE(feed(peer, bobHello()));
  EXPECT_EQ(sent(peer),
            Lines{packet(0x4C, wire::helloAnswer(b.ownRecord(), kServerIp, kServerPort))});
  EXPECT_EQ(b.list.findSamePeer(&peer), &peer);
  // The accepting side keeps it open without holding a use: no holder's release closes it.
  EXPECT_EQ(peer.getRefCount(), 0);
  EXPECT_TRUE(peer.isKeptOpen());
  // A handle acquired and given back brings the count from one back to zero, yet nothing is sent,
  // not even a close, because isKeptOpen holds the connection.
  PeerHandle::acquired(&peer).giveBack();
  EXPECT_TRUE(sent(peer).empty());
  EXPECT_EQ(peer.user().clientId, kBobId);
  EXPECT_EQ(peer.user().port, kBobPort);
  EXPECT_EQ(peer.user().serverIp, 0x0400000Au);
  EXPECT_EQ(peer.user().serverPort, 4242);
  EXPECT_STREQ(peer.getName(), "bob");
  EXPECT_STREQ(peer.getIPText(), "10.0.0.3");
  // Registration is announced to four listeners, in this fixed order, each by bob's name.
  EXPECT_EQ(b.log.take(),
            (Lines{"dl:added bob", "ul:added bob", "fr:added bob", "chat:added bob"}));
}

TEST(PeerHello, OutgoingGreetsAndClosesAfterTheAnswerUnlessAListenerHoldsIt) {
  // Each pass builds a fresh bench: in one, the chat listener holds the peers it is given; in the
  // other, it does not.
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "not held");
    Bench b;
    b.chat.holdPeers = held;
    Peer peer(b.list, kBobId, kBobPort);
    // onConnected sends our own greeting first, with the bench's record and server address.
    peer.onConnected();
    EXPECT_EQ(sent(peer), Lines{packet(0x01, wire::hello(b.ownRecord(), kServerIp, kServerPort))});
    ASSERT_TRUE(feed(peer, packet(0x4C, wire::helloAnswer(bobRecord(), 0x0400000A, 4242))));
    EXPECT_EQ(b.list.findSamePeer(&peer), &peer);
    // Without a holder, the connection queues a close once answered; a held one stays open until
    // its use is released at the end of the pass.
    EXPECT_EQ(sent(peer), held ? Lines{} : Lines{"<close>"});
    // One added-line per listener, as in the accepted-hello test.
    EXPECT_EQ(b.log.take().size(), 4u);

    // A repeated answer is registered again: reported, no event, the record not doubled.
    testsupport::CaptureUI ui;
    ASSERT_TRUE(feed(peer, packet(0x4C, wire::helloAnswer(bobRecord("bobby"), 0x0400000A, 4242))));
    EXPECT_EQ(ui.out, "Peer already on list\n");
    EXPECT_TRUE(b.log.take().empty());
    EXPECT_STREQ(peer.getName(), "bobby");
    EXPECT_EQ(peer.user().getTagList()->size(), 2);
    // Give back the use that the holding listener kept, so the count is balanced before the peer
    // goes out of scope.
    if (held) peer.release();
  }
}

TEST(PeerHello, RefusedOpeningsDropTheConnectionWithoutAnswer) {
  std::string record = bobRecord();
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each case is a first frame the peer must refuse: a hello with a bad leading field or cut-short
  // fields, a non-greeting opcode, a bad protocol byte, or a length header larger than the cap
  // that applies before greeting.
  const Case cases[] = {
      {"wrong marker", packet(0x01, u8(15) + wire::helloAnswer(record, 1, 2))},
      {"ping first", packet(0x62)},
      {"unknown opcode first", packet(0x30, "xx")},
      {"short user record", packet(0x01, u8(16) + record.substr(0, 10))},
      {"hello without server address", packet(0x01, u8(16) + record)},
      {"tag count beyond the body",
       packet(0x01, u8(16) + hash(1) + u32(kBobId) + u16(1) + u32(0xFFFFFFFF) + u8(2))},
      {"answer with a short record", packet(0x4C, record.substr(0, 20))},
      {"wrong protocol byte", "\xC5" + packet(0x01).substr(1)},
      {"frame beyond the length cap", u8(0xE3) + u32(0xFFFFFFFF) + u8(0x01)},
      // Before the greeting only a frame of a greeting's size is taken, whatever follows.
      {"hello beyond the greeting size",
       u8(0xE3) + u32(Peer::kMaxGreetingFrame + 1) + u8(0x01) + u8(16) + record},
      {"answer beyond the greeting size", u8(0xE3) + u32(kMaxFrameLength) + u8(0x4C) + record},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    Peer peer(b.list, kBobId, kBobPort);
    // feed returns false once the connection is dropped.
    EXPECT_FALSE(feed(peer, c.bytes));
    EXPECT_TRUE(sent(peer).empty());
    // Nothing is registered and no listener hears of the connection.
    EXPECT_EQ(b.list.peerCount(), 0);
    EXPECT_TRUE(b.log.lines().empty());
  }
}

// A hello whose frame is exactly `length` bytes long (opcode and payload), its name padded.
std::string helloOfLength(uint32_t length) {
  // Opcode-plus-payload length of the smallest hello, named "x": the packet size less its 5 header
  // bytes, the protocol byte and the u32 length.
  const size_t bare = packet(0x01, wire::hello(bobRecord("x"), 0, 0)).size() - 5;
  // The name of 1 + length - bare characters adds length - bare bytes. For example, with bare 60
  // and length 100, a 41-character name gives a frame of exactly 100 bytes.
  return packet(0x01, wire::hello(bobRecord(std::string(1 + length - bare, 'x')), 0, 0));
}

TEST(PeerHello, OnlyAGreetingSizedFrameIsTakenUntilTheGreetingIsDone) {
  // One hello exactly at the greeting cap and one a byte past it.
  for (uint32_t length : {Peer::kMaxGreetingFrame, Peer::kMaxGreetingFrame + 1}) {
    SCOPED_TRACE(length);
    Bench b;
    Peer peer(b.list, kBobId, kBobPort);
    std::string hello = helloOfLength(length);
    // Checks the helper: 5 header bytes plus the requested frame length.
    ASSERT_EQ(hello.size(), 5 + length);
    bool taken = length <= Peer::kMaxGreetingFrame;
    EXPECT_EQ(feed(peer, hello), taken);
    EXPECT_EQ(b.list.peerCount(), taken ? 1 : 0);
    if (!taken) continue;
    // Greeted, the connection takes frames of any size again.
    EXPECT_TRUE(feed(peer, packet(0x4E, str(std::string(60000, 'c')))));
    // The 60000-character text is cut to kMaxTextLength, and the log shows 200 as its kept length.
    EXPECT_EQ(b.log.take().back(), "chat 200 " + std::string(Peer::kMaxTextLength, 'c'));
  }
}

// Once greeted, each message is taken up to what it can hold, and a longer frame is refused as its
// opcode arrives, before its body: a row at each longest frame (opcode and payload) and one past.
TEST(PeerFrames, EachMessageIsTakenUpToWhatItCanHold) {
  // The largest file a u32 size describes, in parts of 9,728,000 bytes.
  const uint32_t mostParts = 0xFFFFFFFFu / 9728000 + 1;
  // A u16 length prefix followed by the longest string that prefix can describe.
  const uint32_t longestString = 2 + 0xFFFF;
  struct Row {
    const char* name;
    uint8_t opcode;
    uint32_t longest;
  };
  // Each longest is the fixed fields plus the largest variable part. For example, the hash set is
  // opcode 1 + hash 16 + count 2 + mostParts hashes of 16 bytes each, and the part map's 0xFFFF
  // bits need 0xFFFF / 8 + 1 = 8192 bytes.
  const Row rows[] = {
      {"data block of the largest block asked for, 180 KiB", 0x46, 1 + 16 + 4 + 4 + 180 * 1024},
      {"hash set of the largest file", 0x52, 1 + 16 + 2 + mostParts * 16},
      {"part map of the most bits a count holds", 0x50, 1 + 16 + 2 + 0xFFFF / 8 + 1},
      {"hello answer again", 0x4C, 4096},
      {"chat text", 0x4E, 1 + longestString},
      {"file name", 0x59, 1 + 16 + longestString},
      {"directory-files request", 0x5E, 1 + longestString},
      {"directory list", 0x5F, 16 * 1024 * 1024},
      {"directory files", 0x60, 16 * 1024 * 1024},
      {"part request", 0x47, 64 * 1024},
      {"ping", 0x62, 64 * 1024},
      {"unknown opcode", 0x30, 64 * 1024},
  };
  for (const Row& row : rows) {
    for (uint32_t length : {row.longest, row.longest + 1}) {
      SCOPED_TRACE(testing::Message() << row.name << ", length " << length);
      Bench b;
      auto peer = b.greeted();
      // Only 100 body bytes follow the header, so a kept frame is still waiting for the rest of
      // its body, while a refused one was dropped on its opcode.
      bool kept = feed(*peer, u8(0xE3) + u32(length) + u8(row.opcode) + std::string(100, '\0'));
      EXPECT_EQ(kept, length == row.longest);
      // 101 counts the opcode and the 100 bytes fed so far; 0 shows that nothing was taken for the
      // refused frame.
      EXPECT_EQ(peer->getReadPacket().getBodyCapacity(), kept ? 101u : 0u);
    }
  }
  // The largest block asked for, whole, reaches the download.
  Bench b;
  auto peer = b.greeted();
  const std::string data(180 * 1024, 'd');
  // Start 0 and end 180 * 1024 = 184320 make a block of exactly 184320 bytes, the row's longest
  // frame.
  EXPECT_TRUE(feed(*peer, packet(0x46, hash(0x11) + u32(0) + u32(180 * 1024) + data)));
  EXPECT_EQ(b.log.take(), Lines{"block 11 0 184320 " + data + " bob"});
}

TEST(PeerHello, SecondConnectionOfARegisteredUserIsRefused) {
  Bench b;
  std::unique_ptr<Peer> first = b.greeted("bob", 0x42, kBobId, kBobPort);
  // The same user record arrives over a connection from a different address and port.
  Peer second(b.list, 0x0900000A, 7000);
  // Refused because bob is already registered: no answer, and the first peer stays listed.
  EXPECT_FALSE(feed(second, bobHello()));
  EXPECT_TRUE(sent(second).empty());
  EXPECT_EQ(b.list.peerCount(), 1);
  EXPECT_EQ(b.list.findSamePeer(first.get()), first.get());
  EXPECT_TRUE(b.log.lines().empty());
  // The first connection is unaffected and still answers a ping.
  ASSERT_TRUE(feed(*first, packet(0x62)));
  EXPECT_EQ(sent(*first), Lines{packet(0x63)});
}

// Shared files of the answer tests: a complete one in "music", one shared while downloading with
// parts 0 and 2, one shared while downloading whose download is gone.
void shareFiles(Bench& b) {
  // A complete file of 20000000 bytes in three parts, shared in directory "music".
  b.services.share(0x11, "song.mp3", 20000000, 3, true, "music");
  b.services.share(0x22, "part.avi", 20000000, 3, false);
  // Parts 0 and 2 present: "101" is answered as a count of 3 with bits 0x05, bit 0 and bit 2 set.
  b.services.partMaps[0x22] = "101";
  b.services.share(0x33, "gone.txt", 100, 1, false);
  // A directory with no files: it is listed in the order, yet the directory answer names only
  // "music", so empty directories are left out.
  b.services.directoryOrder.push_back("empty");
  b.services.directories["empty"] = std::make_unique<FileList>();
}

TEST(PeerMessages, RequestsGetTheirAnswers) {
  // Expected record for song.mp3 in a directory-files answer: its hash, then two fields holding
  // the name "song.mp3" and the size 20000000.
  std::string songRecord = hash(0x11) + u32(0) + u16(0) + u32(2) + u8(2) + u16(1) + u8(1) +
                           str("song.mp3") + u8(3) + u16(1) + u8(2) + u32(20000000);
  struct Case {
    const char* name;
    std::string request;
    Lines answer;
    // Defaults: everyone may view, the asker is no friend, and chat is accepted.
    int permission = ViewPermission::Everyone;
    bool friendly = false;
    bool acceptChat = true;
  };
  // A part map count of 0 stands for every part. Permission 3 is none of the named settings and
  // gets no answer at all. Unknown hashes get 0x48, except file-name requests, which are ignored.
  const Case cases[] = {
      {"ping", packet(0x62), {packet(0x63)}},
      {"ping answer", packet(0x63), {}},
      {"part map of an unshared file", packet(0x4F, hash(0x99)), {packet(0x48, hash(0x99))}},
      {"part map of a complete file: every part",
       packet(0x4F, hash(0x11)),
       {packet(0x50, hash(0x11) + u16(0))}},
      {"part map of a download",
       packet(0x4F, hash(0x22)),
       {packet(0x50, hash(0x22) + u16(3) + u8(0x05))}},
      {"part map of a download that is gone",
       packet(0x4F, hash(0x33)),
       {packet(0x50, hash(0x33) + u16(0))}},
      {"hash set of an unshared file", packet(0x51, hash(0x99)), {packet(0x48, hash(0x99))}},
      {"hash set",
       packet(0x51, hash(0x11)),
       {packet(0x52, hash(0x11) + u16(3) + hash(0xA0) + hash(0xA1) + hash(0xA2))}},
      {"file name", packet(0x58, hash(0x11)), {packet(0x59, hash(0x11) + str("song.mp3"))}},
      {"file name of an unshared file", packet(0x58, hash(0x99)), {}},
      {"chat taken", packet(0x4E, str("hi")), {}},
      {"chat refused", packet(0x4E, str("hi")), {packet(0x53)}, 0, false, false},
      {"directories, everyone may view", packet(0x5D), {packet(0x5F, u32(1) + str("music"))}},
      {"directories, friends only, a friend",
       packet(0x5D),
       {packet(0x5F, u32(1) + str("music"))},
       ViewPermission::FriendsOnly,
       true},
      {"directories, friends only, a stranger",
       packet(0x5D),
       {packet(0x61)},
       ViewPermission::FriendsOnly},
      {"directories, nobody", packet(0x5D), {packet(0x61)}, ViewPermission::Nobody, true},
      {"directories, other setting: silence", packet(0x5D), {}, 3, true},
      {"files of a directory",
       packet(0x5E, str("music")),
       {packet(0x60, str("music") + u32(1) + songRecord)}},
      {"files, friends only, a stranger",
       packet(0x5E, str("music")),
       {packet(0x61)},
       ViewPermission::FriendsOnly},
      {"files of a directory not shared", packet(0x5E, str("nope")), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    shareFiles(b);
    b.services.permission = c.permission;
    b.services.friendly = c.friendly;
    b.services.acceptChat = c.acceptChat;
    std::unique_ptr<Peer> peer = b.greeted();
    // The ping behind the request shows that nothing else was answered.
    ASSERT_TRUE(feed(*peer, c.request + packet(0x62)));
    Lines expected = c.answer;
    // The trailing ping's answer always comes last.
    expected.push_back(packet(0x63));
    EXPECT_EQ(sent(*peer), expected);
  }
}

TEST(PeerMessages, EachMessageReachesItsOwnerAndBadOnesEndTheConnection) {
  // A file record for a directory-files message, named "x".
  std::string fileRecord =
      hash(0x55) + u32(0) + u16(0) + u32(1) + u8(2) + u16(1) + u8(1) + str("x");
  struct Case {
    const char* name;
    std::string message;
    Lines events;
    bool keeps = true;
  };
  // Each case gives the events its message must produce and whether the connection survives.
  // Messages about viewing report "allows" before their body is parsed, so a broken body still
  // leaves that event.
  const Case cases[] = {
      {"block",
       packet(0x46, hash(0x11) + u32(100) + u32(103) + "abc"),
       {"block 11 100 103 abc bob"}},
      {"block ending before it starts", packet(0x46, hash(0x11) + u32(103) + u32(100)), {}, false},
      {"block longer than its bytes",
       packet(0x46, hash(0x11) + u32(0) + u32(10) + "abc"),
       {},
       false},
      {"block shorter than its bytes",
       packet(0x46, hash(0x11) + u32(0) + u32(2) + "abc"),
       {},
       false},
      {"part request",
       packet(0x47, hash(0x11) + u32(0) + u32(10) + u32(20) + u32(5) + u32(15) + u32(25)),
       {"parts 11 0-5 10-15 20-25 bob"}},
      {"part request cut short", packet(0x47, hash(0x11) + u32(0)), {}, false},
      {"no such file", packet(0x48, hash(0x11)), {"notFound 11 bob"}},
      {"transfer finished", packet(0x49, hash(0x77)), {"finished 77 bob"}},
      {"chat text cut to 200",
       packet(0x4E, str(std::string(250, 'c'))),
       {"chat 200 " + std::string(200, 'c')}},
      {"empty part map of a file a little over two parts",
       packet(0x50, hash(0x11) + u16(0)),
       {"partMap 11 3 111 bob"}},
      {"empty part map of a file of exactly one part",
       packet(0x50, hash(0x12) + u16(0)),
       {"partMap 12 2 11 bob"}},
      {"part map", packet(0x50, hash(0x11) + u16(3) + u8(0x02)), {"partMap 11 3 010 bob"}},
      {"part map without a download", packet(0x50, hash(0x99) + u16(0)), {}},
      {"part map whose bits run past the body", packet(0x50, hash(0x11) + u16(64)), {}, false},
      {"hash set", packet(0x52, hash(0x11) + u16(2) + hash(1) + hash(2)), {"hashSet 11 2 bob"}},
      {"hash set counting more than it holds",
       packet(0x52, hash(0x11) + u16(0xFFFF) + hash(1)),
       {},
       false},
      {"chat refused", packet(0x53), {"chatRefused"}},
      {"upload request", packet(0x54, hash(0x11)), {"queue 11 bob"}},
      {"upload accepted comes with a use", packet(0x55), {"offer bob uses 1"}},
      {"transfer cancelled", packet(0x56), {"closed bob"}},
      {"upload withdrawn", packet(0x57), {"outOfParts bob"}},
      {"file name cut to 300",
       packet(0x59, hash(0x11) + str(std::string(350, 'n'))),
       {"fileName 11 " + std::string(300, 'n') + " bob"}},
      {"source offer", packet(0x5B, hash(0x11)), {"addSource 11 " + std::to_string(0x0200000A)}},
      {"queue rank", packet(0x5C, u32(7)), {"rank 7 bob"}},
      {"directory list",
       packet(0x5F, u32(2) + str("a") + str("b")),
       {"allows 1", "directories [a] [b]"}},
      {"directory list counting more than it holds",
       packet(0x5F, u32(0xFFFFFFFF) + str("a")),
       {"allows 1"},
       false},
      {"directory list of a maximal frame of empty names",
       packet(0x5F, u32(kMostEmptyNames) + std::string(2 * kMostEmptyNames, '\0')),
       {"allows 1"},
       false},
      {"directory files",
       packet(0x60, str("d") + u32(1) + fileRecord),
       {"allows 1", "files [d] x"}},
      {"directory files counting more than it holds",
       packet(0x60, str("d") + u32(0x7FFFFFFF)),
       {"allows 1"},
       false},
      {"directory files with a broken record",
       packet(0x60, str("d") + u32(1) + hash(1) + "\0\0"),
       {"allows 1"},
       false},
      {"viewing refused", packet(0x61), {"allows 0"}},
      {"unknown opcode", packet(0x30, "junk"), {}},
      {"hello again", bobHello(), {}},
      {"out-of-date notice", packet(0x05), {}},
      {"empty frame", u8(0xE3) + u32(0), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    // 2 * kPartSize + 1 spans three parts, so an empty map for 0x11 reads as "3 111". Exactly
    // kPartSize is reported as two parts, "2 11", and the map 0x02 with count 3 reads as "010".
    b.services.downloadSizes[0x11] = 2 * Peer::kPartSize + 1;
    b.services.downloadSizes[0x12] = Peer::kPartSize;
    std::unique_ptr<Peer> peer = b.greeted();
    EXPECT_EQ(feed(*peer, c.message), c.keeps);
    // log.take drains the events, so each case sees only its own.
    EXPECT_EQ(b.log.take(), c.events);
    if (c.keeps) {
      // A ping still answered shows that the connection survived the message.
      ASSERT_TRUE(feed(*peer, packet(0x62)));
      EXPECT_EQ(sent(*peer), Lines{packet(0x63)});
    }
  }
}

// Every message with fixed fields, one byte short of them: it ends the connection and reaches no
// one, nor is anything answered.
TEST(PeerMessages, AMessageShortOfItsFixedFieldsEndsTheConnectionUnheard) {
  // Length of each opcode's fixed fields. For example, a block (0x46) is a 16-byte hash plus two
  // u32 offsets = 24, and a part request (0x47) is a hash plus six u32 = 40.
  const std::pair<uint8_t, int> fixed[] = {
      {0x46, 24}, {0x47, 40}, {0x48, 16}, {0x49, 16}, {0x4D, 8},  {0x4E, 2},
      {0x4F, 16}, {0x50, 18}, {0x51, 16}, {0x52, 18}, {0x54, 16}, {0x58, 16},
      {0x59, 18}, {0x5A, 6},  {0x5B, 16}, {0x5C, 4},  {0x5E, 2}};
  for (const auto& [opcode, bytes] : fixed) {
    SCOPED_TRACE(static_cast<int>(opcode));
    Bench b;
    // The body is filled with 0x11, so its hash matches this download: a message that slipped
    // through would have an owner to reach.
    b.services.downloadSizes[0x11] = Peer::kPartSize;
    std::unique_ptr<Peer> peer = b.greeted();
    EXPECT_FALSE(feed(*peer, packet(opcode, std::string(static_cast<size_t>(bytes - 1), '\x11'))));
    EXPECT_EQ(b.log.take(), Lines{});
    EXPECT_EQ(sent(*peer), Lines{});
  }
}

TEST(PeerMessages, ClientIdNoticeRenamesTheConnection) {
  Bench b;
  std::unique_ptr<Peer> peer = b.greeted();
  // 0x4D carries a new client id and server address. The name becomes the id as an address, lowest
  // byte first, so 0x1234 shows as 52.18.0.0.
  ASSERT_TRUE(feed(*peer, packet(0x4D, u32(0x00001234) + u32(0x0500000A))));
  EXPECT_EQ(peer->user().clientId, 0x1234u);
  EXPECT_EQ(peer->user().serverIp, 0x0500000Au);
  EXPECT_STREQ(peer->getIPText(), "52.18.0.0");
}

TEST(PeerMessages, ViewingRefusedTellsTheUser) {
  Bench b;
  std::unique_ptr<Peer> peer = b.greeted();
  testsupport::CaptureUI ui;
  // Each of the two messages prints one line to the user.
  ASSERT_TRUE(feed(*peer, packet(0x61) + packet(0x05)));
  EXPECT_EQ(ui.takeLines(),
            (Lines{"Client does not give out files",
                   "Either your client or one you are connected to is out of date."}));
}

TEST(PeerSenders, EachSenderWritesItsFormat) {
  const uint32_t starts[3] = {1, 2, 3};
  const uint32_t ends[3] = {4, 5, 6};
  uint8_t h[16];
  // h holds the same bytes as hash(0x11), which the expected frames use.
  for (uint8_t& x : h) x = 0x11;
  struct Case {
    const char* name;
    std::function<void(Peer&)> send;
    Lines bytes;
  };
  // A part request writes all three starts, then all three ends. The part map request is sent only
  // for a file larger than one part, and its return says whether it was sent.
  const Case cases[] = {
      {"part request",
       [&](Peer& p) { p.sendPartRequest(h, starts, ends); },
       {packet(0x47, hash(0x11) + u32(1) + u32(2) + u32(3) + u32(4) + u32(5) + u32(6))}},
      {"download done", [&](Peer& p) { p.sendDownloadDone(h); }, {packet(0x49, hash(0x11))}},
      {"hash set request", [&](Peer& p) { p.sendHashSetRequest(h); }, {packet(0x51, hash(0x11))}},
      {"part map request for one part",
       [&](Peer& p) { EXPECT_FALSE(p.sendFileStatusRequest(h, Peer::kPartSize)); },
       {}},
      {"part map request past one part",
       [&](Peer& p) { EXPECT_TRUE(p.sendFileStatusRequest(h, Peer::kPartSize + 1)); },
       {packet(0x4F, hash(0x11))}},
      {"directory list request", [](Peer& p) { p.sendViewRequest(nullptr); }, {packet(0x5D)}},
      {"directory files request",
       [](Peer& p) { p.sendViewRequest("dir"); },
       {packet(0x5E, str("dir"))}},
      {"no viewing", [](Peer& p) { p.sendNoViewing(); }, {packet(0x61)}},
      {"client id",
       [](Peer& p) { p.sendClientId(); },
       {packet(0x4D, u32(kOwnId) + u32(kServerIp))}},
      {"chat text", [](Peer& p) { p.sendMessage("hey"); }, {packet(0x4E, str("hey"))}},
      {"cancel", [](Peer& p) { p.sendCancelTransfer(); }, {packet(0x56)}},
      {"upload request", [&](Peer& p) { p.sendUploadRequest(h); }, {packet(0x54, hash(0x11))}},
      {"accept upload", [](Peer& p) { p.sendAcceptUpload(); }, {packet(0x55)}},
      {"out of parts", [](Peer& p) { p.sendOutOfParts(); }, {packet(0x57)}},
      {"no such file", [&](Peer& p) { p.sendNoSuchFile(h); }, {packet(0x48, hash(0x11))}},
      {"file name request", [&](Peer& p) { p.sendFileRequest(h); }, {packet(0x58, hash(0x11))}},
      {"call-back address",
       [](Peer& p) { p.sendCallbackAddress(0x0100007F, 4662); },
       {packet(0x5A, u32(0x0100007F) + u16(4662))}},
      {"source offer", [&](Peer& p) { p.sendSourceOffer(h); }, {packet(0x5B, hash(0x11))}},
      {"queue rank", [](Peer& p) { p.sendQueueRank(9); }, {packet(0x5C, u32(9))}},
      {"ping", [](Peer& p) { p.sendPing(); }, {packet(0x62)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    // An ungreeted peer: senders write their frames without a greeting.
    Peer peer(b.list, kBobId, kBobPort);
    c.send(peer);
    EXPECT_EQ(sent(peer), c.bytes);
  }
}

TEST(PeerUse, ReleasingTheLastUseQueuesTheCloseAfterWhatWasQueued) {
  Bench b;
  Peer peer(b.list, kBobId, kBobPort);
  // Two uses are taken, so only the second release is the last.
  peer.addRef();
  peer.addRef();
  peer.sendPing();
  // One use remains, so only the ping is sent.
  peer.release();
  EXPECT_EQ(sent(peer), Lines{packet(0x62)});
  peer.sendPing();
  // The last use is gone, so the close is queued behind the ping already waiting.
  peer.release();
  EXPECT_EQ(sent(peer), (Lines{packet(0x62), "<close>"}));
}

TEST(PeerIdle, ClosesAfterTheIdleLimits) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> before;
    int elapsed;
    bool closing;
  };
  // A whole hello, which greets the peer and starts the 120 s idle limit.
  auto received = [](Peer& p) { feed(p, bobHello()); };
  // Bytes of a hello that never completes do not keep the connection.
  auto partHello = [](Peer& p) { feed(p, bobHello().substr(0, 20)); };
  const int greeting = Peer::kGreetingTimeoutMs;
  // Before greeting, the limit is kGreetingTimeoutMs, and a partial hello does not extend it. If
  // sending did not restart the idle clock, the chat case would close after 50000 + 70000 ms
  // instead of staying open at 50000 + 119999.
  const Case cases[] = {
      {"new connection at the greeting time", [](Peer&) {}, greeting, false},
      {"new connection past the greeting time", [](Peer&) {}, greeting + 1, true},
      {"part of a hello, past the greeting time", partHello, greeting + 1, true},
      {"after a packet, at 120 s", received, 119999, false},
      {"after a packet, past 120 s", received, 120000, true},
      // Greeted and silent a while, then sending restarts the idle clock.
      {"after a ping sent",
       [&](Peer& p) {
         received(p);
         p.tick(50000);
         p.sendPing();
       },
       120000, true},
      {"after a chat text sent, just below",
       [&](Peer& p) {
         received(p);
         p.tick(50000);
         p.sendMessage("x");
       },
       119999, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    Peer peer(b.list, kBobId, kBobPort);
    c.before(peer);
    // Two slices, so the figures add up.
    peer.tick(c.elapsed - 1000);
    EXPECT_FALSE(peer.isClosing());
    peer.tick(1000);
    EXPECT_EQ(peer.isClosing(), c.closing);
  }
}

TEST(PeerName, AUserWithoutANameShowsItsAddress) {
  Bench b;
  // A greeted peer whose record has an empty name.
  std::unique_ptr<Peer> peer = b.greeted("", 0x42, kBobId, kBobPort);
  EXPECT_STREQ(peer->getName(), "10.0.0.3");
  i4_string text;
  // describe writes into text and returns it; the address stands in for the missing name here too.
  EXPECT_STREQ(peer->describe(text), "10.0.0.3 [10.0.0.3:6000] (1) 1045 (0.00,0.00)");
}

}  // namespace
