#pragma once
// Everything of the network layer: addresses, sockets and socket sets, proxies, the protocol
// object and the HTTP download.
#include "v4oru/network/address.h"
#include "v4oru/network/http.h"
#include "v4oru/network/protocol.h"
#include "v4oru/network/proxy.h"
#include "v4oru/network/socket.h"
