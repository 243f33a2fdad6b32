/*
 * Implements one source of a download: its copy of the user's record, its part map counted in the
 * download's progress, and the state object that handles each event. connected chooses the next
 * state from what is already known. With a map, a needed part means an upload request and the
 * queue; otherwise the source asks for the file's status. Without a map, it asks for the status,
 * or assumes the whole file and queues when that request cannot be sent. Changes of state, map or
 * remote name are reported to the transfer view when one exists.
 */
#include "transfers/downloads/FileSource.h"

#include <utility>

#include "foundation/FileHash.h"
#include "transfers/TransferUI.h"
#include "transfers/downloads/DLPool.h"
#include "transfers/downloads/Download.h"
#include "transfers/downloads/detail/SourceStates.h"
#include "transfers/partial/PartialFile.h"
#include "transfers/peers/PeerList.h"
#include "transfers/peers/SourceList.h"

// ---- FileSource

FileSource::FileSource(const UserMeta& user, Download& download) : download_(download) {
  user_.assign(&user);
  user_.serverIp = user.serverIp;
  user_.serverPort = user.serverPort;
  state_ = std::make_unique<FSS_Unasked>(*this);
}

FileSource::~FileSource() {
  // The map leaves the download's part counters before the source goes, so availability never
  // keeps counting a departed source's parts.
  clearPartMap();
  state_.reset();
}

void FileSource::setState(std::unique_ptr<FileSourceState> state) {
  state_ = std::move(state);
  // enter runs only once the new state is installed, so it may itself call setState again.
  state_->enter();
  if (TransferUI* ui = getTransferUI()) ui->sourceChanged(&download_, this);
}

void FileSource::setPartMap(const BitField* map) {
  if (map == nullptr) return;
  // The old map is removed from the counters before the new one is added, so a replaced map is
  // never counted twice.
  clearPartMap();
  partMap_ = std::make_unique<BitField>(*map);
  download_.progress().addSourceParts(partMap_.get());
  if (TransferUI* ui = getTransferUI()) ui->sourceChanged(&download_, this);
}

void FileSource::clearPartMap() {
  if (!partMap_) return;
  download_.progress().removeSourceParts(partMap_.get());
  partMap_.reset();
}

void FileSource::setWholeFileMap() {
  PartialFile* file = download_.partialFile();
  // Without a partial file the map has a single part.
  BitField map(file ? file->getPartCount() : 1);
  map.setAll(true);
  setPartMap(&map);
}

void FileSource::setRemoteName(const char* name, Peer* peer) {
  // A name sent over a connection that is not this source's user is ignored.
  if (peer == nullptr || !peer->matchesUser(&user_)) return;
  remoteName_ = name ? name : "";
  if (TransferUI* ui = getTransferUI()) ui->sourceChanged(&download_, this);
}

bool FileSource::needsParts() const {
  PartialFile* file = download_.partialFile();
  return file != nullptr && partMap_ && file->needsPartFrom(*partMap_);
}

bool FileSource::isMultiPart() const {
  PartialFile* file = download_.partialFile();
  return file != nullptr && file->getSize() > kPartSize;
}

void FileSource::takeUser(const UserMeta& record) {
  user_.assign(&record);
  // The download's state is told after the record changes, so it finds the source under its new
  // names.
  download_.state().sourceUserChanged(*this);
}

void FileSource::connected(Peer* peer) {
  takeUser(peer->user());
  const uint8_t* hash = download_.hash();
  SourceList& queues = download_.owningPool().sources();
  if (remoteName_.empty()) peer->sendFileRequest(hash);
  if (partMap_) {
    if (needsParts()) {
      queues.requestUpload(peer, hash);
      setState(std::make_unique<FSS_OnQueue>(*this, peer));
    } else if (peer->sendFileStatusRequest(hash, fileSizeOf(*this))) {
      setState(std::make_unique<FSS_WaitForChunksBQ>(*this, peer));
    } else {
      setState(std::make_unique<FSS_BadSource>(*this));
    }
    return;
  }
  if (peer->sendFileStatusRequest(hash, fileSizeOf(*this))) {
    setState(std::make_unique<FSS_WaitForChunksBQ>(*this, peer));
    return;
  }
  // A peer that could not be asked for its status is taken to have every part, and the source
  // queues for an upload slot.
  setWholeFileMap();
  queues.requestUpload(peer, hash);
  setState(std::make_unique<FSS_OnQueue>(*this, peer));
}

// ---- Base state

void FileSourceState::drop() {
  FileSource& s = source_;
  s.download().owningPool().sources().remove(&s.user());
  s.setState(std::make_unique<FSS_BadSource>(s));
}

bool FileSourceState::connectFailed(uint32_t ip, int port) {
  FileSource& s = source_;
  // A failure for another address returns false, so the caller can offer it to other sources.
  if (ip != s.user().clientId || port != s.user().port) return false;
  s.download().owningPool().sources().removeByAddress(ip, port);
  // The server names the user again only many minutes later: a source given up for one attempt
  // that found no connection (two clients that dialled each other at once can both end without
  // one, and a dial finds no ephemeral port while they are used up) would wait that long. The
  // dial guard counts the attempts and says when the source may dial again.
  if (s.download().owningPool().peers().dialGuard().givesUp(ip, static_cast<uint16_t>(port))) {
    s.setState(std::make_unique<FSS_BadSource>(s));
  } else {
    s.setState(std::make_unique<FSS_Unasked>(s, SourceStatus::Unasked, true));
  }
  return true;
}
