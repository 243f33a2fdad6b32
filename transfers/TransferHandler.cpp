/*
 * Dispatches the transfer messages of the core queue on the task thread. registerMessages
 * subscribes the handler to every code in kCodes. handleMessage takes each message's payload and
 * hands it to the download pool, a single download, the gateway or the chat pool. It also adopts
 * partial downloads from another directory into the temp directory: each data file and its
 * progress record move as a pair under a fresh temp name, and a half-done move is undone.
 */
#include "transfers/TransferHandler.h"

#include <memory>

#include "core/FileMeta.h"
#include "core/SourceOffer.h"
#include "core/UserMeta.h"
#include "foundation/TaskThread.h"
#include "foundation/UIGateway.h"
#include "transfers/TransferGateway.h"
#include "transfers/TransferOptions.h"
#include "transfers/TransferUI.h"
#include "transfers/downloads/DLPool.h"
#include "transfers/friends/MessagePool.h"
#include "transfers/partial/DiskNames.h"
#include "transfers/partial/PartialFile.h"
#include "transfers/peers/Peer.h"
#include "v4oru/file/file_system.h"
#include "v4oru/network/proxy.h"

namespace {

// The codes this handler takes, in the order they are registered.
constexpr int32_t kCodes[] = {
    MessageCode::StartDownload, MessageCode::CancelDownload, MessageCode::DownloadEnded,
    MessageCode::PauseDownload, MessageCode::ResumeDownload, MessageCode::RescanShared,
    MessageCode::AddSharedFile, MessageCode::CheckDiskSpace, MessageCode::PeerAvailable,
    MessageCode::ChatEvent, MessageCode::ProxyChanged, MessageCode::TempDirChanged,
    MessageCode::AddSource,
    // Ours, not one of the protocol's: the hash thread hands a checked resumed file back, the
    // disk worker a checked part.
    MessageCode::ResumedFileChecked, MessageCode::PartChecked};

// How long the door may take to listen after the proxy settings changed.
constexpr int kProxyListenMs = 1000;

std::string inDirectory(const std::string& dir, const std::string& name) {
  return dir + "/" + name;
}

// A path counts as present when its file status can be read.
bool exists(const std::string& path) {
  i4_file_status status;
  return i4_get_file_status(path.c_str(), &status);
}

}  // namespace

// Each code of kCodes is registered with this handler, so a case added to the switch below also
// needs its code added to that array.
void TransferHandler::registerMessages(MessageQ* queue) {
  for (int32_t code : kCodes) queue->registerHandler(this, code);
}

