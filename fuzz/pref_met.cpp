// Feeds bytes to the option store as pref.met. Whatever the file holds, the store ends up with a
// usable identity (a name and a non-zero user hash) that it saves and reads back unchanged.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/CoreOptions.h"
#include "foundation/MetaTag.h"

namespace {

// A directory of this process, reused by every run (the fuzzer may end without running exit
// handlers). In memory where possible: each save syncs the file to disk, which would otherwise
// set the pace of the whole run.
std::string makeWorkDir() {
  for (const char* base : {"/dev/shm", "/tmp"}) {
    std::string pattern = std::string(base) + "/fuzz_pref_met.XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) return pattern;
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string workDir = [] {
    initTagNames();
    return makeWorkDir();
  }();
  static const bool cleanup = [] {
    // Each run removes its files, so an ordinary end leaves only the empty directory to go.
    std::atexit([] { ::rmdir(workDir.c_str()); });
    return true;
  }();
  (void)cleanup;
  const char* dir = workDir.c_str();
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
