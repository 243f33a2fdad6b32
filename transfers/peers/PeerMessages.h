#pragma once
// What another client sends once the greeting is done, each message decoded into a struct of its
// own before the connection acts on it.
//
// A message is first checked against the fixed fields it starts with (peerMessageFits, the length
// table in PeerMessages.cpp): a shorter one ends the connection. The decoders then read the rest,
// checking each count against the bytes left; they answer false for bad bytes, which end the
// connection too. The one message with a maximum is the data block: exactly the bytes of its
// range follow its fields. Texts have a maximum of characters kept, not of bytes: the rest of a
// longer one is skipped.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/FileList.h"
#include "foundation/BitField.h"
#include "transfers/peers/PeerServices.h"
#include "v4oru/string/string.h"

class i4_file;

// False when the body is shorter than the fixed fields of its message.
bool peerMessageFits(uint8_t opcode, i4_file* body);
// The longest frame (opcode and payload) a message of that opcode can legitimately be, from what
// it holds: a data block no longer than the largest block this client asks for, a hash set of the
// largest file, texts of a u16 length. The directory lists are bounded only by the frame cap;
// every other message, fixed fields or unknown, by 64 KiB. Checked as the opcode arrives, once the
// greeting is done.
uint32_t peerMessageMaxLength(uint8_t opcode);

// 0x46: hash, u32 start, u32 end; the block's bytes are the rest of the body, left unread.
struct DataBlockMessage {
  uint8_t hash[16] = {};
  uint32_t start = 0;
  uint32_t end = 0;
};
// 0x48, 0x49, 0x4F, 0x51, 0x54, 0x58, 0x5B: a file hash alone.
struct HashMessage {
  uint8_t hash[16] = {};
};
// 0x4D: u32 client ID, u32 server IP.
struct ClientIdMessage {
  uint32_t clientId = 0;
  uint32_t serverIp = 0;
};
// 0x4E.
struct ChatTextMessage {
  i4_string text;
};
// 0x50: hash, the part map.
struct PartMapMessage {
  uint8_t hash[16] = {};
  BitField map;
};
// 0x52: hash, u16 count, count part hashes. The body is left at the count: the receiver reads the
// hashes from the frame.
struct HashSetMessage {
  uint8_t hash[16] = {};
  uint16_t count = 0;
};
// 0x59.
struct FileNameMessage {
  uint8_t hash[16] = {};
  i4_string name;
};
// 0x5A: u32 IP, u16 port.
struct CallbackAddressMessage {
  uint32_t ip = 0;
  uint16_t port = 0;
};
// 0x5C.
struct QueueRankMessage {
  uint32_t rank = 0;
};
// 0x5E: the directory whose files are asked for.
struct DirectoryFilesRequestMessage {
  i4_string directory;
};
// 0x5F: u32 n, then n directory names.
struct DirectoryListMessage {
  std::vector<std::string> names;
};
// 0x60: the directory, then its file-record list. A list does not free its records when it goes,
// so one that is not handed on clears them.
struct ClearFileList {
  void operator()(FileList* list) const {
    list->clear();
    delete list;
  }
};
struct DirectoryFilesMessage {
  i4_string directory;
  std::unique_ptr<FileList, ClearFileList> files;
};

// Each reads a body that fits its message's fixed fields into the struct; false for bad bytes.
bool decodePeerMessage(i4_file* body, DataBlockMessage* out);
bool decodePeerMessage(i4_file* body, PartRequest* out);
bool decodePeerMessage(i4_file* body, HashMessage* out);
bool decodePeerMessage(i4_file* body, ClientIdMessage* out);
bool decodePeerMessage(i4_file* body, ChatTextMessage* out);
bool decodePeerMessage(i4_file* body, PartMapMessage* out);
bool decodePeerMessage(i4_file* body, HashSetMessage* out);
bool decodePeerMessage(i4_file* body, FileNameMessage* out);
bool decodePeerMessage(i4_file* body, CallbackAddressMessage* out);
bool decodePeerMessage(i4_file* body, QueueRankMessage* out);
bool decodePeerMessage(i4_file* body, DirectoryFilesRequestMessage* out);
bool decodePeerMessage(i4_file* body, DirectoryListMessage* out);
bool decodePeerMessage(i4_file* body, DirectoryFilesMessage* out);
