/*
 * Checks search trees: their network byte form, decoding limits on bad or oversized input, how
 * each node kind matches a record's tags, how compound nodes combine and short-circuit, and how
 * Search assembles, prints, clones and splits its nodes. Searches are held through SearchPtr so
 * release runs when a test ends, while single nodes are owned by unique_ptr or the stack. encode
 * and decode round-trip nodes through memory streams. Most decoding cases re-encode what they read
 * to show the bytes come back unchanged.
 */
#include "core/Search.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "tests/core/record_fixtures.h"

using namespace recordtest;

namespace {

// Search is freed through release rather than delete, so the smart pointer carries this deleter.
struct SearchDeleter {
  void operator()(Search* s) const { s->release(); }
};
using SearchPtr = std::unique_ptr<Search, SearchDeleter>;
SearchPtr newSearch() {
  return SearchPtr(new Search());
}

// Fails the test if toNetwork reports failure, and still returns whatever was written.
Bytes encode(SearchNode* node) {
  return written([&](i4_file* f) { EXPECT_TRUE(node->toNetwork(f)); });
}

// Reads one node from the bytes; returns it (or null) and where the stream stood afterwards.
std::unique_ptr<SearchNode> decode(Bytes bytes, int64_t* end = nullptr) {
  auto stream = streamOver(bytes);
  // readSearchNode gives null on any decoding error, so the returned pointer may be empty.
  std::unique_ptr<SearchNode> node(readSearchNode(&stream));
  if (end) *end = stream.tell();
  return node;
}

// A leaf that answers a fixed result and counts how often it was asked.
class Probe : public SearchNode {
 public:
  // Claims kind MatchAll but answers a fixed result. calls_ points at a counter owned by the test,
  // and clones share it.
  Probe(bool result, int* calls)
      : SearchNode(SearchKind::MatchAll), result_(result), calls_(calls) {}
  SearchNode* clone() const override { return new Probe(result_, calls_); }
  bool matches(Meta*) override {
    ++*calls_;
    return result_;
  }
  bool toNetwork(i4_file*) override { return true; }
  bool fromNetwork(i4_file*) override { return true; }
  int networkSize() const override { return 1; }
  int weight() const override { return 0; }
  void toText(i4_string&) const override {}

 private:
  bool result_;
  int* calls_;
};

// depth compound headers (kind 0, op 0) followed by depth+1 match-all leaves, giving a
// left-leaning tree. nested(2) is 00 00 00 00 04 04 04.
Bytes nested(int depth) {
  Bytes b;
  for (int i = 0; i < depth; ++i) b.insert(b.end(), {0x00, 0x00});
  b.push_back(0x04);
  for (int i = 0; i < depth; ++i) b.push_back(0x04);
  return b;
}

TEST(Search, EncodesEveryKind) {
  struct Case {
    const char* name;
    std::unique_ptr<SearchNode> node;
    Bytes bytes;
  };
  // A kind byte leads each node. 0 is a compound (op byte, then two children), 1 is find text
  // (two-byte length, text), 2 is a string tag (value, then name), 3 is an int tag (value, op
  // byte, name) and 4 is match all.
  Case cases[] = {
      {"match all", std::make_unique<SN_MatchAll>(), {0x04}},
      {"find text lower-cased",
       std::make_unique<SN_FindStr>("AbC"),
       {0x01, 0x03, 0x00, 'a', 'b', 'c'}},
      {"empty text", std::make_unique<SN_FindStr>(""), {0x01, 0x00, 0x00}},
      {"string tag",
       std::make_unique<SN_StrTagCompare>("\x03", "audio"),
       {0x02, 0x05, 0x00, 'a', 'u', 'd', 'i', 'o', 0x01, 0x00, 0x03}},
      {"int tag",
       std::make_unique<SN_IntTagCompare>("\x02", -2, IntCompareOp::GreaterEqual),
       {0x03, 0xFE, 0xFF, 0xFF, 0xFF, 0x03, 0x01, 0x00, 0x02}},
      {"compound op 4",
       std::make_unique<SN_Compound>(4, new SN_MatchAll(), new SN_FindStr("x")),
       {0x00, 0x04, 0x04, 0x01, 0x01, 0x00, 'x'}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.node.get()), c.bytes);
    EXPECT_EQ(c.node->networkSize(), static_cast<int>(c.bytes.size()));
    auto back = decode(c.bytes);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(encode(back.get()), c.bytes);
  }
}

