#pragma once
// A listener of the peer registry's events. The download pool, the upload pool, the friend
// list and the chat pool implement it beside their other bases; each event reaches them in that
// order. Every event is raised on the task thread with no lock of the raiser's held, so a listener
// may take its own locks.
#include <cstdint>

class Peer;

class PeerEventHandler {
 public:
  virtual ~PeerEventHandler() = default;

  // A registered peer is going away (its connection object is being destroyed); task thread.
  virtual void peerRemoved(Peer* peer) { (void)peer; }
  // An outgoing connection to ip:port failed; task thread, raised by the socket pool at the end of
  // a slice (never on the stack of whoever dialled).
  virtual void connectFailed(uint32_t ip, int port) {
    (void)ip;
    (void)port;
  }
  // A peer completed its hello and was registered; task thread.
  virtual void peerAdded(Peer* peer) { (void)peer; }
  // Two connections of one user met (see PeerList::admit): the registered one, from, closes and
  // to, about to be registered, replaces it. A holder of from moves to to (taking a use of it
  // and giving back the one of from). By default from is treated as gone.
  virtual void peerReplaced(Peer* from, Peer* to) {
    (void)to;
    peerRemoved(from);
  }
};
