#pragma once
// The transfer side as partial files see it in tests: a temp and an incoming directory, corrupted
// files not kept, and no sharing.
#include <cstdint>
#include <memory>
#include <string>

#include "core/FileMeta.h"
#include "transfers/partial/PartialFileHost.h"

namespace testsupport {

class DirServices : public PartialFileServices {
 public:
  DirServices(std::string temp, std::string incoming)
      : temp_(std::move(temp)), incoming_(std::move(incoming)) {}
  std::string getTempDir() override { return temp_; }
  std::string getIncomingDir() override { return incoming_; }
  bool getSaveCorrupted() override { return false; }
  void addSharedFile(std::unique_ptr<FileMeta> record) override { (void)record; }
  void removeSharedFile(const uint8_t* fileHash) override { (void)fileHash; }
  bool updateSharedFile(const uint8_t* fileHash, const char* path, uint32_t date) override {
    (void)fileHash;
    (void)path;
    (void)date;
    return true;
  }

 private:
  std::string temp_;
  std::string incoming_;
};

}  // namespace testsupport