TEST(Search, ConsoleSearchEncodesAsTwentyThreeBytes) {
  auto search = newSearch();
  search->addNode(new SN_StrTagCompare("\x03", "Audio"), SearchOp::And);
  search->addNode(new SN_FindStr("fat day"), SearchOp::And);
  // The tag value keeps its capital A (0x41), unlike find text. Compound header 2 + string tag 11
  // + find text 10 = 23 bytes.
  const Bytes expected = {0x00, 0x00, 0x02, 0x05, 0x00, 0x41, 0x75, 0x64, 0x69, 0x6F, 0x01, 0x00,
                          0x03, 0x01, 0x07, 0x00, 0x66, 0x61, 0x74, 0x20, 0x64, 0x61, 0x79};
  EXPECT_EQ(search->networkSize(), 23);
  EXPECT_EQ(written([&](i4_file* f) { EXPECT_TRUE(search->toNetwork(f)); }), expected);

  auto empty = newSearch();
  // A search with no nodes has no root, so its size is 0, toNetwork fails and nothing is written.
  EXPECT_EQ(empty->networkSize(), 0);
  EXPECT_TRUE(written([&](i4_file* f) { EXPECT_FALSE(empty->toNetwork(f)); }).empty());
}

TEST(Search, DecodingRefusesBadInput) {
  // Exactly kMaxSearchDepth nested compounds decode; one more is refused.
  Bytes deepest = nested(kMaxSearchDepth);
  Bytes tooDeep = nested(kMaxSearchDepth + 1);
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
  };
  const Case cases[] = {
      {"and of two match-alls", {0x00, 0x00, 0x04, 0x04}, true},
      {"operator 7 is kept", {0x00, 0x07, 0x04, 0x04}, true},
      {"undefined kind", {0x05}, false},
      {"empty stream", {}, false},
      {"compound missing its right child", {0x00, 0x00, 0x04}, false},
      {"compound with a bad child", {0x00, 0x01, 0x04, 0x09}, false},
      {"text shorter than its length", {0x01, 0x05, 0x00, 'a', 'b'}, false},
      {"tag name length 0xFFFF", {0x02, 0x00, 0x00, 0xFF, 0xFF}, false},
      {"int node cut short", {0x03, 0x01, 0x00, 0x00}, false},
      {"nesting at the limit", deepest, true},
      {"nesting beyond the limit", tooDeep, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = decode(c.bytes);
    EXPECT_EQ(node != nullptr, c.ok);
    if (node) {
      EXPECT_EQ(encode(node.get()), c.bytes);
    }
  }

  // A deep tree must fail cleanly, not overflow the stack, however deep it claims to be.
  EXPECT_EQ(decode(nested(100000)), nullptr);

  // More nodes than the cap, in a balanced tree that stays within the depth limit.
  Bytes wide;
  // Builds a full binary tree of op-1 compounds. tree(10) gives 2^11 - 1 = 2047 nodes only 10
  // deep, and tree(9) gives 1023.
  std::function<void(int)> tree = [&](int levels) {
    if (levels == 0) {
      wide.push_back(0x04);
      return;
    }
    wide.insert(wide.end(), {0x00, 0x01});
    tree(levels - 1);
    tree(levels - 1);
  };
  tree(10);  // 2047 nodes, 10 levels deep
  EXPECT_EQ(decode(wide), nullptr);
  wide.clear();
  tree(9);  // 1023 nodes
  EXPECT_NE(decode(wide), nullptr);

  auto search = newSearch();
  search->addNode(new SN_MatchAll(), 0);
  Bytes bad = {0x05};
  auto stream = streamOver(bad);
  // A failed read leaves the search with no root, discarding the node added before it.
  EXPECT_FALSE(search->fromNetwork(&stream));
  EXPECT_EQ(search->getRoot(), nullptr);

  // A compound read on its own: a short stream is false, not an escaping error, and reading again
  // replaces the children (a leak shows under ASan).
  SN_Compound compound;
  // With no kind byte first, a compound body is op 1 followed by two match-all leaves.
  Bytes body = {0x01, 0x04, 0x04};
  auto full = streamOver(body);
  EXPECT_TRUE(compound.fromNetwork(&full));
  auto again = streamOver(body);
  EXPECT_TRUE(compound.fromNetwork(&again));
  Bytes cut = {};
  auto empty = streamOver(cut);
  EXPECT_FALSE(compound.fromNetwork(&empty));
}

