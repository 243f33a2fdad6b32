/*
 * Routes the client's events to the attached controller as packets. When no controller takes them
 * it falls back to the console, transfer and server interfaces; messages go to both.
 * controllerLock_ guards the one attached controller used by attach, detach and sendToController.
 * pendingLock_ guards the connections still waiting to log in and nextLogin_, the one whose login
 * may be read while the guard is short of checks. The door's tick advances the guard and then
 * calls chooseNextLogin; a connection asks mayReadLogin and then reports loginTurnTaken. Search
 * results sent to the controller are kept in sentResults_ for copySearchResult.
 */
#include "controller/TcpipUI.h"

#include <sys/ioctl.h>

#include <cstdio>
#include <cstring>
#include <tuple>
#include <unordered_map>

#include "controller/ControllerOptions.h"
#include "controller/ControllerPackets.h"
#include "controller/TransferAccess.h"
#include "foundation/Hash.h"
#include "foundation/IpAddress.h"
#include "foundation/ListLock.h"
#include "foundation/TypedList.h"
#include "v4oru/network/socket.h"

namespace {

// vsnprintf cuts what does not fit; the buffer always ends with its terminator.
template <int N>
struct Formatted {
  char text[N];
  Formatted(const char* format, va_list args) {
    // A null format leaves the text empty.
    text[0] = '\0';
    if (format != nullptr) std::vsnprintf(text, sizeof text, format, args);
  }
};

// The 32-bit value that stands for an upload slot while it exists.
uint32_t slotHandle(const UploadSlot* slot) {
  // The handle is the slot's address truncated to 32 bits.
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(slot));
}

}  // namespace

TcpipUI::TcpipUI(UIGateway* console, CoreUI* core, TransferUI* transfers, TransferAccess& access,
                 ControllerOptions& options)
    : console_(console), core_(core), transfers_(transfers), access_(access), options_(options) {
  if (console_ != nullptr) {
    // The log file and verbosity are copied from the console once, at construction.
    setLogFile(console_->getLogFile().c_str());
    UIGateway::setVerbose(console_->getVerbose());
  }
}

TcpipUI::~TcpipUI() {
  sentResults_.clear();
}

void TcpipUI::setVerbose(bool flag) {
  UIGateway::setVerbose(flag);
  // This gateway and the console are kept in step.
  if (console_ != nullptr) console_->setVerbose(flag);
}

bool ControllerLink::heard() {
  if (heard_) return true;
  // Only a TCP socket with a valid descriptor can be asked how many bytes are waiting.
  auto* socket = dynamic_cast<i4_tcpip_sock*>(connection_.getSocket());
  int waiting = 0;
  if (socket != nullptr && socket->descriptor() >= 0 &&
      ioctl(socket->descriptor(), FIONREAD, &waiting) == 0 && waiting > 0) {
    // heard_ latches: once bytes have been waiting, it stays true after they are read.
    heard_ = true;
  }
  return heard_;
}

void TcpipUI::addPendingLogin(ControllerLink* controller) {
  // The owner's address is read before the pending lock is taken.
  const uint32_t owner = options_.getLastLoginAddress();
  ScopedLock hold(&pendingLock_);
  const uint32_t ip = controller->remoteIp();
  // What each network and each address holds, the newcomer counted.
  std::unordered_map<uint32_t, int> perNetwork;
  std::unordered_map<uint32_t, int> perAddress;
  for (ControllerLink* waiting : pending_) {
    ++perNetwork[networkOf(waiting->remoteIp())];
    ++perAddress[waiting->remoteIp()];
  }
  ++perNetwork[networkOf(ip)];
  const int sameAddress = ++perAddress[ip];
  auto victim = pending_.end();
  // Over the per-address limit, that address's earliest pending connection makes room, however
  // many are pending in all.
  if (sameAddress > kMaxPendingLoginsPerAddress) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if ((*it)->remoteIp() == ip) {
        victim = it;
        break;
      }
    }
  } else if (static_cast<int>(pending_.size()) >= kMaxPendingLogins) {
    // Room is taken from the network that holds the most, and in it from the address that holds
    // the most; among those, a connection that has sent nothing, then one from an address that has
    // failed a login, then the oldest. A login from a quiet network that has sent its name is the
    // last to go.
    auto rank = [&](ControllerLink* link) {
      const uint32_t from = link->remoteIp();
      return std::make_tuple(perNetwork[networkOf(from)], perAddress[from], !link->heard(),
                             loginGuard_.hasFailed(from));
    };
    // A login from where the last one succeeded never makes room for a stranger's: the owner's
    // own arrival must not start a chain that ends with its login pushed out. Those from one
    // address are few (kMaxPendingLoginsPerAddress), so the others always have one to spare.
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (owner != 0 && (*it)->remoteIp() == owner) continue;
      if (victim == pending_.end() || rank(*it) > rank(*victim)) victim = it;
    }
  }
  // With no victim (under the limits, or every candidate from the owner), the newcomer is still
  // added.
  if (victim != pending_.end()) {
    // nextLogin_ must not keep pointing at a dropped link.
    if (nextLogin_ == *victim) nextLogin_ = nullptr;
    (*victim)->drop();
    pending_.erase(victim);
  }
  pending_.push_back(controller);
}

