#pragma once
// A client's socket protocol follows the proxy settings of its option store.
class NetProtocolHolder;
class i4_proxy_settings;

// Replaces the protocol installed in the holder by a new TCP/IP protocol for a copy of the
// settings (no proxy when null). Called at core start and when the proxy settings change.
void installProtocol(NetProtocolHolder& holder, const i4_proxy_settings* settings);