TEST(Search, LongTextsKeepTwoHundredLowerCasedCharacters) {
  std::string body(300, 'Q');
  // Length 2C 01 is 300. The reader consumes all 300 bytes but keeps only the first 200,
  // lower-cased.
  Bytes findStr = cat({{0x01, 0x2C, 0x01}, text(body)});
  int64_t end = 0;
  auto node = decode(findStr, &end);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(end, 303);
  EXPECT_EQ(std::string(static_cast<SN_FindStr*>(node.get())->getText()), std::string(200, 'q'));

  // The tag name follows the long value, so the whole value must be skipped to reach "Nm".
  Bytes strTag = cat({{0x02, 0x2C, 0x01}, text(body), {0x02, 0x00, 'N', 'm'}});
  node = decode(strTag, &end);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(end, static_cast<int64_t>(strTag.size()));
  auto* compare = static_cast<SN_StrTagCompare*>(node.get());
  EXPECT_EQ(std::string(compare->getValue()), std::string(200, 'q'));
  EXPECT_STREQ(compare->getTagName(), "Nm");  // the tag name is kept as sent
}

TEST(Search, MatchesRecords) {
  Meta record;
  // Two int tags share name 0x02 (-5 and 101), and there is a nameless tag and an empty value, so
  // the cases test matching against any tag and these edge values.
  record.addTag(stringTag("\x01", "xxABCyy.Mp3"));
  record.addTag(stringTag(nullptr, "Nameless Text"));
  record.addTag(stringTag("\x04", ""));
  record.addTag(intTag("\x02", -5));
  record.addTag(intTag("\x02", 101));
  record.addTag(intTag("bitrate", 128));
  record.addTag(stringTag("Artist", "\xC4RGER"));  // Latin-1, outside A to Z

  struct Case {
    const char* name;
    std::unique_ptr<SearchNode> node;
    bool expected;
  };
  Case cases[] = {
      {"text inside a value, case-blind on the record side", std::make_unique<SN_FindStr>("abc"),
       true},
      {"capitals are lower-cased by the constructor", std::make_unique<SN_FindStr>("MP3"), true},
      {"nameless tag satisfies a text search", std::make_unique<SN_FindStr>("nameless"), true},
      {"absent text", std::make_unique<SN_FindStr>("zzz"), false},
      {"only A to Z fold: other bytes compare exactly", std::make_unique<SN_FindStr>("\xC4rger"),
       true},
      {"no folding beyond A to Z", std::make_unique<SN_FindStr>("\xE4rger"), false},
      {"empty text matches a non-empty tag", std::make_unique<SN_FindStr>(""), true},
      {"tag compare by one-byte name", std::make_unique<SN_StrTagCompare>("\x01", "abc"), true},
      {"tag compare value built with capitals", std::make_unique<SN_StrTagCompare>("\x01", "ABC"),
       false},
      {"tag compare wrong name", std::make_unique<SN_StrTagCompare>("Name", "abc"), false},
      {"nameless tag never satisfies a tag compare",
       std::make_unique<SN_StrTagCompare>("n", "nameless"), false},
      {"empty value matches nothing", std::make_unique<SN_StrTagCompare>("\x04", ""), false},
      {"greater: 101 > 100", std::make_unique<SN_IntTagCompare>("\x02", 100, 1), true},
      {"greater: nothing above 101", std::make_unique<SN_IntTagCompare>("\x02", 101, 1), false},
      {"less is signed: -5 < 0", std::make_unique<SN_IntTagCompare>("\x02", 0, 2), true},
      {"either of two tags: == -5", std::make_unique<SN_IntTagCompare>("\x02", -5, 0), true},
      {">= 101", std::make_unique<SN_IntTagCompare>("\x02", 101, 3), true},
      {"<= -6", std::make_unique<SN_IntTagCompare>("\x02", -6, 4), false},
      {"!= 101 (the -5 tag)", std::make_unique<SN_IntTagCompare>("\x02", 101, 5), true},
      {"named int tag", std::make_unique<SN_IntTagCompare>("bitrate", 128, 0), true},
      {"int compare ignores string tags", std::make_unique<SN_IntTagCompare>("\x01", 0, 5), false},
      {"match all", std::make_unique<SN_MatchAll>(), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.node->matches(&record), c.expected);
  }

  Meta emptyValues;
  emptyValues.addTag(stringTag("\x01", ""));
  // With only empty values, even empty text finds nothing: it matches only a non-empty value.
  EXPECT_FALSE(SN_FindStr("").matches(&emptyValues));
}

