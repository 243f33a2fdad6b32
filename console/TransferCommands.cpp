#include "console/TransferCommands.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "console/ConClientApp.h"
#include "core/CommandArgs.h"
#include "core/Core.h"
#include "core/CoreOptions.h"
#include "core/MessageQ.h"
#include "core/STSocketPool.h"
#include "foundation/Hash.h"
#include "foundation/ListLock.h"
#include "foundation/MetaView.h"
#include "foundation/SafeText.h"
#include "foundation/TaskThread.h"
#include "foundation/UIGateway.h"
#include "transfers/TransferGateway.h"
#include "transfers/TransferOptions.h"
#include "transfers/downloads/DLPool.h"
#include "transfers/partial/PartialFile.h"
#include "transfers/peers/Peer.h"
#include "transfers/peers/PeerList.h"
#include "transfers/uploads/UploadPool.h"
#include "v4oru/file/file_system.h"

namespace {

constexpr double kBytesPerMB = 1048576.0;

enum class PathArgument { missing, refused, given };

void refusePath(const std::string& typed, TypedPath why) {
  const char* reason = why == TypedPath::noHome
                           ? "no home directory is known."
                           : "only a leading ~ or ~/ stands for your home directory.";
  getUIGateway()->message("Type the full path instead of %s: %s", safeText(typed).c_str(), reason);
}

// The argument typed after the command word (from its rest of line), with a leading "~" or "~/"
// made the home directory; any other "~" form, or a "~" with no home known, is refused with a
// line asking for the full path, so that no directory named "~" is ever made or shared.
PathArgument typedPathArgument(std::string typed, std::string* path) {
  TypedPath read = expandHome(&typed, path);
  if (read == TypedPath::none) return PathArgument::missing;
  if (read == TypedPath::given) return PathArgument::given;
  refusePath(typed, read);
  return PathArgument::refused;
}

PathArgument pathArgument(const char* line, std::string* path) {
  std::string typed;
  if (!restOfLine(line, &typed)) return PathArgument::missing;
  return typedPathArgument(std::move(typed), path);
}

// The full path of the rest-of-line argument of "a" and "a+" when it names a directory that can
// be listed; otherwise the line the user is shown, and false.
bool shareArgument(char* line, std::string* path) {
  std::string argument;
  UIGateway* ui = getUIGateway();
  PathArgument given = pathArgument(line, &argument);
  if (given == PathArgument::missing) {
    ui->print("Invalid arguments.");
    return false;
  }
  if (given == PathArgument::refused) return false;
  i4_string full;
  i4_full_path(argument.c_str(), full);
  *path = full.c_str() != nullptr ? full.c_str() : "";
  i4_dir_list listing;
  if (!i4_get_directory(path->c_str(), listing, false)) {
    ui->print("directory not valid: %s\n", safeText(*path).c_str());
    return false;
  }
  return true;
}

// The canonical form of a directory, so the same directory reached by two paths is one.
std::string canonical(const std::string& path) {
  i4_string full;
  i4_full_path(path.c_str(), full);
  return full.c_str() != nullptr ? full.c_str() : path;
}

// Whether the directory is the temp directory, where the unfinished downloads lie: sharing it, or
// finishing downloads into it, would offer the client's own partial files as if they were whole.
bool isTempDirectory(TransferGateway& gateway, const std::string& directory) {
  return canonical(directory) == canonical(gateway.options().getTempDir());
}

bool refusedTemp(TransferGateway& gateway, const std::string& directory) {
  if (!isTempDirectory(gateway, directory)) return false;
  getUIGateway()->message("The temp directory can't be shared: %s", safeText(directory).c_str());
  return true;
}

void addTree(std::vector<std::string>& list, const std::string& directory, int depth,
             std::set<std::string>& seen) {
  if (depth >= kMaxShareTreeDepth) return;
  i4_dir_list listing;
  if (!i4_get_directory(directory.c_str(), listing, false)) return;
  for (const i4_string& entry : listing.dirs) {
    const char* name = entry.c_str();
    if (name == nullptr || name[0] == '.' || name[0] == '\0') continue;
    std::string path = directory + '/' + name;
    if (!seen.insert(canonical(path)).second) continue;
    addTree(list, path, depth + 1, seen);
    list.push_back(path);
  }
}

// A second token read as 0, 1 or 2; false when there is none or it is another number.
bool statusArgument(char* line, int* value) {
  std::vector<std::string> words = splitCommandLine(line);
  if (words.size() < 2) return false;
  return wholeInt(words[1], value) && *value >= 0 && *value <= 2;
}

void setStatus(char* line, std::atomic<int>& setting, const char* changed) {
  UIGateway* ui = getUIGateway();
  int value = 0;
  if (statusArgument(line, &value)) {
    setting.store(value);
    ui->message(changed, static_cast<unsigned>(value));
    return;
  }
  ui->message("current : %d", setting.load());
  ui->message("usage   : status must be 0, 1, or 2");
}

// The registered peer at the 1-based position of the second token gets act under the registry's
// lock (peers go only on the task thread, where the commands run); its name is shown after the
// lock is given back, after the prefix. "Invalid peer" when there is none; nothing without a token.
void withPeer(TransferGateway& gateway, char* line, void (*act)(Peer*), const char* prefix) {
  std::vector<std::string> words = splitCommandLine(line);
  if (words.size() < 2) return;
  int number = numberArg(words[1]);
  bool found = false;
  std::string name;
  {
    LLsafe* peers = gateway.peerList().getPeers();
    ListLock hold(peers);
    auto* peer = number >= 1 ? static_cast<Peer*>(itemAt(peers, number - 1)) : nullptr;
    if (peer != nullptr) {
      act(peer);
      name = safeText(peer->getName());
      found = true;
    }
  }
  if (found)
    getUIGateway()->message("%s%s ...", prefix, name.c_str());
  else
    getUIGateway()->message("Invalid peer");
}

double megabytes(uint64_t bytes) {
  return static_cast<double>(bytes) / kBytesPerMB;
}

// The free space of the directory's file system in MB, or "unknown" when it cannot be asked (a
// missing directory): never the placeholder shown as a figure.
std::string freeSpaceText(const std::string& directory) {
  const uint64_t bytes = i4_get_free_space(directory.c_str());
  if (bytes == kUnknownFreeSpace) return "unknown";
  char text[32];
  std::snprintf(text, sizeof text, "%.2fMB", megabytes(bytes));
  return text;
}

}  // namespace

