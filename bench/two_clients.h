#pragma once
// Two client binaries over loopback, each in its own directory and logged in to one test index
// server: the sharer with the file in its incoming directory, published and named by the server as
// the file's source, and the downloader, not yet asked for it.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "support/binary_driver.h"
#include "support/fake_index_server.h"
#include "support/fake_uploader.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

struct TwoClients {
  // dumax: the "dumax" arguments each client takes before it logs in (none when empty).
  TwoClients(const std::string& data, const std::string& hash, const std::string& sharerDumax = "",
             const std::string& downloaderDumax = "") {
    server.setClientId(testsupport::kLoopbackId);
    sharer = start(sharerDir, &data, sharerDumax);
    // The sharer has hashed the file once it offers it to the server.
    testsupport::waitFor(
        [&] {
          for (const auto& f : server.published())
            if (f.hash == hash) return true;
          return false;
        },
        std::chrono::seconds(120));
    server.setSources(hash, {{testsupport::kLoopbackId, sharer->doorPort()}});
    downloader = start(downloaderDir, nullptr, downloaderDumax);
  }

  // The downloader is given the file's link.
  void download(int64_t size, const std::string& hash) {
    downloader->type("dllink qvx4://|file|big.bin|" + std::to_string(size) + "|" +
                     testsupport::hexHash(hash) + "|\n");
  }

  void quit() {
    for (auto* client : {downloader.get(), sharer.get()}) {
      client->type("q\ny\n");
      client->waitExit();
    }
  }

  testsupport::TempDir sharerDir, downloaderDir;
  testsupport::FakeIndexServer server;
  std::unique_ptr<testsupport::BinaryDriver> sharer, downloader;

 private:
  std::unique_ptr<testsupport::BinaryDriver> start(const testsupport::TempDir& dir,
                                                   const std::string* shared,
                                                   const std::string& dumax) {
    mkdir(dir.file("incoming").c_str(), 0700);
    if (shared) testsupport::writeFile(dir.file("incoming/big.bin"), *shared);
    auto client = std::make_unique<testsupport::BinaryDriver>(QUORVEX_BINARY, dir.path());
    client->waitForOutput("> ");
    if (!dumax.empty()) {
      client->type("dumax " + dumax + "\n");
      client->waitForOutput("Done.");
    }
    client->type("n 127.0.0.1 " + std::to_string(server.tcpPort()) + "\nc 1\n");
    client->waitForOutput("Connected to: 127.0.0.1");
    return client;
  }
};

// Bytes acknowledged on the established TCP connections whose local port is that one (the
// sharer's door: what it has sent, duplicates included), from the socket statistics.
inline int64_t bytesAckedFrom(uint16_t port) {
  std::string command = "ss -tinH state established '( sport = :" + std::to_string(port) + " )'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  pclose(pipe);
  int64_t total = 0;
  for (size_t at = text.find("bytes_acked:"); at != std::string::npos;
       at = text.find("bytes_acked:", at + 1))
    total += std::stoll(text.substr(at + 12));
  return total;
}
