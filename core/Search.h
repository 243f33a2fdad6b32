#pragma once
// Search expressions: a tree of conditions on records. The same tree is sent to index servers,
// received from the remote controller and evaluated locally against file records (the result
// filter, FileList::collectMatches).
//
// Encoding, prefix order, little-endian, strings as u16 length + bytes:
//   kind 0  u8 operator, left node, right node
//   kind 1  string text
//   kind 2  string value, string tag name
//   kind 3  u32 value, u8 operator, string tag name
//   kind 4  nothing
#include <cstdint>

#include "foundation/RefCounter.h"
#include "v4oru/string/string.h"

class i4_file;
class Meta;

// Texts and values read from the network keep at most this many characters.
constexpr int kMaxSearchTextLength = 200;
// Compound nodes nest at most this deep in an expression read from outside; reading recurses once
// per level, so the bound keeps a hostile server or controller from exhausting the stack.
constexpr int kMaxSearchDepth = 32;
// An expression read from outside has at most this many nodes.
constexpr int kMaxSearchNodes = 1024;

namespace SearchKind {
constexpr uint8_t Compound = 0;
constexpr uint8_t FindStr = 1;
constexpr uint8_t StrTagCompare = 2;
constexpr uint8_t IntTagCompare = 3;
constexpr uint8_t MatchAll = 4;
}  // namespace SearchKind

// Operators of SN_Compound (L the left node's result, R the right's).
namespace SearchOp {
constexpr int And = 0;       // R only when L is true
constexpr int Or = 1;        // R only when L is false
constexpr int AndNot = 2;    // L AND NOT R; R only when L is true
constexpr int Xor = 3;       // both, always
constexpr int NotLAndR = 4;  // NOT L AND R; R only when L is false
}  // namespace SearchOp

// Operators of SN_IntTagCompare: the record's value t against the node's value v, signed.
namespace IntCompareOp {
constexpr int Equal = 0;         // t == v
constexpr int Greater = 1;       // t > v
constexpr int Less = 2;          // t < v
constexpr int GreaterEqual = 3;  // t >= v
constexpr int LessEqual = 4;     // t <= v
constexpr int NotEqual = 5;      // t != v
}  // namespace IntCompareOp

class SearchNode {
 public:
  explicit SearchNode(uint8_t kind) : kind(kind) {}
  virtual ~SearchNode() = default;
  SearchNode(const SearchNode&) = delete;
  SearchNode& operator=(const SearchNode&) = delete;

  // A deep copy.
  virtual SearchNode* clone() const = 0;
  virtual bool matches(Meta* record) = 0;
  // Moves the first word of the expression's text into keyword. Returns what replaces this node:
  // itself, another node, or null when nothing is left (this node is then deleted).
  virtual SearchNode* extractKeyword(i4_string& keyword) {
    (void)keyword;
    return this;
  }
  // Writes the kind byte and the fields.
  virtual bool toNetwork(i4_file* stream) = 0;
  // Reads everything after the kind byte.
  virtual bool fromNetwork(i4_file* stream) = 0;
  virtual int networkSize() const = 0;
  // The text (string kinds) or a pointer to an int32_t (the integer kind); others ignore it.
  virtual void setValue(const void* value) { (void)value; }
  virtual int weight() const = 0;
  // Appends the node's text form.
  virtual void toText(i4_string& text) const = 0;

  const uint8_t kind;
};

class SN_Compound : public SearchNode {
 public:
  // For reading: operator 0, no children.
  SN_Compound();
  // Takes ownership of both nodes.
  SN_Compound(int op, SearchNode* left, SearchNode* right);
  ~SN_Compound() override;

  SearchNode* clone() const override;
  bool matches(Meta* record) override;
  SearchNode* extractKeyword(i4_string& keyword) override;
  bool toNetwork(i4_file* stream) override;
  bool fromNetwork(i4_file* stream) override;
  int networkSize() const override;
  int weight() const override;
  void toText(i4_string& text) const override;

  int getOp() const { return op_; }
  SearchNode* getLeft() const { return left_; }
  SearchNode* getRight() const { return right_; }

  // The character of an operator in the text form.
  static char opChar(int op);

 private:
  friend SearchNode* readSearchNodeLimited(i4_file* stream, int depth, int& nodesLeft);
  bool readBody(i4_file* stream, int depth, int& nodesLeft);
  // One operator applied to L, asking for R only when the operator needs it.
  bool combine(bool left, Meta* record);

