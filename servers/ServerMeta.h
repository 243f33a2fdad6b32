#pragma once
// The record of one index server: its address, its tags (name, description, figures) and the
// run-time state behind the server policies (ping, failures in a row, user priority, score).
//
// Disk form:    u32 IP, u16 port, tag list.
// Network form: 16 reserved bytes (written 0, ignored on reading), u32 IP, u16 port, tag list.
#include <cstdint>
#include <memory>

#include "foundation/LL.h"
#include "foundation/Meta.h"
#include "foundation/TypedList.h"
#include "v4oru/string/string.h"

class i4_file;

// One address in a server's lists of servers and of sources: u32 IP or client ID, u16 port.
constexpr int kAddressBytes = 6;

// Named int tags with the server's last reported figures.
constexpr const char* kUsersTag = "users";
constexpr const char* kFilesTag = "files";

class ServerMeta : public Meta {
 public:
  // Tags one record keeps at most. Those the client uses (name, description and its own figures)
  // always have their place, so tags of other names fill only the rest: a server names as many as
  // it likes, and server.met is read at every start.
  static constexpr int kMaxServerTags = 24;
  // A tag longer than this in its encoding (type, name, value) is not kept. Every text tag fits,
  // since reading cuts names to kMaxTagNameLength and texts to kMaxTagStringLength; a long blob
  // or bit array does not.
  static constexpr int kMaxServerTagBytes = 256;

  ServerMeta() = default;
  ServerMeta(const ServerMeta&) = delete;
  ServerMeta& operator=(const ServerMeta&) = delete;

  bool toNetwork(i4_file* stream) override;
  // Appends the tags read to those present, then syncFromTags.
  bool fromNetwork(i4_file* stream) override;
  // Rewrites the "history" tag from failures first.
  bool toBytes(i4_file* stream) override;
  // Replaces the tags, then syncFromTags.
  bool fromDisk(i4_file* stream) override;
  int getSize() override;
  // Tags (those the bound keeps) and every field of another server record (tags only for another
  // kind); null does nothing.
  void copyFrom(const Meta* other) override;

  // priority and failures from the "pref" and "history" tags (missing counts as 0); the "ping",
  // "users" and "files" tags set to 0; the score recomputed. The ping field stays.
  void syncFromTags();
  void computeScore();
  // The part of the score that priority gives: what ranks a server before it has answered.
  int64_t priorityBase() const;
  // A non-zero value is an answer: failures and the "history" tag go back to 0.
  void setPing(int value);
  void setPriority(int value);
  void setUsersFiles(int users, int files);
  // Same non-zero IP and same port.
  bool isSameServer(const ServerMeta* other) const;
  // port := port, ip := the dotted text parsed (0 when it is not an address); true for non-zero.
  bool setAddress(const char* dotted, int port);
  // The name tag when present, else the dotted IP; returns the text.
  const char* displayName(i4_string& text) const;
  // The tags a server says about itself (name, description, ...) replace this record's tags of
  // the same names, and tags of new names join while the bound leaves room; the tags of what the
  // client keeps itself (ping, history, priority, users, files) are not the server's to set and
  // are skipped.
  void takeServerTags(const Meta& from);

  // The one rule for every way a server enters a list: a non-zero IP and a 16-bit port other
  // than 0.
  static bool isListable(uint32_t ip, int port);
  // Whether a server on that TCP port has a UDP port (port + 4, still 16 bits): one above
  // kMaxUdpServerPort gets no datagram.
  static bool hasUdpPort(int port);
  static constexpr int kMaxUdpServerPort = 0xFFFF - 4;

  // Sort comparator (LL::sortBy): higher score first, null last.
  static bool compareScore(void* a, void* b);

  // Response time in ms of the last answered status request; 1 never asked, 0 while one is out.
  int ping = 1;
  // Status requests in a row without an answer.
  int failures = 0;
  // User-set, signed; kept in the "pref" tag.
  int priority = 0;
  // Higher is preferred. 64 bits, so no priority read from a file can overflow it.
  int64_t score = 0;
  // IPv4 address, octets in memory order.
  uint32_t ip = 0;
  // TCP port; the UDP port is port + 4.
  int port = 0;
  // Milliseconds since the last status request.
  int timer = 0;

 protected:
  // Set an int tag (a named one, or a table entry); a same-named tag of another kind is replaced.
  void setIntTag(const char* name, int value);
  void setIntTagById(int id, int value);
  // A tag read is kept when the bound allows it and no tag of its name is here already (look-ups
  // find the first one anyway).
  void addReadTag(MetaTag* tag) override;

 private:
  // Whether the record may take a tag of that name and size beside those it has.
  bool hasRoomFor(MetaTag* tag) const;
};

// A file hash this server was asked about, and when (the pool's clock, ms).
struct AskedHash {
  uint8_t hash[16] = {};
  int64_t askedAt = 0;
};

class ExServerAnnex;
class MainServer;
class ServerAgeingHost;
class ServerOptions;

// The record kind the server pool keeps.
class ExServer : public ServerMeta {
 public:
  // A status request every 90 minutes.
  static constexpr int kStatusPeriodMs = 5400000;
  // A file is asked of one server at most once in this many milliseconds.
  static constexpr int kAskedHashLifeMs = 1200000;
  // With "servRemove" on, a server is dropped at the next request after this many unanswered.
  static constexpr uint32_t kMaxFailures = 5;
  // Priority that keeps a server whatever its failures.
  static constexpr int kKeepPriority = 2;

  ExServer() = default;

  // The ageing step, ms after the previous one: a due server gets a status request when the pool
  // has one to spare (else it stays due); false means the pool removes the server.
  bool addTime(int ms, const ServerOptions& options, ServerAgeingHost& pool);
  // The status request ("ping"; the field of that name holds its answer): sends one on the annex,
  // or refuses (false) for a server that stopped answering.
  bool sendPing(const ServerOptions& options, ExServerAnnex* annex);
  // With "servRemove" on, more than kMaxFailures requests in a row went unanswered and the
  // priority does not keep the server.
  bool stoppedAnswering(const ServerOptions& options) const;
  // A new or resumed download may ask the current server again once this long after the last time.
  static constexpr int kMinReaskMs = 7000;

  // Asks this server for sources of the file unless it was asked within kAskedHashLifeMs before
  // nowMs (false then): over the current link when it goes to this server, else by datagram. With
  // reaskLink, the current link's server is asked again when its last request for the file is
  // older than kMinReaskMs, which starts that request's life anew.
  bool requestSources(const uint8_t* hash, MainServer* link, ExServerAnnex* annex, int64_t nowMs,
                      bool reaskLink = false);
  // Forgets the files asked about more than kAskedHashLifeMs before nowMs.
  void expireAskedHashes(int64_t nowMs);

  // a ranks below b, so a full list drops it first: a server that is not the user's own ranks
  // below one that is, then the lower priority (priorityBase), then the lower score.
  static bool ranksBelow(const ExServer& a, const ExServer& b);
  // Expires when the record is deleted, however that happens: the pool's ageing order holds it
  // instead of the record. Made at the first call, by the thread that lists the record.
  std::weak_ptr<void> lifetime();

  OwnedList<AskedHash> askedHashes;
  // Made known by the user (console, controller, a link), not by a server or a file.
  bool byUser = false;
  // The pool's clock at the last ageing step.
  int64_t agedAt = 0;

 private:
  // Only listed records need one: records decoded and dropped cost no allocation for it.
  std::shared_ptr<void> lifetime_;
};
