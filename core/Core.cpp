#include "core/Core.h"

#include <utility>

#include "core/CoreOptions.h"
#include "core/STSocketPool.h"
#include "core/StringTable.h"
#include "foundation/ConnectRegistry.h"
#include "foundation/TaskThread.h"
#include "v4oru/error/error.h"

namespace {

constexpr int kTaskThreadPriority = 3;

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Core::Core(std::string configDir) : configDir(std::move(configDir)), startNanos_(steadyNanos()) {
  registerUiTextTable(&options.stringTable());
}

Core::~Core() {
  taskThread.stop();
  // This thread finishes the task thread's work: the registry (waiting for its connect threads)
  // goes before the pool.
  TaskThreadScope standIn;
  taskThread.setSocketPool(nullptr);
  taskThread.setIdleWait(nullptr);
  messages.setWakeSignal(nullptr);
  connectRegistry.reset();
  socketPool.reset();
  unregisterUiTextTable(&options.stringTable());
}

uint32_t Core::millisSinceStart() const {
  return static_cast<uint32_t>((steadyNanos() - startNanos_.load()) / 1000000);
}

void Core::resetStartTime() {
  startNanos_.store(steadyNanos());
}

void CoreHandler::registerWith(MessageQ* queue) {
  queue->registerHandler(this, MessageCode::ReloadFilters);
}

void CoreHandler::handleMessage(Message* message) {
  assertTaskThread();
  if (message->code == MessageCode::ReloadFilters) reloadFilters(core_);
}

void runOnTaskThread(Core& core, std::function<void()> work) {
  if (core.taskThread.isCurrent()) {
    work();
    return;
  }
  if (core.taskThread.state() != Thread::kRunning) {
    // No task thread runs: the caller does its work in its place.
    TaskThreadScope standIn;
    work();
    return;
  }
  core.messages.runAndWait(std::move(work));
}

void reloadFilters(Core& core) {
  core.filter.load(core.options.getFiltersPath());
}

void saveFilters(Core& core) {
  (void)core;
}

void startCore(Core& core) {
  core.handler.registerWith(&core.messages);
  core.resetStartTime();
  if (core.configDir.empty()) {
    core.options.load();
  } else {
    core.options.loadFrom(core.configDir.c_str());
  }
  installProtocol(core.options.protocols(), core.options.getProxy());
  core.filter.load(core.options.getFiltersPath());
  core.socketPool = std::make_unique<STSocketPool>(core.options);
  core.connectRegistry = std::make_unique<ConnectRegistry>(core.socketPool.get());
  core.taskThread.setSocketPool(core.socketPool.get());
  core.taskThread.setIdleWait(core.socketPool.get());
  core.socketPool->setWakeSignal(&core.taskThread.wakeSignal());
  core.messages.setWakeSignal(&core.taskThread.wakeSignal());
  core.taskThread.addTask(core.socketPool.get());
  core.taskThread.addTask(&core.messages);
  core.taskThread.start();
  // Without the task thread no command would ever run and the prompt would wait for ever.
  if (core.taskThread.state() == Thread::kStopped) throw i4_err("couldn't start the task thread");
  core.taskThread.setPriority(kTaskThreadPriority);
}

void stopTaskThread(Core& core) {
  core.taskThread.stop();
}

void stopCore(Core& core) {
  core.options.saveOptions();
  // Every pass of the task thread uses the pool and the registry: end it before they go.
  stopTaskThread(core);
  // With the task thread ended, this thread finishes its work: the pool's last changes.
  TaskThreadScope standIn;
  core.taskThread.setSocketPool(nullptr);
  core.taskThread.setIdleWait(nullptr);
  if (core.socketPool) core.socketPool->setWakeSignal(nullptr);
  core.messages.setWakeSignal(nullptr);
  // What the last passes queued (the end of a transfer, told to its peer) goes out unless a
  // socket would make us wait.
  if (core.socketPool) core.socketPool->flushOutput();
  // The registry waits for its connect threads, which still hand connections to the pool.
  core.connectRegistry.reset();
  core.socketPool.reset();
}
