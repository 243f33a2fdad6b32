#pragma once
// What the controller's interface needs of a controller connection: its address, and a way to end
// it and to queue packets to it from any thread. The connection (GUIController) owns one and hands
// it out, so the interface holds it without seeing the connection's class, which sees the
// interface. Its calls are plain calls on the connection's TCP side, never virtual: other threads
// may call while the connection is being destroyed, up to the moment it detaches.
#include <cstdint>
#include <memory>
#include <utility>

#include "foundation/TCPConnection.h"

class ControllerLink {
 public:
  explicit ControllerLink(TCPConnection& connection) : connection_(connection) {}
  ControllerLink(const ControllerLink&) = delete;
  ControllerLink& operator=(const ControllerLink&) = delete;

  // The remote address, which bounds the logins waiting from one host.
  uint32_t remoteIp() const { return connection_.getIP(); }
  // Ends the connection (a waiting login pushed out by a newer one).
  void drop() { connection_.disconnect(); }
  // Queues one packet, taking it (any thread).
  void send(std::unique_ptr<TCPPacket> packet) { connection_.sendPacket(std::move(packet)); }
  TCPConnection& connection() { return connection_; }
  // Whether any byte has come from it, read or still waiting in the socket: a silent waiting
  // login is the first to make room, and a login that waits for its check is not read yet (task
  // thread).
  bool heard();
  void markHeard() { heard_ = true; }

 private:
  TCPConnection& connection_;
  bool heard_ = false;
};