TEST(Search, CompoundOperatorsAndEvaluationOrder) {
  struct Case {
    int op;
    bool left, right;
    bool expected;
    int rightCalls;
  };
  // From the table: op 0 is and, 1 is or, 2 is left and not right, 3 is exclusive or, 4 is right
  // and not left. The right child is skipped when the left decides: op 0 or 2 with left false, op
  // 1 or 4 with left true.
  const Case cases[] = {
      {0, false, true, false, 0}, {0, true, true, true, 1},  {0, true, false, false, 1},
      {1, true, false, true, 0},  {1, false, true, true, 1}, {1, false, false, false, 1},
      {2, true, false, true, 1},  {2, true, true, false, 1}, {2, false, false, false, 0},
      {3, true, true, false, 1},  {3, false, true, true, 1}, {3, false, false, false, 1},
      {4, false, true, true, 1},  {4, true, true, false, 0}, {4, false, false, false, 1},
  };
  Meta record;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "op " << c.op << " L " << c.left << " R " << c.right);
    int leftCalls = 0, rightCalls = 0;
    SN_Compound node(c.op, new Probe(c.left, &leftCalls), new Probe(c.right, &rightCalls));
    EXPECT_EQ(node.matches(&record), c.expected);
    EXPECT_EQ(leftCalls, 1);
    EXPECT_EQ(rightCalls, c.rightCalls);
  }

  CaptureGateway ui;
  int calls = 0;
  // Op 7 makes the compound false and reports one message.
  SN_Compound unknown(7, new Probe(true, &calls), new Probe(true, &calls));
  EXPECT_FALSE(unknown.matches(&record));
  EXPECT_EQ(ui.all(), "Unknown Operation in Search");

  ui.lines.clear();
  record.addTag(intTag("x", 1));
  record.addTag(intTag("x", 2));
  // Op 6 is unknown to the int compare: each tag named x reports a message and neither matches.
  EXPECT_FALSE(SN_IntTagCompare("x", 1, 6).matches(&record));
  ASSERT_EQ(ui.lines.size(), 2u);  // once for each tag of that name
  EXPECT_EQ(ui.lines[0], "Unknown Operation in SN_IntTagCompare");
}

TEST(Search, AddNodeBuildsLeftSideFirst) {
  auto search = newSearch();
  // Each addNode makes the old root the left child and the new node the right, joined by the given
  // op.
  search->addNode(new SN_FindStr("a"), 0);
  search->addNode(new SN_FindStr("b"), 1);
  search->addNode(new SN_FindStr("c"), 0);
  i4_string text("");
  EXPECT_STREQ(search->toText(text), "search(  (  ( a | b )  & c )  )");
  EXPECT_EQ(search->getRoot()->weight(), 30);

  SN_IntTagCompare bad("t", -3, 9);
  i4_string intText("");
  bad.toText(intText);
  // An unknown op prints as ER between the tag name and the value.
  EXPECT_EQ(intText, "tER-3");
  SN_StrTagCompare str("\x03", "Audio");
  i4_string strText("");
  str.toText(strText);
  EXPECT_EQ(strText, "\x03=Audio");
  EXPECT_EQ(str.weight() + SN_MatchAll().weight() + SN_IntTagCompare().weight(), 4);
}

