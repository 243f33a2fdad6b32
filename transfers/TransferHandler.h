#pragma once
// The transfer messages of the core queue: each code is handed to the part of the transfers that
// does the work.
#include <string>

#include "core/MessageQ.h"

class TransferGateway;

class TransferHandler : public MessageHandler {
 public:
  explicit TransferHandler(TransferGateway& gateway) : gateway_(gateway) {}
  void registerMessages(MessageQ* queue);
  void handleMessage(Message* msg) override;
  // Adopts the partial downloads (B.part with B.part.met) of a directory into the temp directory
  // under new numbers.
  static void moveTempFiles(const std::string& from, const std::string& to);

 private:
  TransferGateway& gateway_;
};
