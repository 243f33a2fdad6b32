#pragma once
// The requests a remote controller sends, each decoded into a struct of its own before the
// connection acts on it. Strings are u16 length and bytes, integers little-endian.
//
// The connection checks every body against the fixed fields its request starts with (the length
// table in ControllerMessages.cpp, controllerRequestFits) before the decoder runs: a shorter body
// ends the connection. A short read further in (a string longer than the bytes left) raises the
// platform error, which ends it too. No request has a maximum: bytes after the fields are not read
// (the frame cap bounds the login).
#include <cstdint>
#include <memory>

#include "core/FileMeta.h"
#include "v4oru/string/string.h"

class Search;
class i4_file;

// 100: str name, str password.
struct LoginRequest {
  i4_string name;
  i4_string password;
};
// 102: str command line.
struct CommandRequest {
  i4_string line;
};
// 207 to 210, 227: a download's (or a result's) file hash.
struct HashRequest {
  uint8_t opcode = 0;
  uint8_t hash[16] = {};
};
// 211: hash, u8 priority.
struct DownloadPriorityRequest {
  uint8_t hash[16] = {};
  int priority = 0;
};
// 216: u16 count, nothing done with it.
struct CountRequest {
  uint16_t count = 0;
};
// 226: a file record; null when it cannot be read (the request is then dropped, the connection
// kept).
struct DownloadRecordRequest {
  std::unique_ptr<FileMeta> record;
};
// 200, 221, 222: u32 IP, u16 port.
struct ServerAddressRequest {
  uint8_t opcode = 0;
  uint32_t ip = 0;
  int port = 0;
};
// 223: u32 IP, u16 port, i8 priority.
struct ServerPriorityRequest {
  uint32_t ip = 0;
  int port = 0;
  int priority = 0;
};

// Whether the body after the opcode holds the fixed fields that request starts with (any body does
// for a request without them).
bool controllerRequestFits(uint8_t opcode, i4_file* body);

// Each reads the body of a request of that opcode into the struct; a body that ends inside its
// fields raises the platform error.
void decodeControllerRequest(uint8_t opcode, i4_file* body, LoginRequest* out);
void decodeControllerRequest(uint8_t opcode, i4_file* body, CommandRequest* out);
void decodeControllerRequest(uint8_t opcode, i4_file* body, HashRequest* out);
void decodeControllerRequest(uint8_t opcode, i4_file* body, DownloadPriorityRequest* out);
void decodeControllerRequest(uint8_t opcode, i4_file* body, CountRequest* out);
void decodeControllerRequest(uint8_t opcode, i4_file* body, DownloadRecordRequest* out);
void decodeControllerRequest(uint8_t opcode, i4_file* body, ServerAddressRequest* out);
void decodeControllerRequest(uint8_t opcode, i4_file* body, ServerPriorityRequest* out);
// 202, 205: the search expression, read into the given search; false when it cannot be read.
bool decodeSearchRequest(i4_file* body, Search* into);