TEST(Search, CloneIsDeepAndSetValueKeepsCase) {
  SN_Compound original(3, new SN_FindStr("One"), new SN_IntTagCompare("\x02", 5, 1));
  // The children are cloned too, so the copy's left child is a different object that encodes the
  // same way.
  std::unique_ptr<SearchNode> copy(original.clone());
  EXPECT_EQ(encode(copy.get()), encode(&original));
  auto* copyCompound = static_cast<SN_Compound*>(copy.get());
  EXPECT_NE(copyCompound->getLeft(), original.getLeft());

  SN_FindStr find("x");
  // setValue stores text as given, without the constructor's lower-casing.
  find.setValue("UPPER");
  EXPECT_STREQ(find.getText(), "UPPER");
  int32_t value = 42;
  SN_IntTagCompare number("n", 1, 0);
  number.setValue(&value);
  EXPECT_EQ(number.getValue(), 42);
}

TEST(Search, ExtractKeywordTakesTheFirstWord) {
  auto search = newSearch();
  search->addNode(new SN_FindStr("fat day tune"), 0);
  search->addNode(new SN_StrTagCompare("\x03", "Audio"), 0);
  // Takes the first word of the leftmost find node; the remaining words become find nodes chained
  // in with And.
  EXPECT_STREQ(search->extractKeyword(), "fat");
  i4_string text("");
  // The further words chain in order, each new one on the left.
  EXPECT_STREQ(search->toText(text), "search(  (  ( tune & day )  & \x03=Audio )  )");
  EXPECT_STREQ(search->extractKeyword(), "fat");  // only once

  auto single = newSearch();
  single->addNode(new SN_FindStr("alone"), 0);
  EXPECT_STREQ(single->extractKeyword(), "alone");
  ASSERT_NE(single->getRoot(), nullptr);
  // When the only node is consumed, a match-all node takes its place.
  EXPECT_EQ(single->getRoot()->kind, SearchKind::MatchAll);

  auto leftGone = newSearch();
  leftGone->addNode(new SN_FindStr("word"), 0);
  leftGone->addNode(new SN_IntTagCompare("\x02", 1, 0), 0);
  EXPECT_STREQ(leftGone->extractKeyword(), "word");
  // When the left side is consumed, the compound collapses to its right side.
  EXPECT_EQ(leftGone->getRoot()->kind, SearchKind::IntTagCompare);

  auto orSearch = newSearch();
  orSearch->addNode(new SN_FindStr("a b"), 0);
  orSearch->addNode(new SN_FindStr("c"), 1);
  // Under an Or it returns an empty string and leaves the compound root in place.
  EXPECT_STREQ(orSearch->extractKeyword(), "");
  EXPECT_EQ(orSearch->getRoot()->kind, SearchKind::Compound);

  auto none = newSearch();
  EXPECT_STREQ(none->extractKeyword(), "");
  EXPECT_EQ(none->getRoot(), nullptr);
}

TEST(Search, LongLocalChainsNeedNoDeepRecursion) {
  auto search = newSearch();
  // 200001 nodes joined by Or form a left chain 200000 compounds deep. Matching must not recurse
  // once per level, and after reset a second match must give the same answer; "hit" finds "a HIT"
  // by folding case.
  for (int i = 0; i < 200000; ++i) search->addNode(new SN_FindStr("zz"), 1);
  search->addNode(new SN_FindStr("hit"), 1);
  Meta record;
  record.addTag(stringTag("\x01", "a HIT"));
  EXPECT_TRUE(search->matches(&record));
  search->reset();
  EXPECT_TRUE(search->matches(&record));
}

}  // namespace
