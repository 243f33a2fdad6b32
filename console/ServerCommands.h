#pragma once
// The console commands that steer the server side: add, list and remove servers, connect and
// disconnect, search and spread a search, the three server switches, the connection figures and
// fetching a server list. Each runs on the task thread with the whole command line.

// The longest search text "s" builds.
constexpr int kMaxSearchText = 99;
// Each word of it keeps at most this many characters.
constexpr int kMaxSearchWord = 50;
// The words after "s" that count.
constexpr int kMaxSearchTokens = 4;

void cmdAddServer(char* line);
void cmdViewServers(char* line);
void cmdRemoveServer(char* line);
void cmdConnect(char* line);
void cmdDisconnect(char* line);
void cmdStopConnecting(char* line);
void cmdSearch(char* line);
void cmdExtendSearch(char* line);
void cmdAutoConnect(char* line);
void cmdAutoReconnect(char* line);
void cmdAutoServerRemove(char* line);
void cmdServerStats(char* line);
void cmdGetServerList(char* line);

// The server form of a link: adds the server when address and port are both valid (true then).
bool addServerFromLink(const char* address, const char* port);
