#pragma once
// What an index server sends on the TCP link, each message decoded into a struct of its own before
// the link acts on it. Frames: 0xE3, u32 length, opcode, body; integers little-endian.
//
// The link checks every body against the fixed fields its message starts with (the length table in
// ServerMessages.cpp, serverMessageFits) before the decoder runs: a shorter body ends the link.
// Records and lists behind the fixed fields are checked by their own readers against the bytes
// left. No message has a maximum: servers append fields that this client does not read.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/FileList.h"
#include "core/UserList.h"
#include "servers/ServerLinkHost.h"
#include "servers/ServerMeta.h"
#include "v4oru/string/string.h"

class i4_file;

// Opcodes of the link.
namespace ServerOp {
constexpr uint8_t Login = 0x01;
constexpr uint8_t OutOfDate = 0x05;
constexpr uint8_t GetServerList = 0x14;
constexpr uint8_t OfferFiles = 0x15;
constexpr uint8_t Search = 0x16;
constexpr uint8_t GetSources = 0x19;
constexpr uint8_t SearchUsers = 0x1A;
constexpr uint8_t CallbackRequest = 0x1C;
constexpr uint8_t MoreResults = 0x21;
constexpr uint8_t ServerList = 0x32;
constexpr uint8_t SearchResults = 0x33;
constexpr uint8_t Status = 0x34;
constexpr uint8_t CallbackRequested = 0x35;
constexpr uint8_t CallbackFailed = 0x36;
constexpr uint8_t Message = 0x38;
// Two packets of unknown use that servers send: read and discarded, so they end no link.
constexpr uint8_t Reserved3E = 0x3E;
constexpr uint8_t Reserved3F = 0x3F;
constexpr uint8_t IdChange = 0x40;
constexpr uint8_t ServerIdent = 0x41;
constexpr uint8_t FoundSources = 0x42;
constexpr uint8_t UserResults = 0x43;
}  // namespace ServerOp

// Server texts (0x38, 0x3E) keep at most this many characters.
constexpr int kMaxServerText = 200;

// Reads a u16-length text keeping at most max characters (the rest is skipped).
i4_string readServerText(i4_file* body, int max);

// A received record list: a list does not free its records when it goes, so one that is not handed
// on clears them.
struct ClearRecordList {
  void operator()(MetaList* list) const {
    list->clear();
    delete list;
  }
};
template <class List>
using ReceivedList = std::unique_ptr<List, ClearRecordList>;

// 0x32: u8 n, then n x (u32 IP, u16 port).
struct ServerListMessage {
  std::vector<ServerAddress> addresses;
};
// 0x33: a file-record list, then u8 more.
struct SearchResultsMessage {
  ReceivedList<FileList> list;
  bool more = false;
};
// 0x34.
struct StatusMessage {
  uint32_t users = 0;
  uint32_t files = 0;
};
// 0x35: a user who wants to be called.
struct CallbackRequestedMessage {
  uint32_t ip = 0;
  int port = 0;
};
// 0x36.
struct CallbackFailedMessage {
  uint32_t clientId = 0;
};
// 0x38.
struct ServerTextMessage {
  i4_string text;
};
// 0x3E, discarded.
struct Reserved3EMessage {
  uint32_t value = 0;
  i4_string text;
};
// 0x3F: u8 flag, then a user record when the flag is set; discarded.
struct Reserved3FMessage {
  bool withUser = false;
};
// 0x40.
struct IdChangeMessage {
  uint32_t clientId = 0;
};
// 0x41: the server's record in network form.
struct ServerIdentMessage {
  ServerMeta record;
};
// 0x42: hash, then u8 n and n x (u32 client ID, u16 port), decoded in two steps: the entries are
// only read when a download has the hash.
struct FoundSourcesHead {
  uint8_t hash[16] = {};
};
struct SourceEntry {
  uint32_t clientId = 0;
  uint16_t port = 0;
};
// 0x43: a user-record list.
struct UserResultsMessage {
  ReceivedList<UserList> list;
};

// Whether the body after the opcode holds the fixed fields that message starts with (any body does
// for a message without them).
bool serverMessageFits(uint8_t opcode, i4_file* body);

// Each reads one message's body into the struct. False where the server sent bad bytes that the
// link answers by ending (a count the body cannot hold, an unreadable record or list); a body
// shorter than its fields raises the platform error.
bool decodeServerMessage(i4_file* body, ServerListMessage* out);
bool decodeServerMessage(i4_file* body, SearchResultsMessage* out);
bool decodeServerMessage(i4_file* body, StatusMessage* out);
bool decodeServerMessage(i4_file* body, CallbackRequestedMessage* out);
bool decodeServerMessage(i4_file* body, CallbackFailedMessage* out);
bool decodeServerMessage(i4_file* body, ServerTextMessage* out);
bool decodeServerMessage(i4_file* body, Reserved3EMessage* out);
bool decodeServerMessage(i4_file* body, Reserved3FMessage* out);
bool decodeServerMessage(i4_file* body, IdChangeMessage* out);
bool decodeServerMessage(i4_file* body, ServerIdentMessage* out);
bool decodeServerMessage(i4_file* body, FoundSourcesHead* out);
bool decodeServerMessage(i4_file* body, UserResultsMessage* out);
// The entries of 0x42 after its hash; false when the rest of the body cannot hold the count.
bool decodeSourceEntries(i4_file* body, std::vector<SourceEntry>* out);
