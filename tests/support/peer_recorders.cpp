/*
 * Test doubles for the peer protocol's callbacks. Each callback turns its arguments into one text
 * line in a shared EventLog, so a test can compare the log with the lines it expects. The services
 * double can also be set up with canned answers: file sizes, part maps, shared files and a friend
 * or chat verdict. RecordingListener can also keep a reference on each peer it is told about.
 * Hashes are logged only by their first byte, so tests give each file a distinct first byte.
 */
#include "support/peer_recorders.h"

#include <algorithm>
#include <cstdio>

#include "core/FileMeta.h"
#include "core/UserMeta.h"
#include "foundation/BitField.h"
#include "foundation/MetaTag.h"
#include "transfers/peers/Peer.h"
#include "v4oru/file/file.h"

namespace testsupport {

namespace {
// Only hash[0] is formatted, e.g. a hash starting 0x1f gives "1f"; four chars fit two hex digits
// and the terminator.
std::string hex(const uint8_t* hash) {
  char text[4];
  std::snprintf(text, sizeof text, "%02x", hash[0]);
  return text;
}

// A null peer logs as "(null)" instead of being dereferenced, so callbacks with no peer can still
// be recorded.
const char* nameOf(Peer* peer) {
  return peer ? peer->getName() : "(null)";
}
}  // namespace

void EventLog::add(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(line);
}

// Swapping under the lock hands back every line recorded so far and leaves the log empty, so each
// line is returned by take() at most once.
std::vector<std::string> EventLog::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  out.swap(lines_);
  return out;
}

// Returns a copy made under the lock, so the caller can iterate while other threads keep adding.
std::vector<std::string> EventLog::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

// Exact whole-line match, unlike a substring search.
bool EventLog::contains(const std::string& line) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& l : lines_) {
    if (l == line) return true;
  }
  return false;
}

void RecordingListener::peerAdded(Peer* peer) {
  // One use per peer, however it came to be held.
  if (holdPeers && std::find(held.begin(), held.end(), peer) == held.end()) {
    peer->addRef();
    held.push_back(peer);
  }
  // The line is logged whether or not the peer was held.
  log_.add(name_ + ":added " + nameOf(peer));
}

void RecordingListener::peerRemoved(Peer* peer) {
  // Drops every occurrence of the pointer from held; only the bookkeeping vector changes here.
  std::erase(held, peer);
  log_.add(name_ + ":removed " + nameOf(peer));
}

// Each held slot that points at `from` is switched to `to`. The new use is taken before the old
// one is released, so when from and to are the same peer its count never passes through the
// release first.
void RecordingListener::peerReplaced(Peer* from, Peer* to) {
  for (Peer*& p : held)
    if (p == from) {
      to->addRef();
      p = to;
      from->release();
    }
  // Only the replaced peer's name is logged, not the replacement's.
  log_.add(name_ + ":replaced " + nameOf(from));
}

void RecordingListener::connectFailed(uint32_t ip, int port) {
  // The address is printed as a plain decimal uint32. For example, loopbackIP() on a little-endian
  // host prints 16777343.
  log_.add(name_ + ":failed " + std::to_string(ip) + " " + std::to_string(port));
}

// A FileMeta made by share() sits both in `shared` and in its directory's list. Both lists are
// emptied here, before the members themselves are destroyed.
RecordingServices::~RecordingServices() {
  shared.clear();
  for (auto& entry : directories) entry.second->clearList();
}

// All five service roles point at this one object, so every callback lands in the same log.
PeerServices RecordingServices::services() {
  PeerServices s;
  s.downloads = this;
  s.uploads = this;
  s.friends = this;
  s.chat = this;
  s.shares = this;
  return s;
}

void RecordingServices::blockReceived(const uint8_t* hash, uint32_t start, uint32_t end,
                                      i4_file* data, Peer* peer) {
  // Reads exactly end - start bytes from the stream into the line. For example, start 0 and end 3
  // with data "abc" logs "block 1f 0 3 abc name". An empty range skips the read.
  std::string bytes(end - start, '\0');
  if (!bytes.empty()) data->readAll(bytes.data(), static_cast<unsigned>(bytes.size()));
  log_.add("block " + hex(hash) + " " + std::to_string(start) + " " + std::to_string(end) + " " +
           bytes + " " + nameOf(peer));
}

void RecordingServices::fileNotFound(const uint8_t* hash, Peer* peer) {
  log_.add("notFound " + hex(hash) + " " + nameOf(peer));
}

int64_t RecordingServices::fileSize(const uint8_t* hash) {
  // Returns -1 when no size was set for this first byte, meaning there is no download for that
  // hash.
  auto it = downloadSizes.find(hash[0]);
  return it == downloadSizes.end() ? -1 : it->second;
}

void RecordingServices::partMapReceived(const uint8_t* hash, Peer* peer, BitField* map) {
  char bits[80];
  map->toString(bits, 64);
  log_.add("partMap " + hex(hash) + " " + std::to_string(map->getCount()) + " " + bits + " " +
           nameOf(peer));
}

void RecordingServices::hashSetReceived(const uint8_t* hash, i4_file* partHashes, Peer* peer) {
  // Only the leading 16-bit count is read from the part-hash stream; the hashes after it are not
  // examined.
  uint16_t count = partHashes->read_16();
  log_.add("hashSet " + hex(hash) + " " + std::to_string(count) + " " + nameOf(peer));
}

void RecordingServices::fileNameReceived(const uint8_t* hash, const char* name, Peer* peer) {
  log_.add("fileName " + hex(hash) + " " + name + " " + nameOf(peer));
}

void RecordingServices::addSource(const uint8_t* hash, UserMeta* user) {
  log_.add("addSource " + hex(hash) + " " + std::to_string(user->clientId));
}

