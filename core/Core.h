#pragma once
// The core object: the task thread with the socket pool and the connect registry it serves, the
// result filter, and the start time whose milliseconds are the clock of the server pings, the
// source list and the upload queue. Core start and stop bring this machinery up and down around
// the option store.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/CoreOptions.h"
#include "core/FilterMaster.h"
#include "core/InstallProtocol.h"
#include "core/MessageQ.h"
#include "foundation/TaskThread.h"

class STSocketPool;
class ConnectRegistry;
class Core;

// The core's handler: message 24 reloads its core's filters.txt.
class CoreHandler : public MessageHandler {
 public:
  explicit CoreHandler(Core& core) : core_(core) {}
  void registerWith(MessageQ* queue);
  void handleMessage(Message* message) override;

 private:
  Core& core_;
};

class Core {
 public:
  // Registers its option store's string table as the one uiText reads. The configuration
  // directory holds pref.met and the other state files; empty: the working directory at start.
  explicit Core(std::string configDir = std::string());
  // Ends the task thread before any member goes, then takes the string table back.
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The queue the task thread serves, where every thread hands it work. Made first, so it goes
  // last, after the task thread ended: it frees what was still queued.
  MessageQ messages;
  // The option store the core loads at start and saves at stop, and hands to its users. Made
  // before the task thread, so it goes after the thread has ended.
  CoreOptions options;
  TaskThread taskThread;
  // Null until core start; deleted by core stop (or with the core) after the task thread has
  // ended. Set and cleared on the main thread while the task thread is not running.
  std::unique_ptr<STSocketPool> socketPool;
  std::unique_ptr<ConnectRegistry> connectRegistry;
  FilterMaster filter;
  // Registered on the message queue by core start.
  CoreHandler handler{*this};

  // Where core start loads the options from (empty: the working directory then).
  const std::string configDir;

  // Milliseconds since the core started (or was constructed), from a monotonic clock.
  uint32_t millisSinceStart() const;
  void resetStartTime();

 private:
  std::atomic<int64_t> startNanos_;
};

// Runs the work on the core's task thread and returns once it has run: at once when called on
// the task thread, or when that thread is not running (the caller then stands in for it);
// otherwise handed over through its queue (MessageQ::runAndWait) while the caller waits. Never
// from a thread that the task thread itself waits for.
void runOnTaskThread(Core& core, std::function<void()> work);

// Main thread, at start: handlers, options and string table, protocol, filters, socket pool and
// connect registry, then the task thread with its first two tasks.
// Raises i4_err when the task thread cannot be started.
void startCore(Core& core);
// Main thread, at shutdown: writes pref.met, ends the task thread, sends what the connections
// still have queued as far as their sockets take it at once, then deletes the connect registry and
// the socket pool.
void stopCore(Core& core);
// Asks the task thread to stop and waits until its pass has ended.
void stopTaskThread(Core& core);
// Reloads filters.txt from the option store's path (message 0).
void reloadFilters(Core& core);
// Nothing to save (message 1).
void saveFilters(Core& core);
