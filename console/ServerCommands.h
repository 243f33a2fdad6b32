#pragma once
// The console commands that steer the server side: add, list and remove servers, connect and
// disconnect, search and spread a search, the three server switches, the connection figures and
// fetching a server list. Each runs on the task thread with the whole command line; those that
// hand work to the task thread post it on the queue given.

class MessageQ;
class ServerGateway;

// The longest search text "s" builds.
constexpr int kMaxSearchText = 99;
// Each word of it keeps at most this many characters.
constexpr int kMaxSearchWord = 50;
// The words after "s" that count.
constexpr int kMaxSearchTokens = 4;

void cmdAddServer(ServerGateway& gateway, char* line);
void cmdViewServers(ServerGateway& gateway, char* line);
void cmdRemoveServer(ServerGateway& gateway, char* line);
void cmdConnect(ServerGateway& gateway, MessageQ& queue, char* line);
void cmdDisconnect(MessageQ& queue, char* line);
void cmdStopConnecting(ServerGateway& gateway, char* line);
void cmdSearch(ServerGateway& gateway, char* line);
void cmdExtendSearch(ServerGateway& gateway, char* line);
void cmdAutoConnect(ServerGateway& gateway, char* line);
void cmdAutoReconnect(ServerGateway& gateway, char* line);
void cmdAutoServerRemove(ServerGateway& gateway, char* line);
void cmdServerStats(ServerGateway& gateway, char* line);
void cmdGetServerList(ServerGateway& gateway, MessageQ& queue, char* line);

// The server form of a link: adds the server when address and port are both valid (true then).
bool addServerFromLink(ServerGateway& gateway, const char* address, const char* port);
