/*
 * Encodes and decodes one server record in two forms, network (16 reserved bytes, then IP and
 * port) and disk (IP and port), each followed by the tag list that Meta handles. Decoding ends in
 * syncFromTags, which reads priority and failures back from their tags and recomputes the score;
 * writing to disk first stores failures in the history tag. The setters keep the ping, failures
 * and priority fields in step with their tags. The kept tags are bounded in addReadTag, copyFrom
 * and takeServerTags: an oversized tag is never kept, the seven tags the client uses always have a
 * place, and other names share what kMaxServerTags leaves.
 */
#include "servers/ServerMeta.h"

#include <cstring>
#include <iterator>
#include <memory>

#include "foundation/DecodeBudget.h"
#include "foundation/IpAddress.h"
#include "foundation/MetaTag.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"

namespace {
// Tags that syncFromTags sets: ping, users and files.
constexpr int kSyncedTags = 3;
}  // namespace

bool ServerMeta::toNetwork(i4_file* stream) {
  try {
    static const uint8_t reserved[16] = {};
    stream->write(reserved, 16);
    stream->write_32(ip);
    stream->write_16(static_cast<uint32_t>(port));
  } catch (const i4_err&) {
    return false;
  }
  return Meta::toNetwork(stream);
}

bool ServerMeta::fromNetwork(i4_file* stream) {
  try {
    uint8_t reserved[16];
    stream->readAll(reserved, 16);
    ip = stream->read_32();
    port = stream->read_16();
  } catch (const i4_err&) {
    return false;
  }
  // The tags that syncFromTags adds count against the frame's decode budget like those read.
  if (!Meta::fromNetwork(stream) || !DecodeBudget::charge(kSyncedTags * DecodeBudget::kTagCost))
    return false;
  // Runs only once the budget charge has passed, so a frame over budget never gains the three
  // synced tags.
  syncFromTags();
  return true;
}

bool ServerMeta::toBytes(i4_file* stream) {
  // Done before the head is written, so the disk copy carries the failure count that syncFromTags
  // reads back on the next load.
  setIntTagById(TagId::History, failures);
  try {
    stream->write_32(ip);
    stream->write_16(static_cast<uint32_t>(port));
  } catch (const i4_err&) {
    return false;
  }
  return Meta::toBytes(stream);
}

bool ServerMeta::fromDisk(i4_file* stream) {
  try {
    ip = stream->read_32();
    port = stream->read_16();
  } catch (const i4_err&) {
    return false;
  }
  if (!Meta::fromDisk(stream)) return false;
  syncFromTags();
  return true;
}

int ServerMeta::getSize() {
  // 22 is the network head: 16 reserved bytes, a u32 IP and a u16 port.
  return Meta::getSize() + 22;
}

void ServerMeta::copyFrom(const Meta* other) {
  // The self check keeps clearTags from emptying the list that the loop below walks.
  if (other == nullptr || other == this) return;
  clearTags();
  LLNode* cursor = nullptr;
  while (void* item = LL::next(other->getTagList(), cursor)) {
    auto* tag = static_cast<MetaTag*>(item);
    // Where the source holds two tags of one name, only the first is kept; tags the bound refuses
    // are dropped.
    if (findTag(tag->getOwnName()) == nullptr && hasRoomFor(tag)) tags_.append(tag->clone());
  }
  const auto* server = dynamic_cast<const ServerMeta*>(other);
  // Another kind of Meta gives tags only; every field here keeps its value.
  if (server == nullptr) return;
  ping = server->ping;
  failures = server->failures;
  priority = server->priority;
  score = server->score;
  timer = server->timer;
  ip = server->ip;
  port = server->port;
}

void ServerMeta::setIntTag(const char* name, int value) {
  int32_t v = value;
  setTag(name, &v, MetaTagType::Int);
}

void ServerMeta::setIntTagById(int id, int value) {
  int32_t v = value;
  // Made from the table, so that the tag shows under its table name like one read from a file.
  setTagById(id, &v);
}

void ServerMeta::syncFromTags() {
  // Priority is read before computeScore runs, while the ping field itself stays, so the score
  // still reflects the last answer.
  priority = getTagIntById(TagId::Pref);
  failures = getTagIntById(TagId::History);
  setIntTagById(TagId::Ping, 0);
  setIntTag(kUsersTag, 0);
  setIntTag(kFilesTag, 0);
  computeScore();
}

int64_t ServerMeta::priorityBase() const {
  // Priority 0 gives 2,000,000 and -2 gives 1,000,000; any other value is multiplied by 3,000,000,
  // so 1 gives 3,000,000 and -1 gives -3,000,000, below -2.
  if (priority == 0) return 2000000;
  if (priority == -2) return 1000000;
  return static_cast<int64_t>(priority) * 3000000;
}

void ServerMeta::computeScore() {
  // Only a ping above 1 scores; 1 (never asked) and 0 (request out) give 0. Priority 0 with ping
  // 250: 2,000,000 - 250 + 100,000 = 2,099,750.
  score = ping > 1 ? priorityBase() - ping + 100000 : 0;
}

