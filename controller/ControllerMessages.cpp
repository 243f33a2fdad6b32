/*
 * Checks and decodes the bodies of remote controller requests. A per-opcode table of minimum
 * lengths, built at compile time from the fixed-field sizes, lets controllerRequestFits turn away
 * a short body before any decoder runs. Each decodeControllerRequest overload then reads its
 * fields in wire order into its own struct.
 */
#include "controller/ControllerMessages.h"

#include <array>

#include "controller/ControllerPackets.h"
#include "core/Search.h"
#include "foundation/DecodeBudget.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"

namespace {

constexpr int kHash = 16;
constexpr int kStringLength = 2;
// A server address is 4 + 2 = 6 bytes, so ServerPriority needs 7 with its priority byte.
constexpr int kAddress = 4 + 2;  // IP, port

// The fixed fields each request starts with, checked before the request is decoded. The search
// expression and the file record (202, 205, 226) have none: their readers answer for a short body
// themselves.
constexpr FixedFields kFixedFields[] = {
    {ControllerOp::Login, 2 * kStringLength},  // name and password lengths
    {ControllerOp::Command, kStringLength},
    {ControllerOp::DownloadResult, kHash},
    {ControllerOp::PauseDownload, kHash},
    {ControllerOp::ResumeDownload, kHash},
    {ControllerOp::CancelDownload, kHash},
    {ControllerOp::DownloadPriority, kHash + 1},
    {ControllerOp::Nothing216, 2},  // count
    {ControllerOp::Availability, kHash},
    {ControllerOp::ConnectServer, kAddress},
    {ControllerOp::RemoveServer, kAddress},
    {ControllerOp::AddServer, kAddress},
    {ControllerOp::ServerPriority, kAddress + 1},
};

// Indexed by opcode.
constexpr std::array<uint8_t, 256> kMinLength = minLengthTable(kFixedFields);

}  // namespace

// For example, Login needs 4 bytes (two u16 string lengths), so a 3-byte body fails here.
bool controllerRequestFits(uint8_t opcode, i4_file* body) {
  return remainingBytes(body) >= kMinLength[opcode];
}

// The name comes before the password on the wire, so the two reads must stay in this order.
void decodeControllerRequest(uint8_t, i4_file* body, LoginRequest* out) {
  out->name = i4_string::read(body);
  out->password = i4_string::read(body);
}

void decodeControllerRequest(uint8_t, i4_file* body, CommandRequest* out) {
  out->line = i4_string::read(body);
}

void decodeControllerRequest(uint8_t opcode, i4_file* body, HashRequest* out) {
  out->opcode = opcode;
  body->readAll(out->hash, kHash);
}

void decodeControllerRequest(uint8_t, i4_file* body, DownloadPriorityRequest* out) {
  body->readAll(out->hash, kHash);
  out->priority = body->read_8();
}

void decodeControllerRequest(uint8_t, i4_file* body, CountRequest* out) {
  out->count = body->read_16();
}

void decodeControllerRequest(uint8_t, i4_file* body, DownloadRecordRequest* out) {
  // The record is built apart and moved out only on success, so a failed read leaves out->record
  // null.
  auto record = std::make_unique<FileMeta>();
  bool read = false;
  try {
    read = record->fromNetwork(body);
  } catch (const i4_err&) {
    read = false;
  }
  if (read) out->record = std::move(record);
}

void decodeControllerRequest(uint8_t opcode, i4_file* body, ServerAddressRequest* out) {
  out->opcode = opcode;
  out->ip = body->read_32();
  out->port = body->read_16();
}

void decodeControllerRequest(uint8_t, i4_file* body, ServerPriorityRequest* out) {
  out->ip = body->read_32();
  out->port = body->read_16();
  // The byte is read as signed, so 0xFF gives a priority of -1.
  out->priority = static_cast<int8_t>(body->read_8());
}

bool decodeSearchRequest(i4_file* body, Search* into) {
  return into->fromNetwork(body);
}
