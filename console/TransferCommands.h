#pragma once
// The console commands that steer the transfer side: the temp and incoming directories, the
// shared directories, the save-corrupted switch, and the views of the shared files, connections,
// uploads, upload queue, shared directories and disk space. Each runs on the task thread with the
// whole command line; those that hand work to the task thread post it on the queue given, and the
// views page their output through the console given.
#include <string>
#include <vector>

class MessageQ;
class Servant;
class TransferGateway;

void cmdTemp(TransferGateway& gateway, MessageQ& queue, char* line);
void cmdIncoming(TransferGateway& gateway, char* line);
void cmdAddShare(TransferGateway& gateway, char* line);
void cmdAddShareRecursive(TransferGateway& gateway, char* line);
void cmdRemoveShare(TransferGateway& gateway, char* line);
void cmdViewShared(Servant& console, TransferGateway& gateway, char* line);
void cmdSaveCorrupted(TransferGateway& gateway, char* line);
void cmdViewPeers(Servant& console, TransferGateway& gateway, char* line);
void cmdViewUploads(Servant& console, TransferGateway& gateway, char* line);
void cmdViewUploadQueue(Servant& console, TransferGateway& gateway, char* line);
void cmdViewShareDirs(Servant& console, TransferGateway& gateway, char* line);
void cmdSpace(Servant& console, TransferGateway& gateway, char* line);

// Handlers that no command word binds: the console's command table is fixed, and these are
// offered beyond it for further words.
void cmdPmStatus(TransferGateway& gateway, char* line);
void cmdFriendViewStatus(TransferGateway& gateway, char* line);
void cmdMovePartials(TransferGateway& gateway, MessageQ& queue, char* line);
void cmdPingPeer(TransferGateway& gateway, char* line);
void cmdKickPeer(TransferGateway& gateway, char* line);
void cmdShowGaps(TransferGateway& gateway, char* line);
void cmdRescan(TransferGateway& gateway, char* line);

// Directory trees deeper than this are not followed further.
constexpr int kMaxShareTreeDepth = 64;

// Appends every sub-directory of the directory whose name does not begin with '.', deepest
// first (each after its own sub-directories), in listing order. A directory reached again
// through a link is not followed twice, so a link to an ancestor cannot loop.
void addDirectoryTree(std::vector<std::string>& list, const std::string& directory);