void addDirectoryTree(std::vector<std::string>& list, const std::string& directory) {
  std::set<std::string> seen{canonical(directory)};
  addTree(list, directory, 0, seen);
}

void cmdTemp(TransferGateway& gateway, MessageQ& queue, char* line) {
  assertTaskThread();
  UIGateway* ui = getUIGateway();
  std::string directory;
  PathArgument given = pathArgument(line, &directory);
  if (given == PathArgument::missing)
    ui->message("%s", safeText(gateway.options().getTempDir()).c_str());
  if (given != PathArgument::given) return;
  std::string wanted = canonical(directory);
  std::vector<std::string> shared = gateway.listShareDirectories();
  shared.push_back(gateway.options().getIncomingDir());
  for (const std::string& other : shared) {
    if (canonical(other) == wanted) {
      ui->message("The temp directory can't be the incoming directory or a shared one: %s",
                  safeText(directory).c_str());
      return;
    }
  }
  if (!gateway.setTemp(directory)) return;
  std::string temp = gateway.options().getTempDir();
  ui->message("Temp directory is now: %s", safeText(temp).c_str());
  // The partial downloads found there are resumed.
  queue.postMessage<MessageCode::TempDirChanged>(temp);
}

void cmdIncoming(TransferGateway& gateway, char* line) {
  assertTaskThread();
  UIGateway* ui = getUIGateway();
  std::string directory;
  PathArgument given = pathArgument(line, &directory);
  if (given == PathArgument::missing)
    ui->message("%s", safeText(gateway.options().getIncomingDir()).c_str());
  if (given != PathArgument::given) return;
  if (isTempDirectory(gateway, directory)) {
    ui->message("The incoming directory can't be the temp directory: %s",
                safeText(directory).c_str());
    return;
  }
  if (!gateway.options().setIncoming(directory)) return;
  ui->message("Incoming directory is now: %s", safeText(directory).c_str());
}

