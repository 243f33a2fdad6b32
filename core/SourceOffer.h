#pragma once
// A source found for a download: the user who has the file and the file's 16-byte hash.
#include <cstdint>
#include <memory>

#include "core/UserMeta.h"

struct SourceOffer {
  std::unique_ptr<UserMeta> user;
  uint8_t fileHash[16] = {};
};
