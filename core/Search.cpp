/*
 * Builds, evaluates, copies, prints and encodes trees of search conditions. readSearchNodeLimited
 * reads a node from its kind byte and recurses through compound nodes, sharing one node budget
 * across the whole tree and counting compound depth. Each node class writes its kind and fields
 * with toNetwork and reads its fields with fromNetwork. Search owns the root and grows it on the
 * left with addNode. Its extractKeyword moves the first word of the leading string conditions into
 * a keyword, deleting nodes left with no words. Compound evaluation and destruction walk the left
 * spine with explicit stacks, since locally built trees form long left chains.
 */
#include "core/Search.h"

#include <cstdio>
#include <vector>

#include "foundation/LL.h"
#include "foundation/Meta.h"
#include "foundation/MetaTag.h"
#include "foundation/TypedList.h"
#include "foundation/UIGateway.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"

namespace {

// A copy of the text with A to Z lower-cased; every other byte unchanged.
i4_string lowered(const char* text) {
  i4_string copy(text);
  copy.to_lower();
  return copy;
}

// The tag's value, compared with A to Z lower-cased, contains the pattern as stored. An empty
// pattern matches any non-empty value; an empty or missing value matches nothing.
bool tagContains(MetaTag* tag, const char* pattern) {
  // Only string tags reach here, so the value is read as text.
  const char* value = static_cast<const char*>(tag->getValue());
  if (value == nullptr || *value == 0) return false;
  return i4_strstr_lower(value, pattern ? pattern : "") != nullptr;
}

bool sameTagName(MetaTag* tag, const char* name) {
  const char* own = tag->getOwnName();
  // Both names must be present; a missing name on either side never matches.
  return own != nullptr && name != nullptr && i4_strcmp(own, name) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading

SearchNode* readSearchNodeLimited(i4_file* stream, int depth, int& nodesLeft) {
  // The node is declared outside the try so the catch can free a node that was partly read when
  // the stream raised.
  SearchNode* node = nullptr;
  try {
    uint8_t kind = stream->read_8();
    // An unknown kind is rejected after consuming only its byte, before it counts against the node
    // budget.
    if (kind > SearchKind::MatchAll) return nullptr;
    // The counter is shared by reference across the whole tree: with kMaxSearchNodes at 1024,
    // reading the 1025th node fails and the whole read fails with it.
    if (--nodesLeft < 0) return nullptr;
    bool ok;
    switch (kind) {
      case SearchKind::Compound: {
        // The depth check comes before allocation. A top-level compound reads its children at
        // depth 1, so at most kMaxSearchDepth compounds can nest.
        if (depth >= kMaxSearchDepth) return nullptr;
        auto* compound = new SN_Compound();
        node = compound;
        // Children are read through readBody with the shared counter and the next depth, unlike a
        // standalone fromNetwork, which starts a fresh budget.
        ok = compound->readBody(stream, depth + 1, nodesLeft);
        break;
      }
      case SearchKind::FindStr:
        node = new SN_FindStr();
        ok = node->fromNetwork(stream);
        break;
      case SearchKind::StrTagCompare:
        node = new SN_StrTagCompare();
        ok = node->fromNetwork(stream);
        break;
      case SearchKind::IntTagCompare:
        node = new SN_IntTagCompare();
        ok = node->fromNetwork(stream);
        break;
      // Only kind 4 can reach here, since larger kinds were rejected above.
      default:
        node = new SN_MatchAll();
        ok = true;
        break;
    }
    if (!ok) {
      // For a compound, deleting it frees whichever children were read before the failure.
      delete node;
      return nullptr;
    }
    return node;
  } catch (const i4_err&) {
    delete node;
    return nullptr;
  }
}

SearchNode* readSearchNode(i4_file* stream) {
  // Each top-level read gets a fresh node budget.
  int nodesLeft = kMaxSearchNodes;
  return readSearchNodeLimited(stream, 0, nodesLeft);
}

// ---------------------------------------------------------------------------------------------
// SN_Compound

SN_Compound::SN_Compound() : SearchNode(SearchKind::Compound) {}

SN_Compound::SN_Compound(int op, SearchNode* left, SearchNode* right)
    : SearchNode(SearchKind::Compound), left_(left), right_(right), op_(op) {}

SN_Compound::~SN_Compound() {
  // Trees built locally grow on the left with every node added (a filter file of many lines is
  // one long chain), so the children are taken apart with an explicit stack, not by recursion.
  std::vector<SearchNode*> pending{left_, right_};
  left_ = right_ = nullptr;
  while (!pending.empty()) {
    SearchNode* node = pending.back();
    pending.pop_back();
    if (node == nullptr) continue;
    if (node->kind == SearchKind::Compound) {
      auto* compound = static_cast<SN_Compound*>(node);
      pending.push_back(compound->left_);
      pending.push_back(compound->right_);
      // A child's fields are cleared before it is deleted, so its own destructor finds no children
      // and does not recurse.
      compound->left_ = compound->right_ = nullptr;
    }
    delete node;
  }
}

SearchNode* SN_Compound::clone() const {
  // Each present child is cloned; a missing child stays null in the copy.
  SearchNode* right = right_ ? right_->clone() : nullptr;
  SearchNode* left = left_ ? left_->clone() : nullptr;
  return new SN_Compound(op_, left, right);
}

bool SN_Compound::combine(bool left, Meta* record) {
  // R is evaluated lazily and only when the operator needs it. A missing right child counts as
  // false, so Or with a true L returns true without touching R.
  auto right = [&] { return right_ != nullptr && right_->matches(record); };
  switch (op_) {
    case SearchOp::And:
      return left && right();
    case SearchOp::Or:
      return left || right();
    case SearchOp::AndNot:
      return left && !right();
    case SearchOp::Xor: {
      bool r = right();
      return left != r;
    }
    case SearchOp::NotLAndR:
      return !left && right();
    default:
      // An unknown operator, such as one read from the network, prints a message and yields false.
      getUIGateway()->print("Unknown Operation in Search");
      return false;
  }
}

bool SN_Compound::matches(Meta* record) {
  // Walk down the left spine first and fold upwards, so that a long chain of nodes added one by
  // one is evaluated without deep recursion; the evaluation order is that of the plain recursion.
  std::vector<SN_Compound*> spine;
  SearchNode* node = this;
  while (node != nullptr && node->kind == SearchKind::Compound) {
    spine.push_back(static_cast<SN_Compound*>(node));
    node = static_cast<SN_Compound*>(node)->left_;
  }
  // A missing leftmost node counts as false. For ((A & B) | C) the spine is [|, &]; A is evaluated
  // first, then folded through & with B and then through | with C.
  bool result = node != nullptr && node->matches(record);
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) result = (*it)->combine(result, record);
  return result;
}

SearchNode* SN_Compound::extractKeyword(i4_string& keyword) {
  // Only And compounds with both children are searched; any other node is returned intact and the
  // keyword is left as it was.
  if (op_ != SearchOp::And || left_ == nullptr || right_ == nullptr) return this;
  SearchNode* left = left_->extractKeyword(keyword);
  if (left == nullptr) {
    SearchNode* right = right_;
    left_ = right_ = nullptr;
    // The children are detached first, so deleting this compound frees only itself; the caller
    // must replace its pointer with the returned node.
    delete this;
    return right;
  }
  left_ = left;
  // Once the left side has supplied a keyword, the right side is left untouched.
  if (!isEmptyString(keyword)) return this;
  SearchNode* right = right_->extractKeyword(keyword);
  if (right == nullptr) {
    SearchNode* kept = left_;
    left_ = right_ = nullptr;
    delete this;
    return kept;
  }
  right_ = right;
  return this;
}

bool SN_Compound::toNetwork(i4_file* stream) {
  // An incomplete compound refuses before any byte is written.
  if (left_ == nullptr || right_ == nullptr) return false;
  try {
    stream->write_8(kind);
    stream->write_8(static_cast<uint32_t>(op_));
  } catch (const i4_err&) {
    return false;
  }
  if (!left_->toNetwork(stream)) return false;
  return right_->toNetwork(stream);
}

bool SN_Compound::fromNetwork(i4_file* stream) {
  // The compound counts itself as one node at depth 1, so reading it directly gets the same limits
  // as reading it through readSearchNode.
  int nodesLeft = kMaxSearchNodes - 1;
  try {
    return readBody(stream, 1, nodesLeft);
  } catch (const i4_err&) {
    return false;
  }
}

bool SN_Compound::readBody(i4_file* stream, int depth, int& nodesLeft) {
  // Children of an earlier read are replaced, not leaked.
  delete left_;
  delete right_;
  left_ = right_ = nullptr;
  // The operator byte is kept as read. A value outside SearchOp makes combine print and yield
  // false, and makes opChar show '?'.
  op_ = stream->read_8();
  left_ = readSearchNodeLimited(stream, depth, nodesLeft);
  if (left_ == nullptr) return false;
  right_ = readSearchNodeLimited(stream, depth, nodesLeft);
  return right_ != nullptr;
}

int SN_Compound::networkSize() const {
  // The 2 is the kind byte and the operator byte.
  return (left_ ? left_->networkSize() : 0) + (right_ ? right_->networkSize() : 0) + 2;
}

int SN_Compound::weight() const {
  // Compounds add no weight of their own; only leaves count, so A & B with two FindStr leaves
  // weighs 20.
  return (left_ ? left_->weight() : 0) + (right_ ? right_->weight() : 0);
}

char SN_Compound::opChar(int op) {
  switch (op) {
    case SearchOp::And:
      return '&';
    case SearchOp::Or:
      return '|';
    case SearchOp::AndNot:
      return '!';
    case SearchOp::Xor:
      return 'x';
    case SearchOp::NotLAndR:
      return '~';
    default:
      return '?';
  }
}

void SN_Compound::toText(i4_string& text) const {
  text.append(" ( ");
  if (left_) left_->toText(text);
  // The operator is written with a blank on each side, so A & B becomes " ( a & b ) ".
  const char middle[] = {' ', opChar(op_), ' ', 0};
  text.append(middle);
  if (right_) right_->toText(text);
  text.append(" ) ");
}

// ---------------------------------------------------------------------------------------------
// SN_FindStr

SN_FindStr::SN_FindStr() : SearchNode(SearchKind::FindStr) {}

// The text is lowered because tagContains compares against a lowered value; a capital letter in
// the pattern could never match.
SN_FindStr::SN_FindStr(const char* text) : SearchNode(SearchKind::FindStr), text_(lowered(text)) {}

SearchNode* SN_FindStr::clone() const {
  return new SN_FindStr(text_.c_str());
}

bool SN_FindStr::matches(Meta* record) {
  if (record == nullptr) return false;
  // Only string tags are searched; the first tag containing the text ends the search.
  for (MetaTag* tag : ListView<MetaTag>(record->getTagList())) {
    if (tag->getType() == MetaTagType::String && tagContains(tag, text_.c_str())) return true;
  }
  return false;
}

SearchNode* SN_FindStr::extractKeyword(i4_string& keyword) {
  // Words are split at blanks into tokens of the size the console uses.
  char word[256];
  SearchNode* result = nullptr;
  bool first = true;
  int position = 0;
  const char* text = text_.c_str() ? text_.c_str() : "";
  while (position >= 0) {
    // A token return of 0 ends the loop. If the text has no token, the keyword is left unchanged.
    int next = i4_next_token(text, " ", position, word, sizeof word);
    if (next == 0) break;
    if (first) {
      keyword = word;
      first = false;
    } else {
      SearchNode* node = new SN_FindStr(word);
      // Each new word goes on the left of an And: "a b c d" gives keyword "a" and And(d, And(c,
      // b)). A single word leaves nothing, so null is returned.
      result = result ? new SN_Compound(SearchOp::And, node, result) : node;
    }
    position = next;
  }
  // This node is always deleted; its words now live only in the keyword and any new nodes.
  delete this;
  return result;
}

bool SN_FindStr::toNetwork(i4_file* stream) {
  try {
    stream->write_8(kind);
    i4_string::write(text_.c_str(), stream);
    return true;
  } catch (const i4_err&) {
    return false;
  }
}

bool SN_FindStr::fromNetwork(i4_file* stream) {
  try {
    // The length is capped and the text lowered, for the same reason as in the text constructor.
    text_ = i4_string::read_max(kMaxSearchTextLength, stream);
    text_.to_lower();
    return true;
  } catch (const i4_err&) {
    return false;
  }
}

int SN_FindStr::networkSize() const {
  // The 3 is the kind byte plus the u16 length.
  return i4_strlen(text_.c_str()) + 3;
}

void SN_FindStr::setValue(const void* value) {
  // The text is stored as given, without lowering.
  text_ = static_cast<const char*>(value);
}

void SN_FindStr::toText(i4_string& text) const {
  text.append(text_.c_str());
}

// ---------------------------------------------------------------------------------------------
// SN_StrTagCompare

SN_StrTagCompare::SN_StrTagCompare() : SearchNode(SearchKind::StrTagCompare) {}

SN_StrTagCompare::SN_StrTagCompare(const char* tagName, const char* value)
    : SearchNode(SearchKind::StrTagCompare), value_(value), tagName_(tagName) {}

SearchNode* SN_StrTagCompare::clone() const {
  return new SN_StrTagCompare(tagName_.c_str(), value_.c_str());
}

bool SN_StrTagCompare::matches(Meta* record) {
  if (record == nullptr) return false;
  for (MetaTag* tag : ListView<MetaTag>(record->getTagList())) {
    if (tag->getType() == MetaTagType::String && sameTagName(tag, tagName_.c_str()) &&
        tagContains(tag, value_.c_str()))
      return true;
  }
  return false;
}

bool SN_StrTagCompare::toNetwork(i4_file* stream) {
  try {
    stream->write_8(kind);
    i4_string::write(value_.c_str(), stream);
    i4_string::write(tagName_.c_str(), stream);
    return true;
  } catch (const i4_err&) {
    return false;
  }
}

bool SN_StrTagCompare::fromNetwork(i4_file* stream) {
  try {
    // The value is capped and lowered as in SN_FindStr; the tag name is read with i4_string::read
    // and keeps its case for the exact name match.
    value_ = i4_string::read_max(kMaxSearchTextLength, stream);
    value_.to_lower();
    tagName_ = i4_string::read(stream);
    return true;
  } catch (const i4_err&) {
    return false;
  }
}

int SN_StrTagCompare::networkSize() const {
  // The 5 is the kind byte plus two u16 lengths.
  return i4_strlen(value_.c_str()) + i4_strlen(tagName_.c_str()) + 5;
}

void SN_StrTagCompare::setValue(const void* value) {
  value_ = static_cast<const char*>(value);
}

void SN_StrTagCompare::toText(i4_string& text) const {
  text.append(tagName_.c_str());
  text.append("=");
  text.append(value_.c_str());
}

// ---------------------------------------------------------------------------------------------
// SN_IntTagCompare

SN_IntTagCompare::SN_IntTagCompare() : SearchNode(SearchKind::IntTagCompare) {}

SN_IntTagCompare::SN_IntTagCompare(const char* tagName, int32_t value, int op)
    : SearchNode(SearchKind::IntTagCompare), value_(value), tagName_(tagName), op_(op) {}

SearchNode* SN_IntTagCompare::clone() const {
  return new SN_IntTagCompare(tagName_.c_str(), value_, op_);
}

bool SN_IntTagCompare::matches(Meta* record) {
  if (record == nullptr) return false;
  for (MetaTag* tag : ListView<MetaTag>(record->getTagList())) {
    // Only int tags of that name are tested; any one satisfying the operator makes the record
    // match.
    if (tag->getType() != MetaTagType::Int || !sameTagName(tag, tagName_.c_str())) continue;
    int32_t t = *static_cast<int32_t*>(tag->getValue());
    bool hit;
    switch (op_) {
      case IntCompareOp::Equal:
        hit = t == value_;
        break;
      case IntCompareOp::Greater:
        hit = t > value_;
        break;
      case IntCompareOp::Less:
        hit = t < value_;
        break;
      case IntCompareOp::GreaterEqual:
        hit = t >= value_;
        break;
      case IntCompareOp::LessEqual:
        hit = t <= value_;
        break;
      case IntCompareOp::NotEqual:
        hit = t != value_;
        break;
      default:
        // An unknown operator prints once per matching tag and counts as no hit.
        getUIGateway()->print("Unknown Operation in SN_IntTagCompare");
        hit = false;
        break;
    }
    if (hit) return true;
  }
  return false;
}

bool SN_IntTagCompare::toNetwork(i4_file* stream) {
  try {
    stream->write_8(kind);
    // The field order follows the encoding: value, operator, then the tag name.
    stream->write_32(static_cast<uint32_t>(value_));
    stream->write_8(static_cast<uint32_t>(op_));
    i4_string::write(tagName_.c_str(), stream);
    return true;
  } catch (const i4_err&) {
    return false;
  }
}

bool SN_IntTagCompare::fromNetwork(i4_file* stream) {
  try {
    value_ = static_cast<int32_t>(stream->read_32());
    op_ = stream->read_8();
    tagName_ = i4_string::read(stream);
    return true;
  } catch (const i4_err&) {
    return false;
  }
}

int SN_IntTagCompare::networkSize() const {
  // The 8 is the kind byte, four value bytes, the operator byte and the u16 length.
  return i4_strlen(tagName_.c_str()) + 8;
}

void SN_IntTagCompare::setValue(const void* value) {
  if (value != nullptr) value_ = *static_cast<const int32_t*>(value);
}

const char* SN_IntTagCompare::opText(int op) {
  static const char* const texts[] = {"=", ">", "<", ">=", "<=", "!="};
  // The table index is the IntCompareOp value; anything outside 0 to 5 shows as "ER".
  return op >= 0 && op <= 5 ? texts[op] : "ER";
}

void SN_IntTagCompare::toText(i4_string& text) const {
  char number[16];
  // Sixteen bytes fit any int32 in decimal. For example, tag "size" with operator 3 and value 100
  // gives "size>=100".
  std::snprintf(number, sizeof number, "%d", value_);
  text.append(tagName_.c_str());
  text.append(opText(op_));
  text.append(number);
}

// ---------------------------------------------------------------------------------------------
// SN_MatchAll

bool SN_MatchAll::toNetwork(i4_file* stream) {
  try {
    // Only the kind byte is written, matching the size of 1.
    stream->write_8(kind);
    return true;
  } catch (const i4_err&) {
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Search

Search::~Search() {
  // Deleting the root frees the whole tree.
  delete root_;
}

void Search::addNode(SearchNode* node, int op) {
  if (node == nullptr) return;
  // Adding A, then B with Or, then C with And gives And(Or(A, B), C), so the tree grows on its
  // left.
  root_ = root_ == nullptr ? node : new SN_Compound(op, root_, node);
}

void Search::reset() {
  delete root_;
  root_ = nullptr;
  // The keyword is cleared too, so extractKeyword can run again on a new tree.
  keyword_ = "";
}

bool Search::matches(Meta* record) {
  // A search with no root matches every record.
  return root_ == nullptr || root_->matches(record);
}

bool Search::toNetwork(i4_file* stream) {
  return root_ != nullptr && root_->toNetwork(stream);
}

bool Search::fromNetwork(i4_file* stream) {
  // The old tree and keyword are dropped first, so a failed read leaves the search empty.
  reset();
  root_ = readSearchNode(stream);
  return root_ != nullptr;
}

int Search::networkSize() {
  return root_ ? root_->networkSize() : 0;
}

const char* Search::extractKeyword() {
  // Extraction runs only while the keyword is empty; later calls just return it.
  if (root_ != nullptr && isEmptyString(keyword_)) {
    // For a single FindStr "foo bar", the keyword becomes "foo" and the root becomes
    // FindStr("bar").
    root_ = root_->extractKeyword(keyword_);
    // When nothing is left, such as a single word "foo", the root becomes SN_MatchAll, so
    // toNetwork still has a root to write.
    if (root_ == nullptr) root_ = new SN_MatchAll();
  }
  return keyword_.c_str();
}

const char* Search::toText(i4_string& text) const {
  text.append("search( ");
  // Without a root, the text is just "search(  )".
  if (root_) root_->toText(text);
  text.append(" )");
  return text.c_str();
}