void TcpipUI::chooseNextLogin() {
  ScopedLock hold(&pendingLock_);
  nextLogin_ = nullptr;
  // While the guard has its full allowance, nextLogin_ stays null and every connection may be
  // read.
  if (!loginGuard_.isShortOfChecks()) return;
  for (ControllerLink* waiting : pending_) {
    // The first in list order that has sent bytes and whose address has no wait left.
    if (waiting->heard() && loginGuard_.waitLeftMs(waiting->remoteIp()) == 0) {
      nextLogin_ = waiting;
      return;
    }
  }
}

bool TcpipUI::mayReadLogin(const ControllerLink* controller) {
  if (!loginGuard_.mayTry(controller->remoteIp())) return false;
  ScopedLock hold(&pendingLock_);
  // With no one chosen, all may read unless the door is short; with one chosen, only that one may
  // read.
  return nextLogin_ == nullptr ? !loginGuard_.isShortOfChecks() : nextLogin_ == controller;
}

void TcpipUI::loginTurnTaken(ControllerLink* controller) {
  ScopedLock hold(&pendingLock_);
  // Only the chosen connection's read uses up a turn.
  if (nextLogin_ != controller) return;
  nextLogin_ = nullptr;
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (*it == controller) {
      pending_.erase(it);
      // Moving it to the back gives the others the next turns in order.
      pending_.push_back(controller);
      return;
    }
  }
}

void TcpipUI::removePendingLogin(ControllerLink* controller) {
  ScopedLock hold(&pendingLock_);
  // Clears nextLogin_ so nothing refers to the departing link.
  if (nextLogin_ == controller) nextLogin_ = nullptr;
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (*it == controller) {
      pending_.erase(it);
      return;
    }
  }
}

void TcpipUI::loginSucceeded(uint32_t ip) {
  loginGuard_.succeeded(ip);
  // Saved when new, so that a client killed before its quit still knows the owner after a
  // restart; the owner's usual logins write nothing. 0 is no address (a connection without a
  // socket).
  if (ip != 0 && options_.rememberLoginAddress(ip)) options_.saveToFile();
}

int TcpipUI::pendingLogins() const {
  ScopedLock hold(&pendingLock_);
  return static_cast<int>(pending_.size());
}

bool TcpipUI::attach(ControllerLink* controller) {
  ScopedLock hold(&controllerLock_);
  // Only one controller may be attached; any later one gets false.
  if (controller_ != nullptr) return false;
  controller_ = controller;
  return true;
}

void TcpipUI::detach(ControllerLink* controller) {
  ScopedLock hold(&controllerLock_);
  // A detach from a different link leaves the attached controller in place.
  if (controller_ == controller) controller_ = nullptr;
}

bool TcpipUI::hasController() {
  ScopedLock hold(&controllerLock_);
  return controller_ != nullptr;
}

ControllerLink* TcpipUI::attachedController() {
  ScopedLock hold(&controllerLock_);
  return controller_;
}

bool TcpipUI::sendToController(std::unique_ptr<TCPPacket> packet) {
  ScopedLock hold(&controllerLock_);
  // Returns false when there is no controller or no packet, which lets callers fall back to a
  // local interface.
  if (controller_ == nullptr || !packet) return false;
  // The send happens under controllerLock_, so the controller cannot be detached in the middle of
  // it.
  controller_->send(std::move(packet));
  return true;
}

void TcpipUI::vmessage(const char* format, va_list args) {
  Formatted<kTextBuffer> line(format, args);
  sendToController(makeTextPacket(ControllerOp::UserMessage, line.text));
  if (console_ != nullptr) console_->message("%s", line.text);
}

void TcpipUI::vprint(const char* format, va_list args) {
  Formatted<kTextBuffer> text(format, args);
  // Printed text goes to the controller only; the console gets it only as a fallback.
  if (sendToController(makeTextPacket(ControllerOp::PrintedText, text.text))) return;
  if (console_ != nullptr) console_->print("%s", text.text);
}

void TcpipUI::vdebug(const char* format, va_list args) {
  Formatted<kTextBuffer> text(format, args);
  // Debug text goes only to the console, never to the controller.
  if (console_ != nullptr) console_->debug("%s", text.text);
}

void TcpipUI::vprintFlush(const char* format, va_list args) {
  Formatted<kFlushBuffer> text(format, args);
  if (console_ != nullptr) console_->printFlush("%s", text.text);
}

void TcpipUI::downloadAdded(Download* download) {
  uint8_t priority = 1;
  if (hasController()) {
    // The record is built only while a controller is attached; a download without a partial file
    // sends nothing, but the transfer interface is still told.
    if (std::unique_ptr<FileMeta> record = access_.downloadRecord(download, &priority)) {
      sendToController(makeDownloadAddedPacket(record.get(), priority));
    }
  }
  if (transfers_ != nullptr) transfers_->downloadAdded(download);
}

