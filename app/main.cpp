// The process entry of the console client: brings the system up in order, runs the program
// arguments, greets the user, runs the command loop until the user quits, and takes the system
// down in order. It sits above every layer, so no layer calls up into the one that starts it.
#include <signal.h>

#include <atomic>

#include "app/ClientRoot.h"
#include "console/CLUI.h"
#include "console/ConClientApp.h"
#include "console/StopSignals.h"
#include "controller/ControllerOptions.h"
#include "controller/GUIController.h"
#include "controller/LiveTransfers.h"
#include "controller/QuorvexControllerDoor.h"
#include "controller/TcpipUI.h"
#include "core/CommandArgs.h"
#include "core/Core.h"
#include "core/CoreOptions.h"
#include "core/CoreUI.h"
#include "core/MessageQ.h"
#include "core/STSocketPool.h"
#include "foundation/MetaTag.h"
#include "foundation/UIGateway.h"
#include "foundation/UserInterfaces.h"
#include "servers/ServerGateway.h"
#include "servers/ServerUI.h"
#include "transfers/TransferGateway.h"
#include "transfers/TransferOptions.h"
#include "transfers/TransferUI.h"
#include "transfers/downloads/DLPool.h"
#include "v4oru/init/init.h"
#include "v4oru/main/main.h"
#include "v4oru/string/string.h"
#include "v4oru/threads/threads.h"

namespace {

constexpr const char* kVersion = "0.45";

// The console servant, for the pager hook and the stop signals, which are plain functions: set
// once it is made, and null again before it goes.
std::atomic<Servant*> gConsole{nullptr};

struct ConsoleSlot {
  explicit ConsoleSlot(Servant& console) { gConsole.store(&console); }
  ~ConsoleSlot() { gConsole.store(nullptr); }
};

// User messages go to the pager while a console command pages its output.
bool holdForPager(const char* line) {
  Servant* servant = gConsole.load();
  return servant != nullptr && servant->holdLine(line);
}

// Runs inside the stop signals' handler: an atomic store only.
void stopServant() {
  if (Servant* servant = gConsole.load()) servant->stopRunning();
}

// The remote controller's stop: the console's wait for a line ends too, as at a stop signal.
void stopFromController() {
  stopServant();
  endConsoleInput();
}

// The remote controller's interface takes over the four interface pointers, with the current ones
// as its fallbacks, and reaches the running transfers through their view. Both made once; never
// deleted, since threads may print until the process ends. Whether its door listens; the console
// has been told when it does not.
bool startRemoteControl(ClientRoot& root, ControllerOptions& controllerOptions) {
  static QuorvexTCPUI* remote = nullptr;
  static bool listening = false;
  if (remote != nullptr) return listening;
  // The controller sees and steers the running transfers.
  TransferGateway& transfers = root.transfers;
  auto* access = new LiveTransfers(transfers.dlPool(), transfers, transfers.options(),
                                   [t = &transfers] { return t->uploadPool(); });
  remote = new QuorvexTCPUI(getUIGatewayRaw(), getCoreUI(), getTransferUI(), getServerUI(), *access,
                            root.core.messages, controllerOptions);
  remote->setServerPool(&root.server.serverPool());
  remote->setTaskThread(&root.core.taskThread);
  remote->setStopHandler(stopFromController);
  // Opened while the console is still the output interface, which says a failure to listen.
  listening = QuorvexControllerDoor::open(remote, root.core.socketPool.get(),
                                          controllerOptions.getAdminDoorPort()) != 0;
  setUIGateway(remote);
  setCoreUI(remote);
  setTransferUI(remote);
  setServerUI(remote);
  return listening;
}

// What the arguments asked for that changes how the client greets, and whether it may wait.
struct ArgumentModes {
  bool remoteControl = false;
  // The controller door listens.
  bool controllerDoor = false;
  bool waited = false;
};

// Handles one program argument by its first character; true when it is a command line to run.
bool handleArgument(ClientRoot& root, ConClientApp& app, ControllerOptions& controllerOptions,
                    const char* argument, ArgumentModes& modes) {
  if (argument == nullptr) return false;
  switch (argument[0]) {
    case '-':
      modes.controllerDoor = startRemoteControl(root, controllerOptions);
      modes.remoteControl = true;
      return false;
    case 'w': {
      // The number right after the 'w' (0 when none); scanning "%d" into an int would be
      // undefined for a longer number.
      int seconds = leadingInt(argument + 1);
      i4_printf("Waiting %d\n", seconds);
      if (seconds > 0) i4_sleep(seconds);
      return false;
    }
    case '!':
      modes.waited = true;
      // Headless with no door, nothing but a signal could reach or stop the client: it ends
      // instead, saving its state as any quit does, after the console has said why.
      if (modes.remoteControl && !modes.controllerDoor) {
        app.stopRunning();
        return false;
      }
      // The command loop is not entered, so this is where the greeting would have been.
      root.greeted();
      while (app.isRunning()) i4_sleep(1);
      return false;
    default:
      return true;
  }
}

void appMain(int argc, char** argv) {
  (void)argc;
  (void)argv;
  signal(SIGPIPE, SIG_IGN);
  catchStopSignals(stopServant);
  i4_init();
  initTagNames();

  // The client lives until the process exits: the remote controller's threads may reach it until
  // then.
  static ClientRoot root;
  // The controller's settings, the console servant and the load and save messages' handler live
  // as long as the process, like the queue the last two register with.
  static ControllerOptions controllerOptions{root.core.options};
  static ConClientApp app(root.core.messages, root.server, root.transfers, controllerOptions);
  // Made after the servant, so printing threads stop finding it before its parts go.
  static ConsoleSlot consoleSlot(app);
  app.registerWith();
  static ClcHandler clc(root.core, root.server, root.transfers, controllerOptions);
  clc.registerWith(&root.core.messages);

  // Never deleted: threads may print until the process ends.
  CLUI* ui = new CLUI(app);
  setUIGateway(ui);
  setPagerHook(holdForPager);
  app.pager().setOutput(ui);

  setCoreUI(ui);
  setTransferUI(ui);
  setServerUI(ui);
  app.pager().setPageLength([&options = root.core.options] { return options.getPageLines(); });
  root.start();
  controllerOptions.load();
  root.core.messages.postMessage<MessageCode::LoadAll>();

  // Argument commands run on the task thread like typed ones, after the saved state has loaded.
  std::vector<i4_string> args = i4_get_args();
  ArgumentModes modes;
  for (size_t i = 1; i < args.size() && app.isRunning(); ++i) {
    const char* argument = args[i].c_str() != nullptr ? args[i].c_str() : "";
    if (handleArgument(root, app, controllerOptions, argument, modes)) app.runAndShow(argument);
  }

  // Headless (a remote controller and no command loop): nobody reads the console's greeting.
  if (!(modes.remoteControl && modes.waited)) {
    i4_printf("Welcome to Quorvex command line client %s\n", kVersion);
    i4_printf("Enter commands at any time (type '?' for help)\n");
  }
  // After the first prompt too, so that the prompt follows the welcome lines. A client already
  // told to stop starts no hash pass.
  app.setAfterFirstPrompt([] { root.greeted(); });
  while (app.isRunning()) app.readAndRunCommand();

  controllerOptions.save();
  // A download's last use destroys its state, which belongs to the task thread.
  root.stop([] { app.releaseDownloads(); });
  i4_uninit();
}

}  // namespace

int main(int argc, char** argv) {
  return i4_run_entry(argc, argv, appMain);
}
