#include "foundation/UDPAnnex.h"

#include <memory>

#include "foundation/SocketPool.h"
#include "foundation/UIGateway.h"
#include "v4oru/error/error.h"
#include "v4oru/network/address.h"
#include "v4oru/network/protocol.h"
#include "v4oru/network/socket.h"
#include "v4oru/string/string.h"

UDPPacket::UDPPacket(int payloadLength, uint32_t ip, int port, uint8_t protocol)
    : Packet((payloadLength > 0 ? payloadLength : 0) + 1) {
  // ip holds the dotted numbers in memory order, which is network order.
  destination_ = new i4_tcpip_address(ip, port);
  file_.write_8(protocol);
}

UDPPacket::UDPPacket(int payloadLength, i4_address* destination, uint8_t protocol)
    : Packet((payloadLength > 0 ? payloadLength : 0) + 1),
      destination_(destination ? destination->copy() : nullptr) {
  file_.write_8(protocol);
}

UDPPacket::~UDPPacket() {
  delete destination_;
}

int UDPPacket::writeTo(i4_socket* socket, int& bytes) {
  if (!destination_) return kError;
  int n = socket->write_to(data(), totalSize_, destination_);
  if (n > 0) bytes = n;
  return n == totalSize_ ? kComplete : kError;
}

UDPAnnex::UDPAnnex(uint8_t protocol) : protocol_(protocol) {
  auto* socket = new i4_tcpip_sock(I4_SOCKET_DATAGRAM);
  if (socket->creation_failed()) {
    delete socket;
    throw i4_err("ERROR: UDPAnnex::UDPAnnex()");
  }
  socket->set_blocking(false);
  setSocket(socket);
}

UDPAnnex::UDPAnnex(i4_protocol* net, int port, int timeoutMs, uint8_t protocol)
    : protocol_(protocol) {
  if (!net) throw i4_err("couldn't create UDPAnnex: prot null");
  i4_socket* socket = net->listen(port, timeoutMs, I4_SOCKET_DATAGRAM, nullptr);
  if (!socket) throw i4_err("couldn't create UDPAnnex");
  socket->set_blocking(false);
  setSocket(socket);
}

UDPAnnex::~UDPAnnex() {
  delete lastSender_;
  while (void* item = sendQueue_.removeAt(0)) delete static_cast<UDPPacket*>(item);
}

void UDPAnnex::queuePacket(UDPPacket* packet) {
  if (packet) sendQueue_.append(packet);
}

int UDPAnnex::wantedEvents() const {
  return kReadyRead | kReadyError | (sendQueue_.first() ? kReadyWrite : 0);
}

bool UDPAnnex::doTask() {
  bool worked = false;
  try {
    int flags = socket_->ready_in_set(getSocketPool()->getSocketSet(),
                                      kReadyRead | kReadyWrite | kReadyError);
    // The socket layer drains the error queue; the annex stays.
    if (flags & kReadyError) return false;
    if ((flags & kReadyRead) && readFromSocket()) worked = true;
    if ((flags & kReadyWrite) && sendQueue_.first()) {
      writeToSocket();
      worked = true;
    }
  } catch (i4_err&) {
    // A handler's error abandons the rest of this slice's reading.
  }
  return worked;
}

bool UDPAnnex::readFromSocket() {
  bool received = false;
  for (int i = 0; i < kMaxDatagramsPerSlice && receiveBudget > 0; ++i) {
    delete lastSender_;
    lastSender_ = nullptr;
    int n = socket_->read_from(receiveBytes_, kMaxDatagramSize, &lastSender_);
    if (n < 0) break;
    received = true;
    // An empty datagram has no protocol byte: it is consumed and ignored, and does not end the
    // slice's reading (a stream of them would otherwise hold back every datagram behind them).
    if (n == 0) continue;
    chargeBudget(receiveBudget, n);
    bytesReceived_ += n;
    // The readable length is what arrived, so a short datagram cannot be read with stale bytes.
    receiveFile_.set_buffer(receiveBytes_, static_cast<uint32_t>(n), 0);
    if (receiveBytes_[0] == protocol_) {
      receiveFile_.seek(1);
      onDatagram();
    }
  }
  delete lastSender_;
  lastSender_ = nullptr;
  return received;
}

void UDPAnnex::writeToSocket() {
  auto* head = static_cast<UDPPacket*>(sendQueue_.first());
  if (!head) return;
  // Only the task thread takes datagrams out; sent or not, the head is dropped.
  sendQueue_.remove(head);
  std::unique_ptr<UDPPacket> packet(head);
  int n = 0;
  try {
    packet->writeTo(socket_, n);
    bytesSent_ += n;
    chargeBudget(sendBudget, n);
  } catch (i4_err&) {
    getUIGateway()->debug("UDPAnnex::writeToSocket i4_err\n");
  }
  packet->onSent();
}

const char* UDPAnnex::describe(i4_string& text) {
  text.format("UDPAnnex (%.2f,%.2f)", static_cast<double>(avgReceiveRate_),
              static_cast<double>(avgSendRate_));
  return text.c_str();
}

UDPDynamicAnnex::~UDPDynamicAnnex() {
  for (UDPDatagramHandler*& h : handlers_) {
    delete h;
    h = nullptr;
  }
}

void UDPDynamicAnnex::setHandler(uint8_t opcode, UDPDatagramHandler* handler) {
  if (handlers_[opcode] != handler) delete handlers_[opcode];
  handlers_[opcode] = handler;
}

int UDPDynamicAnnex::onDatagram() {
  uint8_t opcode = receiveFile_.read_8();
  if (UDPDatagramHandler* h = handlers_[opcode])
    return h->handle(opcode, this, &receiveFile_, lastSender_);
  return opcode;
}