  SearchNode* left_ = nullptr;
  SearchNode* right_ = nullptr;
  int op_ = 0;
};

class SN_FindStr : public SearchNode {
 public:
  SN_FindStr();
  // The text with A to Z lower-cased.
  explicit SN_FindStr(const char* text);

  SearchNode* clone() const override;
  // True when some string tag contains the text (the tag's letters lower-cased).
  bool matches(Meta* record) override;
  SearchNode* extractKeyword(i4_string& keyword) override;
  bool toNetwork(i4_file* stream) override;
  bool fromNetwork(i4_file* stream) override;
  int networkSize() const override;
  void setValue(const void* value) override;
  int weight() const override { return 10; }
  void toText(i4_string& text) const override;

  const char* getText() const { return text_.c_str(); }

 private:
  i4_string text_;
};

class SN_StrTagCompare : public SearchNode {
 public:
  SN_StrTagCompare();
  // Copies of both; the value keeps its case.
  SN_StrTagCompare(const char* tagName, const char* value);

  SearchNode* clone() const override;
  // True when some string tag of exactly that own name contains the value.
  bool matches(Meta* record) override;
  bool toNetwork(i4_file* stream) override;
  bool fromNetwork(i4_file* stream) override;
  int networkSize() const override;
  void setValue(const void* value) override;
  int weight() const override { return 3; }
  void toText(i4_string& text) const override;

  const char* getValue() const { return value_.c_str(); }
  const char* getTagName() const { return tagName_.c_str(); }

 private:
  i4_string value_;
  i4_string tagName_;
};

class SN_IntTagCompare : public SearchNode {
 public:
  SN_IntTagCompare();
  SN_IntTagCompare(const char* tagName, int32_t value, int op);

  SearchNode* clone() const override;
  // True when some int tag of that own name satisfies the operator.
  bool matches(Meta* record) override;
  bool toNetwork(i4_file* stream) override;
  bool fromNetwork(i4_file* stream) override;
  int networkSize() const override;
  void setValue(const void* value) override;
  int weight() const override { return 1; }
  void toText(i4_string& text) const override;

  int32_t getValue() const { return value_; }
  int getOp() const { return op_; }
  const char* getTagName() const { return tagName_.c_str(); }

  static const char* opText(int op);

 private:
  int32_t value_ = 0;
  i4_string tagName_;
  int op_ = 0;
};

class SN_MatchAll : public SearchNode {
 public:
  SN_MatchAll() : SearchNode(SearchKind::MatchAll) {}

  SearchNode* clone() const override { return new SN_MatchAll(); }
  bool matches(Meta* record) override {
    (void)record;
    return true;
  }
  bool toNetwork(i4_file* stream) override;
  bool fromNetwork(i4_file* stream) override {
    (void)stream;
    return true;
  }
  int networkSize() const override { return 1; }
  int weight() const override { return 0; }
  void toText(i4_string& text) const override { text.append("*"); }
};

// Reads one node: null for a kind byte outside 0 to 4 (nothing more read), for a node that fails
// to read, for one nested deeper than kMaxSearchDepth or beyond kMaxSearchNodes, and when the
// stream raises the platform error. Never throws.
SearchNode* readSearchNode(i4_file* stream);

class Search : public RefCounter {
 public:
  Search() = default;
  ~Search() override;

  // The first node becomes the root; each later one makes the root SN_Compound(op, old root,
  // node). Takes ownership of the node.
  void addNode(SearchNode* node, int op);
  // Deletes the root and empties the keyword.
  void reset();
  // A search without a root matches every record.
  bool matches(Meta* record);

  // The root's encoding; false, and nothing written, without a root.
  virtual bool toNetwork(i4_file* stream);
  // Resets, then reads a root; true when one was read.
  virtual bool fromNetwork(i4_file* stream);
  // The root's size; 0 without a root.
  virtual int networkSize();

  // Once per search: moves the first word of its text into the keyword (a search left without a
  // condition becomes SN_MatchAll). Returns the keyword's text.
  const char* extractKeyword();
  // Appends "search( ", the root's text form, " )"; returns the text.
  const char* toText(i4_string& text) const;

  SearchNode* getRoot() const { return root_; }
  const char* getKeyword() const { return keyword_.c_str(); }

 private:
  i4_string keyword_;
  SearchNode* root_ = nullptr;
};
