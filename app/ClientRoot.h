#pragma once
// The running client: the core, the server side and the transfers, made in that order, each
// handed what it needs of the ones made before it. Start and stop bring them up and down in
// order; the application main and the tests build the client through this one object.
#include <functional>
#include <string>

#include "core/Core.h"
#include "servers/ServerGateway.h"
#include "transfers/TransferGateway.h"

class ClientRoot {
 public:
  // Its state files live in the configuration directory (empty: the working directory at start).
  explicit ClientRoot(const std::string& configDir = std::string());
  ClientRoot(const ClientRoot&) = delete;
  ClientRoot& operator=(const ClientRoot&) = delete;

  // Main thread, with the interfaces set: the core, then the transfers, then the server side.
  // Raises i4_err when the task thread cannot be started.
  void start();
  // Main thread, once the welcome lines are out (or where they would have been): starts what was
  // held back so that nothing it prints comes before them (the hashing of the shared
  // directories, which the load queues).
  void greeted();
  // Main thread: the server side saves, the transfers stop on the task thread, then
  // beforeCoreStops runs there (what the user interface still holds of the transfers is given
  // back), and the core stops.
  void stop(const std::function<void()>& beforeCoreStops);

  Core core;
  ServerGateway server{core};
  TransferGateway transfers{core, server};
};