void TcpipUI::downloadRemoved(Download* download) {
  if (hasController()) {
    uint8_t hash[16];
    access_.downloadHash(download, hash);
    sendToController(makeHashPacket(ControllerOp::DownloadRemoved, hash));
  }
  if (transfers_ != nullptr) transfers_->downloadRemoved(download);
}

void TcpipUI::uploadRemoved(UploadSlot* slot) {
  // Once the controller has the event, the transfer interface is not told.
  if (sendToController(makeU32Packet(ControllerOp::UploadRemoved, slotHandle(slot)))) return;
  if (transfers_ != nullptr) transfers_->uploadRemoved(slot);
}

void TcpipUI::hashingStatus(const char* text) {
  if (sendToController(makeTextPacket(ControllerOp::HashingStatus, text))) return;
  if (transfers_ != nullptr) transfers_->hashingStatus(text);
}

void TcpipUI::friendsChanged() {
  if (sendToController(makeEmptyPacket(ControllerOp::FriendsChanged))) return;
  if (transfers_ != nullptr) transfers_->friendsChanged();
}

// Chat events are ignored here.
void TcpipUI::chatMessage(MessageSession* session, const char* text) {
  (void)session;
  (void)text;
}

void TcpipUI::chatSessionChanged(MessageSession* session) {
  (void)session;
}

LLsafe* TcpipUI::getUploads() {
  return transfers_ != nullptr ? transfers_->getUploads() : nullptr;
}

LLsafe* TcpipUI::getDownloads() {
  return transfers_ != nullptr ? transfers_->getDownloads() : nullptr;
}

QuorvexTCPUI::QuorvexTCPUI(UIGateway* console, CoreUI* core, TransferUI* transfers,
                           ServerUI* servers, TransferAccess& access, MessageQ& queue,
                           ControllerOptions& options)
    : TcpipUI(console, core, transfers, access, options), servers_(servers), queue_(queue) {}

void QuorvexTCPUI::serverMessage(const char* text) {
  // Raw to the controller, under the console's control-byte rule on the terminal.
  sendToController(makeTextPacket(ControllerOp::UserMessage, text));
  if (servers_ != nullptr) servers_->serverMessage(text);
}

void QuorvexTCPUI::serverConnected(const char* name) {
  if (sendToController(makeTextPacket(ControllerOp::ServerConnected, name))) return;
  if (servers_ != nullptr) servers_->serverConnected(name);
}

void QuorvexTCPUI::serverDisconnected() {
  if (sendToController(makeEmptyPacket(ControllerOp::ServerDisconnected))) return;
  if (servers_ != nullptr) servers_->serverDisconnected();
}

void QuorvexTCPUI::serverStatus(int files, int users) {
  if (sendToController(
          makeServerStatusPacket(static_cast<uint32_t>(files), static_cast<uint32_t>(users)))) {
    return;
  }
  if (servers_ != nullptr) servers_->serverStatus(files, users);
}

void QuorvexTCPUI::searchingServer(const char* name) {
  if (sendToController(makeTextPacket(ControllerOp::SearchingServer, name))) return;
  if (servers_ != nullptr) servers_->searchingServer(name);
}

void QuorvexTCPUI::searchResult(FileMeta* record) {
  if (record == nullptr) return;
  // A sent record is remembered so that copySearchResult can find it by its hash later.
  if (sendToController(makeRecordPacket(ControllerOp::SearchResult, record))) {
    sentResults_.add(record);
    return;
  }
  if (servers_ != nullptr) {
    servers_->searchResult(record);
  } else {
    // Nothing took the record, and this method owns what it is given, so it is deleted.
    delete record;
  }
}

void QuorvexTCPUI::searchResults(FileList* list, bool more) {
  if (list == nullptr) return;
  if (sendToController(makeRecordListPacket(ControllerOp::SearchResults, list, more ? 1 : 0))) {
    // A new batch replaces all the remembered results.
    sentResults_.clear();
    sentResults_.addAll(list);
    // The records now belong to the remembered results; only the list goes.
    list->clearList();
    delete list;
    return;
  }
  if (servers_ != nullptr) {
    servers_->searchResults(list, more);
  } else {
    // Here clear is used instead of clearList, because nothing keeps these records.
    list->clear();
    delete list;
  }
}

std::unique_ptr<FileMeta> QuorvexTCPUI::copySearchResult(const uint8_t* hash) {
  // Searches under the list's lock and returns a copy, so the caller's record outlives a later
  // batch; returns null when no remembered result has the hash.
  ListLock hold(sentResults_.getList());
  for (FileMeta* record : ListView<FileMeta>(sentResults_.getList())) {
    if (hashEqual(record->hash, hash)) return std::make_unique<FileMeta>(record);
  }
  return nullptr;
}