// Payloads are taken out of the message. Most cases ignore a null payload, but PeerAvailable,
// ProxyChanged and AddSharedFile pass theirs on as they are. A null proxy payload therefore
// reaches startListening as null settings, which drops the proxy.
void TransferHandler::handleMessage(Message* msg) {
  assertTaskThread();
  if (msg == nullptr) return;
  switch (msg->code) {
    case MessageCode::StartDownload:
      if (auto record = takePayload<MessageCode::StartDownload>(msg))
        gateway_.dlPool().startDownload(*record);
      break;
    case MessageCode::DownloadEnded:
      if (auto d = takePayload<MessageCode::DownloadEnded>(msg))
        gateway_.dlPool().endDownload(d.get());
      break;
    case MessageCode::PauseDownload:
      if (auto d = takePayload<MessageCode::PauseDownload>(msg)) d->pause();
      break;
    case MessageCode::ResumeDownload:
      if (auto d = takePayload<MessageCode::ResumeDownload>(msg)) d->resume();
      break;
    case MessageCode::ResumedFileChecked:
      if (auto d = takePayload<MessageCode::ResumedFileChecked>(msg)) d->hashingDone();
      break;
    // A checked part with no download attached is dropped.
    case MessageCode::PartChecked:
      if (auto result = takePayload<MessageCode::PartChecked>(msg); result && result->download)
        result->download->partChecked(*result);
      break;
    case MessageCode::CancelDownload:
      if (auto d = takePayload<MessageCode::CancelDownload>(msg)) d->cancel();
      break;
    case MessageCode::CheckDiskSpace:
      gateway_.dlPool().checkDiskSpace();
      break;
    case MessageCode::PeerAvailable:
      gateway_.dlPool().offerConnection(takePayload<MessageCode::PeerAvailable>(msg));
      break;
    case MessageCode::ProxyChanged: {
      auto settings = takePayload<MessageCode::ProxyChanged>(msg);
      gateway_.startListening(settings.get(), kProxyListenMs);
      break;
    }
    // The payload is the previous temp directory. When load posts the current one, from equals
    // temp, so nothing moves and only the downloads already in that directory are resumed.
    case MessageCode::TempDirChanged: {
      std::string from = takePayload<MessageCode::TempDirChanged>(msg);
      std::string temp = gateway_.options().getTempDir();
      if (from != temp) moveTempFiles(from, temp);
      gateway_.dlPool().resumeDownloads(temp);
      break;
    }
    case MessageCode::AddSource:
      // The source goes only to a download still in the pool; an offer for an unknown hash, or one
      // without a user, is discarded.
      if (auto offer = takePayload<MessageCode::AddSource>(msg); offer && offer->user) {
        if (Ref<Download> d = gateway_.dlPool().findDownload(offer->fileHash))
          d->addSource(*offer->user);
      }
      break;
    case MessageCode::RescanShared:
      gateway_.rescanShared();
      break;
    case MessageCode::AddSharedFile:
      gateway_.addHashedFile(takePayload<MessageCode::AddSharedFile>(msg));
      break;
    case MessageCode::ChatEvent:
      if (auto user = takePayload<MessageCode::ChatEvent>(msg)) {
        MessageSession* session = gateway_.messagePool().sessionFor(user.get());
        if (TransferUI* ui = getTransferUI()) ui->chatSessionChanged(session);
      }
      break;
    default:
      break;
  }
}

// Only progress records are considered, and each must have its data file beside it. A failure is
// printed and the loop goes on with the next pair, so one bad pair does not stop the rest.
void TransferHandler::moveTempFiles(const std::string& from, const std::string& to) {
  UIGateway* ui = getUIGateway();
  i4_dir_list listing;
  // An empty, missing or unlistable source directory moves nothing.
  if (from.empty() || !i4_get_directory(from.c_str(), listing, false)) {
    ui->print("that directory %s does not exist.\n", from.c_str());
    return;
  }
  for (const auto& entry : listing.files) {
    // A null entry name is treated as an empty name instead of being dereferenced.
    const std::string recordName = entry.c_str() ? entry.c_str() : "";
    if (!isProgressRecordName(recordName)) continue;
    // The record "B.part.met" goes with the data file "B.part".
    std::string data = inDirectory(
        from, recordName.substr(0, recordName.size() - (sizeof kProgressRecordSuffix - 1)));
    // A record whose data file is missing stays where it is.
    if (!exists(data)) continue;
    // A new name is drawn in the target directory for each pair; the record takes that name plus
    // the record suffix.
    std::string name = PartialFile::newTempName(to);
    std::string target = inDirectory(to, name);
    std::string record = data + kProgressRecordSuffix;
    std::string targetRecord = target + kProgressRecordSuffix;
    // A data file and its progress record move together or not at all, and a record already at
    // the target is never replaced: the pair stays where it is instead.
    if (exists(targetRecord)) {
      ui->print("error attempting to copy %s to %s\n", record.c_str(), targetRecord.c_str());
      continue;
    }
    // The data file moves first, so if this fails, neither file has moved.
    if (i4_move_file(data.c_str(), target.c_str()) != 0) {
      ui->print("error attempting to copy %s to %s\n", data.c_str(), target.c_str());
      continue;
    }
    if (i4_move_file(record.c_str(), targetRecord.c_str()) != 0) {
      ui->print("error attempting to copy %s to %s\n", record.c_str(), targetRecord.c_str());
      // The record could not follow, so the data file is moved back, leaving the pair together in
      // the source directory.
      i4_move_file(target.c_str(), data.c_str());
    }
  }
}