void cmdAddShare(TransferGateway& gateway, char* line) {
  assertTaskThread();
  std::string path;
  if (!shareArgument(line, &path) || refusedTemp(gateway, path)) return;
  gateway.sharing().shareList().addDirectory(path, true);
  gateway.rescan();
}

void cmdAddShareRecursive(TransferGateway& gateway, char* line) {
  assertTaskThread();
  std::string path;
  if (!shareArgument(line, &path) || refusedTemp(gateway, path)) return;
  gateway.sharing().shareList().addDirectory(path, true);
  std::vector<std::string> directories = gateway.listShareDirectories();
  addDirectoryTree(directories, path);
  // A tree that holds the temp directory is shared without it.
  std::erase_if(directories, [&](const std::string& d) { return isTempDirectory(gateway, d); });
  gateway.setShareDirectories(directories);
}

void cmdRemoveShare(TransferGateway& gateway, char* line) {
  assertTaskThread();
  std::vector<std::string> words = splitCommandLine(line);
  int number = words.size() >= 2 ? numberArg(words[1]) : 0;
  if (number == 0) {
    getUIGateway()->message("Invalid Directory number.\n");
    return;
  }
  std::vector<std::string> directories = gateway.listShareDirectories();
  // A number outside the list removes nothing; the list is still rebuilt and rescanned.
  if (number >= 1 && static_cast<size_t>(number) <= directories.size())
    directories.erase(directories.begin() + (number - 1));
  gateway.setShareDirectories(directories);
}

void cmdViewShared(Servant& console, TransferGateway& gateway, char* line) {
  assertTaskThread();
  (void)line;
  console.beginPaging();
  printMetaList(gateway.getSharedFiles());
}

void cmdSaveCorrupted(TransferGateway& gateway, char* line) {
  assertTaskThread();
  std::vector<std::string> words = splitCommandLine(line);
  int on = words.size() >= 2 && words[1][0] == '-' ? 0 : 1;
  gateway.options().saveCor.store(on);
  getUIGateway()->message("%s", on ? "save corrupted" : "do not save corrupted");
}

void cmdViewPeers(Servant& console, TransferGateway& gateway, char* line) {
  assertTaskThread();
  (void)line;
  console.beginPaging();
  UIGateway* ui = getUIGateway();
  Core& core = gateway.core();
  ui->message("%d Connections.", core.taskThread.connectionCount());
  if (console.isMasterMode()) {
    STSocketPool* pool = core.socketPool.get();
    if (pool == nullptr) return;
    int number = 1;
    for (const std::string& text : pool->describeLive())
      ui->message("(%d) %s", number++, safeText(text).c_str());
    ui->message("Total: %.1f %.1f", static_cast<double>(pool->totalDownloadRate()),
                static_cast<double>(pool->totalUploadRate()));
    return;
  }
  // The names are taken under the registry's lock and shown after it.
  std::vector<std::string> names;
  {
    LLsafe* peers = gateway.peerList().getPeers();
    ListLock hold(peers);
    LLNode* cursor = nullptr;
    while (void* item = LL::next(peers, cursor))
      names.push_back(safeText(static_cast<Peer*>(item)->getName()));
  }
  int number = 1;
  for (const std::string& name : names) ui->message("(%d) %s", number++, name.c_str());
}

void cmdViewUploads(Servant& console, TransferGateway& gateway, char* line) {
  assertTaskThread();
  (void)line;
  console.beginPaging();
  UIGateway* ui = getUIGateway();
  ui->message("File Name\t\tWho\t\tSpeed");
  if (UploadPool* pool = gateway.uploadPool()) {
    int number = 1;
    for (const UploadSlotView& slot : pool->slotViews()) {
      // A slot with neither an upload nor a user being contacted shows "-" as its user.
      ui->message("(%d) %s\t%s\t%.1f", number++, safeText(slot.fileName).c_str(),
                  slot.hasUser ? safeText(slot.user).c_str() : "-", static_cast<double>(slot.rate));
    }
  }
  ui->message("Total: %.2f (%.2f)", static_cast<double>(gateway.core().options.getUploadRate()),
              static_cast<double>(gateway.core().options.getMaxUpSpeed()));
}

