#pragma once
// What the controller's interface and its status thread need of a controller connection. The
// connection (GUIController) implements it and sees them, so they hold this instead of seeing it.
#include <cstdint>

class TCPPacket;

class ControllerLink {
 public:
  virtual ~ControllerLink() = default;

  // The remote address, which bounds the logins waiting from one host.
  virtual uint32_t linkIP() const = 0;
  // Ends the connection (a waiting login pushed out by a newer one).
  virtual void dropLink() = 0;
  // Queues one packet, taking it (any thread).
  virtual void sendToLink(TCPPacket* packet) = 0;
  // Sends the transfer status lists the controller asked for.
  virtual void sendStatusLists() = 0;
};
