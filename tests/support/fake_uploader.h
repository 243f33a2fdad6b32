#pragma once
// Another client that shares one file: it listens on 127.0.0.1 at an ephemeral port, answers the
// client's hello, file-name, part-map, hash-set, upload and part requests with bytes written from
// the peer formats, and serves the file in data blocks of at most 10240 bytes. A part request
// replaces the ranges still to send, as an uploader treats it: the range it last finished is not
// sent again, and a range being sent goes on from where it is. One thread of its own serves every
// connection.
//
// Test knobs: a part whose first delivery is corrupted (the client must fetch it again), a byte
// budget after which requests are held until released (so a test can stop the client in the
// middle of a download), and a byte budget per connection after which it is closed.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// 127.0.0.1 as a client ID (the address in memory order).
constexpr uint32_t kLoopbackId = 0x0100007F;
constexpr int64_t kWirePartSize = 9728000;

// The part hashes and the file hash of the bytes: MD4 per part of kWirePartSize (a size that is
// an exact multiple ends with an empty part); with one part its hash is the file hash, otherwise
// the MD4 of the part hashes.
struct FileHashes {
  std::string fileHash;
  std::vector<std::string> partHashes;
};
FileHashes hashBytes(const std::string& data);
// Hexadecimal text of 16 bytes.
std::string hexHash(const std::string& hash);
// The console line that downloads the file of that name, size and file hash by its link.
std::string fileLinkLine(const std::string& name, uint64_t size, const std::string& fileHash);
// Deterministic pseudo-random bytes.
std::string testBytes(int64_t size, uint32_t seed);

class FakeUploader {
 public:
  FakeUploader(std::string data, std::string name, uint8_t userHashByte = 0x77);
  // Several uploaders may share one large file's bytes.
  FakeUploader(std::shared_ptr<const std::string> data, std::string name,
               uint8_t userHashByte = 0x77);
  ~FakeUploader();
  FakeUploader(const FakeUploader&) = delete;
  FakeUploader& operator=(const FakeUploader&) = delete;

  uint16_t port() const { return port_; }
  const FileHashes& hashes() const { return hashes_; }

  // The first delivery of that part's bytes has every byte flipped.
  void corruptPartOnce(int part) { corruptPart_ = part; }
  // Requests are held once this many data bytes went out, until release().
  void holdAfter(int64_t bytes) { holdAfter_ = bytes; }
  void release() { holdAfter_ = -1; }
  // Each connection is closed once it greeted and this many data bytes went out on it (-1: never,
  // the default; 0 closes each right after its greeting): its sending side is shut after the last
  // bytes, and it goes when the client closes.
  void closeEachAfter(int64_t bytes) { closeEachAfter_ = bytes; }
  // Data blocks of at most this many bytes from now on (10240 by default; at least 1).
  void setBlockSize(size_t bytes) { blockSize_ = bytes > 0 ? bytes : 1; }
  int64_t bytesSent() const { return sent_.load(); }
  // Each hello is answered that long after it came (its one thread waits meanwhile).
  void greetAfter(std::chrono::milliseconds delay) { greetDelayMs_ = delay.count(); }
  // Dials the client's door at port from 127.0.0.1 and greets it, naming claimedPort as the port
  // it listens on; the connection is then served like any other. False when the connect failed.
  bool dialOut(uint16_t port, uint16_t claimedPort);
  // Stops listening (a dial to its port is refused), or listens again on the same port; each
  // returns once its thread has done it.
  void stopListening() { setListening(false); }
  void listenAgain() { setListening(true); }
  // Opcodes received so far, in order, over all connections.
  std::vector<uint8_t> opcodes() const;
  int connections() const { return accepted_.load(); }
  // Every range asked for by a part request so far, in order, [start, end).
  std::vector<std::pair<uint32_t, uint32_t>> requested() const;

 private:
  struct Conn;
  void run();
  void onFrame(Conn& c, uint8_t opcode, const std::string& body);
  void serve(Conn& c);
  void sendFrame(Conn& c, uint8_t opcode, const std::string& payload);
  void setListening(bool on);
  // On its thread: the listener opened or closed as asked.
  void applyListening();
  int openListener();

  std::shared_ptr<const std::string> shared_;
  const std::string& data_;
  std::string name_;
  std::string userHash_;
  FileHashes hashes_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> greetDelayMs_{0};
  std::atomic<bool> listenWanted_{true};
  std::atomic<bool> listening_{true};
  std::atomic<int> corruptPart_{-1};
  std::atomic<int64_t> holdAfter_{-1};
  std::atomic<int64_t> closeEachAfter_{-1};
  std::atomic<size_t> blockSize_{10240};
  std::atomic<int64_t> sent_{0};
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  std::vector<uint8_t> opcodes_;
  // Connections dialOut made, with the port each greeting names, for the thread to take.
  std::vector<std::pair<int, uint16_t>> dialled_;
  std::vector<std::pair<uint32_t, uint32_t>> requested_;
  std::thread thread_;
};

}  // namespace testsupport