void cmdViewUploadQueue(Servant& console, TransferGateway& gateway, char* line) {
  assertTaskThread();
  (void)line;
  console.beginPaging();
  UIGateway* ui = getUIGateway();
  UploadPool* pool = gateway.uploadPool();
  UploadQueueView queue = pool != nullptr ? pool->queueView() : UploadQueueView{};
  ui->message("Upload Queue (%d): ", queue.waiting);
  int number = 1;
  for (const UploadQueueView::Entry& entry : queue.entries) {
    if (entry.shared)
      ui->message("(%d) %s %d:", number, safeText(entry.fileName).c_str(), entry.priority);
    else
      ui->message("(%d) ???? %d:", number, entry.priority);
    ++number;
    int place = 1;
    for (const std::string& user : entry.users)
      ui->message("\t%d) %s", place++, safeText(user).c_str());
  }
}

void cmdViewShareDirs(Servant& console, TransferGateway& gateway, char* line) {
  assertTaskThread();
  (void)line;
  console.beginPaging();
  int number = 1;
  for (const std::string& path : gateway.listShareDirectories())
    getUIGateway()->message("(%d) %s", number++, safeText(path).c_str());
}

void cmdSpace(Servant& console, TransferGateway& gateway, char* line) {
  assertTaskThread();
  (void)line;
  console.beginPaging();
  UIGateway* ui = getUIGateway();
  DLPool& downloads = gateway.dlPool();
  std::string temp = gateway.options().getTempDir();
  std::string incoming = gateway.options().getIncomingDir();
  ui->message("Space free on temp partion:     %s", freeSpaceText(temp).c_str());
  ui->message("Space free on incoming partion: %s", freeSpaceText(incoming).c_str());
  // The check itself runs: downloads may change between disk-full and active here.
  ui->message("Space needed by downloads:      %.2fMB", megabytes(downloads.spaceNeeded()));
  for (const Ref<Download>& download : downloads.snapshot()) {
    int64_t remaining = download->bytesNeeded();
    // Whole megabytes, as the view has always shown them.
    uint64_t whole = remaining > 0 ? static_cast<uint64_t>(remaining) / 1048576u : 0;
    ui->message("(%.2fMB) :\t %s ", static_cast<double>(whole),
                safeText(fileNameOf(download->partialFile())).c_str());
  }
}

void cmdPmStatus(TransferGateway& gateway, char* line) {
  assertTaskThread();
  setStatus(line, gateway.options().pmAllow, "Private Message Status changed to %u");
}

void cmdFriendViewStatus(TransferGateway& gateway, char* line) {
  assertTaskThread();
  setStatus(line, gateway.options().frAllow, "Friend File View Status changed to %u");
}

void cmdMovePartials(TransferGateway& gateway, MessageQ& queue, char* line) {
  assertTaskThread();
  const char* blank = line != nullptr ? std::strchr(line, ' ') : nullptr;
  // The part files of that directory move into the temp directory before the downloads resume.
  std::string directory;
  if (blank != nullptr && typedPathArgument(blank + 1, &directory) == PathArgument::given)
    queue.postMessage<MessageCode::TempDirChanged>(directory);
  UIGateway* ui = getUIGateway();
  ui->message("current : %s", safeText(gateway.options().getTempDir()).c_str());
  ui->message("usage   : enter a directory path");
}

void cmdPingPeer(TransferGateway& gateway, char* line) {
  assertTaskThread();
  withPeer(
      gateway, line, [](Peer* peer) { peer->sendPing(); }, "Ping ");
}

void cmdKickPeer(TransferGateway& gateway, char* line) {
  assertTaskThread();
  withPeer(
      gateway, line, [](Peer* peer) { peer->disconnect(); }, "Kicking: ");
}

void cmdShowGaps(TransferGateway& gateway, char* line) {
  assertTaskThread();
  std::string rest;
  if (!restOfLine(line, &rest)) return;
  std::vector<std::string> fields = splitLink(rest);
  if (fields.size() < 5 || fields[1] != "file") return;
  uint8_t hash[16];
  if (!hashFromHex(hash, fields[4].c_str())) return;
  Ref<Download> download = gateway.dlPool().findDownload(hash);
  if (download && download->partialFile() != nullptr) download->partialFile()->dump();
}

void cmdRescan(TransferGateway& gateway, char* line) {
  assertTaskThread();
  (void)line;
  gateway.rescan();
}