void ServerMeta::setPing(int value) {
  // A value of 0 marks a request going out, so it leaves failures alone.
  if (value != 0) {
    failures = 0;
    setIntTagById(TagId::History, 0);
  }
  ping = value;
  computeScore();
  setIntTagById(TagId::Ping, value);
}

void ServerMeta::setPriority(int value) {
  priority = value;
  setIntTagById(TagId::Pref, value);
  computeScore();
}

void ServerMeta::setUsersFiles(int users, int files) {
  setIntTag(kUsersTag, users);
  setIntTag(kFilesTag, files);
}

bool ServerMeta::isSameServer(const ServerMeta* other) const {
  return other != nullptr && ip != 0 && ip == other->ip && port == other->port;
}

bool ServerMeta::setAddress(const char* dotted, int newPort) {
  // The port is set even when the text does not parse and false is returned.
  port = newPort;
  ip = ipFromString(dotted);
  return ip != 0;
}

const char* ServerMeta::displayName(i4_string& text) const {
  const char* name = getName();
  if (name != nullptr)
    text = name;
  else
    ipToString(ip, text);
  // The pointer lives in the caller's text, so it is valid only while that string is unchanged.
  return text.c_str();
}

bool ServerMeta::isListable(uint32_t ip, int port) {
  return ip != 0 && port > 0 && port <= 0xFFFF;
}

bool ServerMeta::hasUdpPort(int port) {
  return port > 0 && port <= kMaxUdpServerPort;
}

namespace {

// The tags the client uses in a server record: the name and description it shows, and the figures
// it keeps itself, which are not a server's to set. Each has its place whatever the bound.
struct UsedTag {
  // Its tag-name-table entry, or 0 for a named tag.
  int id;
  const char* named;
  bool clientKept;
};

constexpr UsedTag kUsedTags[] = {
    {TagId::Name, nullptr, false}, {TagId::Description, nullptr, false},
    {TagId::Ping, nullptr, true},  {TagId::History, nullptr, true},
    {TagId::Pref, nullptr, true},  {0, kUsersTag, true},
    {0, kFilesTag, true},
};
constexpr int kUsedTagCount = static_cast<int>(std::size(kUsedTags));
// With 7 used tags, 17 places remain for tags of other names.
static_assert(kUsedTagCount < ServerMeta::kMaxServerTags, "the bound leaves no room for others");

const UsedTag* findUsedTag(const char* name) {
  if (name == nullptr) return nullptr;
  for (const UsedTag& used : kUsedTags) {
    const char* own = used.id != 0 ? tagOneByteName(used.id) : used.named;
    if (std::strcmp(own, name) == 0) return &used;
  }
  return nullptr;
}

bool isUsedTag(const char* name) {
  return findUsedTag(name) != nullptr;
}

bool isClientKeptTag(const char* name) {
  const UsedTag* used = findUsedTag(name);
  return used != nullptr && used->clientKept;
}

}  // namespace

bool ServerMeta::hasRoomFor(MetaTag* tag) const {
  // Size is checked first, so even a used tag is refused when its encoding exceeds 256 bytes.
  if (tag->getSize() > kMaxServerTagBytes) return false;
  if (isUsedTag(tag->getOwnName())) return true;
  int others = 0;
  LLNode* cursor = nullptr;
  while (void* item = LL::next(&tags_, cursor)) {
    if (!isUsedTag(static_cast<MetaTag*>(item)->getOwnName())) ++others;
  }
  // With 16 other tags present a new one fits; with 17 it does not.
  return others < kMaxServerTags - kUsedTagCount;
}

void ServerMeta::addReadTag(MetaTag* tag) {
  // Owned from here: a refused tag is deleted when read leaves scope.
  std::unique_ptr<MetaTag> read(tag);
  if (findTag(read->getOwnName()) != nullptr || !hasRoomFor(read.get())) return;
  tags_.append(read.release());
}

void ServerMeta::takeServerTags(const Meta& from) {
  // Walking its own tag list while removing from it is avoided by the self check.
  if (&from == this) return;
  LLNode* cursor = nullptr;
  while (void* item = LL::next(from.getTagList(), cursor)) {
    auto* tag = static_cast<MetaTag*>(item);
    const char* name = tag->getOwnName();
    if (name == nullptr || isClientKeptTag(name)) continue;
    if (tag->getSize() > kMaxServerTagBytes) continue;
    // A tag of a name already here takes its place (moved to the end, as it always was); a new
    // name needs room.
    if (findTag(name) != nullptr) {
      // Removing first means a replaced name needs no room check, since the count of other tags
      // does not grow.
      removeTag(name);
    } else if (!hasRoomFor(tag)) {
      continue;
    }
    addTag(tag->clone());
  }
}

bool ServerMeta::compareScore(void* a, void* b) {
  // A null a never comes first and a null b always goes after, so nulls sort last.
  if (a == nullptr) return false;
  if (b == nullptr) return true;
  return static_cast<ServerMeta*>(b)->score < static_cast<ServerMeta*>(a)->score;
}
