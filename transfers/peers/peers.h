// Peer connections: the peer registry (PeerList), the peer protocol (Peer, PeerDoor), events.
#pragma once
