#pragma once
// The events through which the transfers tell the user interface what happened. The console and
// the remote controller implement them; each default is empty unless said otherwise. The one in use
// is in foundation/UserInterfaces.h.
#include "foundation/UserInterfaces.h"

class Download;
class FileSource;
class UploadSlot;
class UserMeta;
class FileMeta;
class MessageSession;
class LLsafe;

class TransferUI {
 public:
  virtual ~TransferUI() = default;

  // The peer door cannot listen on the port. Default: three user messages naming it.
  virtual void listenFailed(int port);
  virtual void downloadAdded(Download* download) { (void)download; }
  virtual void downloadRemoved(Download* download) { (void)download; }
  virtual void sourceChanged(Download* download, FileSource* source) {
    (void)download;
    (void)source;
  }
  virtual void sourceRemoved(Download* download, FileSource* source) {
    (void)download;
    (void)source;
  }
  virtual void uploadRemoved(UploadSlot* slot) { (void)slot; }
  virtual void uploadChanged(UploadSlot* slot) { (void)slot; }
  virtual void friendsChanged() {}
  virtual void peerConnected(UserMeta* user) { (void)user; }
  virtual void peerDisconnected(UserMeta* user) { (void)user; }
  virtual void friendFilesReceived(UserMeta* user, const char* directory) {
    (void)user;
    (void)directory;
  }
  virtual void friendDirectoriesReceived(UserMeta* user) { (void)user; }
  virtual void filesDenied(UserMeta* user) { (void)user; }
  virtual void hashingStatus(const char* text) { (void)text; }
  virtual void sharedFileAdded(FileMeta* file) { (void)file; }
  virtual void sharedFileRemoved(FileMeta* file) { (void)file; }
  virtual void chatMessage(MessageSession* session, const char* text) {
    (void)session;
    (void)text;
  }
  virtual void chatSessionChanged(MessageSession* session) { (void)session; }
  // The lists that the user interfaces' views show (each an LLsafe walked under its own lock);
  // null by default.
  virtual LLsafe* getUploads() { return nullptr; }
  virtual LLsafe* getDownloads() { return nullptr; }
};