void RecordingServices::offerConnection(PeerHandle offer) {
  Peer* peer = offer.get();
  // The use count is logged at the moment of the offer, before the handle is moved into `offered`.
  log_.add("offer " + std::string(nameOf(peer)) + " uses " + std::to_string(peer->getRefCount()));
  offered.push_back(std::move(offer));
}

void RecordingServices::outOfParts(Peer* peer) {
  log_.add("outOfParts " + std::string(nameOf(peer)));
}

void RecordingServices::queueRank(Peer* peer, uint32_t rank) {
  log_.add("rank " + std::to_string(rank) + " " + nameOf(peer));
}

bool RecordingServices::sharedPartMap(const uint8_t* hash, BitField* out) {
  // A partMaps entry is a string of '0'/'1' characters. For example, "101" resizes the map to 3
  // and sets bits 0 and 2. An unknown first byte returns false and leaves `out` untouched.
  auto it = partMaps.find(hash[0]);
  if (it == partMaps.end()) return false;
  out->resize(static_cast<int>(it->second.size()));
  for (size_t i = 0; i < it->second.size(); ++i)
    out->set(static_cast<int>(i), it->second[i] == '1');
  return true;
}

void RecordingServices::requestParts(Peer* peer, const PartRequest& r) {
  // Always prints all three start-end pairs, including unused ones, e.g. "parts 1f 0-10 10-20 0-0
  // name".
  std::string line = "parts " + hex(r.hash);
  for (int i = 0; i < 3; ++i) {
    line.append(" ").append(std::to_string(r.starts[i])).append("-");
    line.append(std::to_string(r.ends[i]));
  }
  log_.add(line + " " + nameOf(peer));
}

void RecordingServices::connectionClosed(Peer* peer) {
  log_.add("closed " + std::string(nameOf(peer)));
}

void RecordingServices::transferFinished(Peer* peer, const uint8_t* hash) {
  log_.add("finished " + hex(hash) + " " + nameOf(peer));
}

void RecordingServices::queueUser(Peer* peer, const uint8_t* hash) {
  log_.add("queue " + hex(hash) + " " + nameOf(peer));
}

bool RecordingServices::isFriend(UserMeta* user) {
  (void)user;
  return friendly;
}

void RecordingServices::setAllows(UserMeta* user, int allows) {
  (void)user;
  log_.add("allows " + std::to_string(allows));
}

void RecordingServices::storeDirectories(UserMeta* user, std::vector<std::string> names) {
  (void)user;
  std::string line = "directories";
  for (const std::string& n : names) line += " [" + n + "]";
  log_.add(line);
}

void RecordingServices::storeFiles(UserMeta* user, const char* directory,
                                   std::unique_ptr<FileList> files) {
  (void)user;
  std::string line = "files [" + std::string(directory) + "]";
  LLNode* cursor = nullptr;
  // Walks the list with a cursor until next() returns null, logging "?" for files without a name.
  while (void* item = LL::next(files->getList(), cursor)) {
    const char* name = static_cast<FileMeta*>(item)->getFileName();
    line += std::string(" ") + (name ? name : "?");
  }
  // The list is emptied before `files` goes out of scope at the end of the call.
  files->clear();
  log_.add(line);
}

bool RecordingServices::onMessage(UserMeta* user, const char* text) {
  (void)user;
  // Logs the text length before the text, e.g. "hi" gives "chat 2 hi". The return value tells the
  // caller whether the message was accepted.
  log_.add("chat " + std::to_string(std::string(text).size()) + " " + text);
  return acceptChat;
}

void RecordingServices::chatRefused(UserMeta* user) {
  (void)user;
  log_.add("chatRefused");
}

std::vector<std::string> RecordingServices::listShareDirectories() {
  // Insertion order from share(), not the map's alphabetical key order.
  return directoryOrder;
}

bool RecordingServices::sharedFileFacts(const uint8_t* hash, SharedFileFacts* out) {
  FileMeta* file = shared.findByHash(hash);
  // `out` is written only when the hash is found among the shared files.
  if (file != nullptr) copySharedFileFacts(*file, out);
  return file != nullptr;
}

FileList* RecordingServices::findShareDirectory(const char* name) {
  // Lookup only: an unknown name gives nullptr and, unlike share(), creates no entry.
  auto it = directories.find(name);
  return it == directories.end() ? nullptr : it->second.get();
}

FileMeta* RecordingServices::share(uint8_t hashByte, const char* name, int size, int parts,
                                   bool complete, const char* directory) {
  auto* file = new FileMeta();
  // Every byte of the hash is the same value, so hex() and the first-byte maps identify the file
  // by that byte.
  for (uint8_t& b : file->hash) b = hashByte;
  file->setFileName(name);
  file->setTagById(TagId::Size, &size);
  for (int i = 0; i < parts; ++i) {
    uint8_t part[16];
    // Part i is sixteen bytes of 0xA0 + i, so parts 2 gives one hash of all 0xA0 and one of all
    // 0xA1.
    for (uint8_t& b : part) b = static_cast<uint8_t>(0xA0 + i);
    file->addPartHash(part);
  }
  // Without a path the file stands for an incomplete share.
  if (complete) file->setPath("/shared/file");
  shared.add(file);
  if (directory) {
    auto& list = directories[directory];
    // The first file put in a directory creates its list and records the name in directoryOrder,
    // which fixes the order listShareDirectories() reports.
    if (!list) {
      list = std::make_unique<FileList>();
      directoryOrder.push_back(directory);
    }
    list->add(file);
  }
  return file;
}

bool RecordingNetworkGateway::requestCallback(UserMeta* user) {
  (void)user;
  // The count is atomic, so a test thread can read it while the task thread makes calls.
  requests++;
  return answer;
}

}  // namespace testsupport
