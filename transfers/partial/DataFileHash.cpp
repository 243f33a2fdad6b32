#include "transfers/partial/DataFileHash.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/FileHash.h"
#include "foundation/LL.h"
#include "v4oru/file/file.h"
#include "v4oru/file/file_system.h"

namespace {

// Most threads that check a completed file's parts at once (the completion thread among them).
constexpr unsigned kMaxCompletionHashThreads = 4;

}  // namespace

bool hashDataFile(const std::string& path, uint8_t fileHash[kHashLength]) {
  auto open = [&path] {
    return std::unique_ptr<i4_file>(
        i4_open_file(path.c_str(), I4_FILE_READ | I4_FILE_REGULAR | I4_FILE_NOFOLLOW));
  };
  std::unique_ptr<i4_file> file = open();
  if (!file) return false;
  const int64_t length = file->size();
  if (length < 0) return false;
  const size_t count = static_cast<size_t>(length / kPartSize + 1);
  std::vector<std::array<uint8_t, kHashLength>> values(count);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto hashSome = [&](i4_file* handle) {
    while (!failed.load()) {
      size_t index = next.fetch_add(1);
      if (index >= count) return;
      int64_t start = static_cast<int64_t>(index) * kPartSize;
      if (!hashFileRange(values[index].data(), handle, start, std::min(start + kPartSize, length)))
        failed.store(true);
    }
  };
  unsigned helpers = std::min(std::thread::hardware_concurrency() / 2, kMaxCompletionHashThreads);
  helpers = static_cast<unsigned>(std::min<size_t>(helpers > 0 ? helpers - 1 : 0, count - 1));
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < helpers; ++i) {
    try {
      // A helper that cannot open the file leaves its share to the others.
      pool.emplace_back([&] {
        if (std::unique_ptr<i4_file> own = open()) hashSome(own.get());
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  hashSome(file.get());
  for (std::thread& t : pool) t.join();
  if (failed.load()) return false;
  LL parts;
  for (const auto& v : values) {
    auto* value = new uint8_t[kHashLength];
    std::copy(v.begin(), v.end(), value);
    parts.append(value);
  }
  bool hashed = hashFromPartHashes(fileHash, static_cast<int>(count), &parts);
  freePartHashes(&parts);
  return hashed;
}
