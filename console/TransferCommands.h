#pragma once
// The console commands that steer the transfer side: the temp and incoming directories, the
// shared directories, the save-corrupted switch, and the views of the shared files, connections,
// uploads, upload queue, shared directories and disk space. Each runs on the task thread with the
// whole command line.
#include <string>
#include <vector>

void cmdTemp(char* line);
void cmdIncoming(char* line);
void cmdAddShare(char* line);
void cmdAddShareRecursive(char* line);
void cmdRemoveShare(char* line);
void cmdViewShared(char* line);
void cmdSaveCorrupted(char* line);
void cmdViewPeers(char* line);
void cmdViewUploads(char* line);
void cmdViewUploadQueue(char* line);
void cmdViewShareDirs(char* line);
void cmdSpace(char* line);

// Handlers that no command word binds; offered for further words.
void cmdPmStatus(char* line);
void cmdFriendViewStatus(char* line);
void cmdMovePartials(char* line);
void cmdPingPeer(char* line);
void cmdKickPeer(char* line);
void cmdShowGaps(char* line);
void cmdRescan(char* line);

// Directory trees deeper than this are not followed further.
constexpr int kMaxShareTreeDepth = 64;

// Appends every sub-directory of the directory whose name does not begin with '.', deepest
// first (each after its own sub-directories), in listing order. A directory reached again
// through a link is not followed twice, so a link to an ancestor cannot loop.
void addDirectoryTree(std::vector<std::string>& list, const std::string& directory);
