#pragma once
// The datagram counterpart of the TCP connection: one UDP socket in the socket pool that receives
// datagrams within the receive budget, hands each one carrying its protocol byte to the subclass,
// and sends one queued datagram per slice.
//   datagram: u8 protocol, u8 opcode, payload (to the end of the datagram; at most 3072 bytes).
#include <cstdint>

#include "foundation/Connection.h"
#include "foundation/LL.h"
#include "foundation/Packet.h"
#include "v4oru/file/file.h"

class i4_address;
class i4_protocol;

// Bytes of a datagram that are received; the rest of a longer one is lost.
constexpr int kMaxDatagramSize = 3072;

// An outgoing datagram: the protocol byte is written at construction and the file is left after
// it, for the opcode and the payload.
class UDPPacket : public Packet {
 public:
  // payloadLength counts the opcode and the payload. The destination is made straight from the
  // address (dotted numbers in memory order) and port, never through a proxy: a proxy carries
  // only TCP, and datagrams to servers must still reach them.
  UDPPacket(int payloadLength, uint32_t ip, int port, uint8_t protocol = kPacketProtocol);
  // The destination is a copy of the address (none for null).
  UDPPacket(int payloadLength, i4_address* destination, uint8_t protocol = kPacketProtocol);
  ~UDPPacket() override;

  // The whole datagram in one send: kComplete when every byte went, else kError (also without a
  // destination).
  int writeTo(i4_socket* socket, int& bytes) override;
  i4_address* getDestination() const { return destination_; }

 private:
  i4_address* destination_ = nullptr;
};

class UDPAnnex : public ClockedConnection {
 public:
  // Datagrams handed on per slice at most, so a flood cannot hold the task thread.
  static constexpr int kMaxDatagramsPerSlice = 256;

  // An unbound socket (the system picks the port when it first sends). Throws i4_err
  // "ERROR: UDPAnnex::UDPAnnex()" when the socket cannot be made.
  explicit UDPAnnex(uint8_t protocol);
  // A socket bound through net to the port on every local address. Throws "couldn't create
  // UDPAnnex: prot null" when net is null and "couldn't create UDPAnnex" when binding fails.
  UDPAnnex(i4_protocol* net, int port, int timeoutMs, uint8_t protocol);
  // Deletes every queued datagram; the socket goes with the Connection.
  ~UDPAnnex() override;

  bool doTask() override;
  // Writing only with a datagram queued: a datagram socket has room nearly always.
  int wantedEvents() const override;
  // "UDPAnnex (<average receive rate>,<average send rate>)".
  const char* describe(i4_string& text) override;
  // Handles the datagram in the receive buffer, positioned after the protocol byte; its sender is
  // getLastSender(). The buffer holds exactly the bytes received, so reading past them raises
  // i4_err.
  virtual int onDatagram() = 0;

  // Any thread; the annex owns the datagram from now on.
  void queuePacket(UDPPacket* packet);
  // Receives while the receive budget lasts; a datagram is taken from the socket only when the
  // budget can pass it on. True when one was received.
  bool readFromSocket();
  // Sends the first queued datagram once and drops it, sent or not.
  void writeToSocket();

  // The sender of the datagram being handled (valid only inside onDatagram).
  i4_address* getLastSender() const { return lastSender_; }
  i4_file* receiveBuffer() { return &receiveFile_; }
  LLsafe& sendQueue() { return sendQueue_; }
  uint8_t getProtocol() const { return protocol_; }

 protected:
  i4_address* lastSender_ = nullptr;
  uint8_t receiveBytes_[kMaxDatagramSize] = {};
  i4_ram_file_class receiveFile_{receiveBytes_, 0, 0};
  LLsafe sendQueue_;
  uint8_t protocol_;
};

class UDPDynamicAnnex;

class UDPDatagramHandler {
 public:
  virtual ~UDPDatagramHandler() = default;
  // The datagram is positioned after the opcode.
  virtual int handle(uint8_t opcode, UDPDynamicAnnex* annex, i4_file* datagram,
                     i4_address* sender) = 0;
};

// An annex that dispatches by opcode through a table of handlers, all empty at construction.
class UDPDynamicAnnex : public UDPAnnex {
 public:
  explicit UDPDynamicAnnex(uint8_t protocol) : UDPAnnex(protocol) {}
  UDPDynamicAnnex(i4_protocol* net, int port, int timeoutMs, uint8_t protocol)
      : UDPAnnex(net, port, timeoutMs, protocol) {}
  // Deletes the handlers.
  ~UDPDynamicAnnex() override;

  // The handler's result, or the opcode itself when the table has no handler for it.
  int onDatagram() override;

 protected:
  // Takes ownership; replaces (and deletes) an earlier handler for the opcode.
  void setHandler(uint8_t opcode, UDPDatagramHandler* handler);

 private:
  UDPDatagramHandler* handlers_[256] = {};
};
