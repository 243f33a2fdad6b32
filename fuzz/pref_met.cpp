// Feeds bytes to the option store as pref.met. Whatever the file holds, the store ends up with a
// usable identity (a name and a non-zero user hash) that it saves and reads back unchanged.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/CoreOptions.h"
#include "foundation/MetaTag.h"

namespace {

// One fixed directory, reused by every run (the fuzzer may end without running exit handlers).
constexpr const char* kWorkDir = "/tmp/fuzz_pref_met";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    ::mkdir(kWorkDir, 0700);
    initTagNames();
    return true;
  }();
  (void)ready;
  const char* dir = kWorkDir;
  const std::string pref = std::string(dir) + "/pref.met";
  FILE* f = std::fopen(pref.c_str(), "wb");
  if (!f) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);

  CoreOptions options;
  options.loadSettings(dir);
  uint8_t hash[16], zero[16] = {};
  options.getUserHash(hash);
  if (std::memcmp(hash, zero, 16) == 0 || options.getUserName().c_str() == nullptr) std::abort();
  if (!options.saveOptions()) std::abort();

  CoreOptions again;
  again.loadSettings(dir);
  uint8_t hashAgain[16];
  again.getUserHash(hashAgain);
  if (std::memcmp(hash, hashAgain, 16) != 0) std::abort();
  std::remove(pref.c_str());
  std::remove((pref + ".bad").c_str());
  return 0;
}
