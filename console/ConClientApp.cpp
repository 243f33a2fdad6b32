/*
 * Builds the console's command table and implements the commands that act on the app's own state:
 * help, quit, the result and download views, starting and changing downloads, the options view and
 * qvx4 links. The `on` helpers bind each command function to the client part it acts on and, where
 * it needs them, to the message queue or the paging console. Starting, cancelling, pausing and
 * resuming downloads are posted to the queue as messages, while views and priority changes act
 * directly under the list locks. Link commands split the link on bars and then either post a
 * StartDownload with a new record or add a server.
 */
#include "console/ConClientApp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console/PortCommand.h"
#include "console/ServerCommands.h"
#include "console/TransferCommands.h"
#include "controller/ControllerOptions.h"
#include "core/CommandArgs.h"
#include "core/Core.h"
#include "core/CoreOptions.h"
#include "core/FileMeta.h"
#include "core/MessageQ.h"
#include "core/OptionCommands.h"
#include "core/StringTable.h"
#include "foundation/Hash.h"
#include "foundation/IpAddress.h"
#include "foundation/MetaTag.h"
#include "foundation/MetaView.h"
#include "foundation/SafeText.h"
#include "foundation/TextUtil.h"
#include "foundation/TypedList.h"
#include "foundation/UIGateway.h"
#include "servers/ServerGateway.h"
#include "transfers/TransferGateway.h"
#include "transfers/TransferOptions.h"
#include "transfers/downloads/Download.h"

namespace {

// The last help line: the client's home page.
constexpr const char* kHomePage = "\nhttps://quorvex.example.org/";

// Each passed to the user-message channel as text, so the pager shows them page by page.
const char* const kHelpLines[] = {
    "Commands: (optional arguments)",
    "add new server: n servername",
    "\tExample: n 192.0.2.17",
    "b # : remove server",
    "\tExample: b 2",
    "connect: c (#) [# is the number displayed in the server view]",
    "\tExample: c",
    "\tExample: c 2",
    "search: s searchstring (-searchtype[Audio, Video, Image, Pro, Doc, Col ])",
    "\tExample: s fat day -Audio",
    "view results: vr",
    "extend search: xs",
    "space: show space available and the amount of space needed by downloads",
    "download: d # ",
    "\tExample: d 5",
    "view downloads: vd",
    "change download: m # [option] [# is the number displayed in the download view]",
    "\toptions: c -cancel the download",
    "\toptions: p -pause the download",
    "\toptions: r -resume the download",
    "\toptions: l -change download priority to low",
    "\toptions: n -change download priority to normal",
    "\toptions: h -change download priority to high",
    "\toptions: v -view the details of the download",
    "g\t\t: get server stats",
    "name [desired name]\t: change your user name",
    "temp [dirname]\t: sets the temp directory.",
    "in [dirname]\t: sets the incoming directory.",
    "lang [string table name]\t: changes the string table used.",
    "dumax # #\t: sets the maximum download and upload bandwidth.(in KB/sec)",
    "line #\t: Sets the maximum possible download speed of your line.(in KB/sec)",
    "auto (-)\t: sets auto connect on or off(-).",
    "save (-)\t: sets 'save corrupted complete downloads' on or off(-).",
    "asr (-)\t: sets 'automatically remove dead servers' on or off(-).",
    "mcon #\t: sets max. number of connections from peers allowed to your machine.",
    "dllink\t: starts a download from an qvx4-link - usage:",
    "dllink qvx4://|file|<filename>|<size in bytes>|<hash>|",
    "glist [url]\t: updates the server list from a URL",
    "pass (name password)\t: sets the name and password to allow a remote controller",
    "\t\t\t of this client. If name ans password are left blank then the username",
    "\t\t\t and password are cleared and no remote control is allowed.",
    "\tExample: pass vek vekpass",
    "verbose (-)\t: sets debugging messages on or off(-).",
    "port #\t: sets the port that you listen for other clients on, at once.",
    "aport #\t: sets the port that you listen for controllers on. Takes effect upon restart.",
    "vo\tview options",
    "vu\tView Uploads",
    "vq\tView Upload Queue",
    "vm\tview servers",
    "vf\tview shared files",
    "vs\tview shared directories",
    "vp\tview connections to other clients",
    "a dirname\t:add shared directory.",
    "\tExample: a usr/movies",
    "a+ dirname\t:add shared directory include subdirectories",
    "\tExample: a+ c:\\program files",
    "unshared directory: u # ",
    "\tExample: u 7",
    "disconnect: x",
    "quit: q",
    kHomePage,
};

// The fields come from splitLink and cmdDownloadLink has checked there are at least five: 2 is the
// encoded name, 3 the size and 4 the hex hash. The checks run in order, and the first failure
// prints its message and posts nothing; no record is built until the size has passed.
void downloadFromFileLink(MessageQ& queue, const std::vector<std::string>& fields) {
  UIGateway* ui = getUIGateway();
  // errno is cleared first because strtoll sets it only on error, and the ERANGE test below must
  // reflect this call alone.
  errno = 0;
  char* end = nullptr;
  long long size = std::strtoll(fields[3].c_str(), &end, 10);
  // A size with text after its digits ("1000abc") is not read as its leading digits.
  bool trailing = end != fields[3].c_str() && *end != '\0';
  // Text with no digits at all leaves end at its start, so it does not count as trailing and reads
  // as 0; with errno unset it gets the zero-size message rather than the general one.
  if (size == 0 && errno == 0 && !trailing) {
    ui->message("Invalid qvx4-link with 0 size.");
    return;
  }
  // The size tag is an unsigned 32-bit number: a negative or larger size is no file's size.
  if (trailing || errno == ERANGE || size < 0 || size > static_cast<long long>(kMaxWireFileSize)) {
    ui->message("This is not a valid qvx4-link.");
    return;
  }
  // The name is copied into a NUL-terminated buffer because urlDecode works on it in place.
  std::vector<char> name(fields[2].begin(), fields[2].end());
  name.push_back('\0');
  urlDecode(name.data());
  auto record = std::make_unique<FileMeta>();
  record->setFileName(name.data());
  // The checks above keep size between 0 and kMaxWireFileSize, so this narrowing cast leaves the
  // value unchanged.
  auto sizeValue = static_cast<uint32_t>(size);
  record->setTagById(TagId::Size, &sizeValue);
  // On a bad hash the unique_ptr frees the half-built record, and nothing has been posted.
  if (!hashFromHex(record->hash, fields[4].c_str())) {
    ui->message("Invalid hash in qvx4-link.");
    return;
  }
  // The record moves into the message, so from here the queue's handler owns it.
  queue.postMessage<MessageCode::StartDownload>(std::move(record));
}

// name [text]: the core command sets the name; the stored name, which came from pref.met, is shown
// through the console's rule for outside text.
void cmdNameShown(CoreOptions& options, char* line) {
  // A space means an argument follows, as in "name bob", and the core command sets it; the bare
  // word "name" shows the stored name.
  if (line != nullptr && std::strchr(line, ' ') != nullptr) {
    cmdName(options, line);
    return;
  }
  i4_string name = options.getUserName();
  getUIGateway()->message("%s", safeText(name.c_str()).c_str());
}

}  // namespace

std::vector<std::string> splitLink(const std::string& link) {
  std::vector<std::string> fields;
  size_t start = 0;
  // The loop also runs when start equals the size, so the piece after the last bar is taken; when
  // the link ends in a bar that piece is empty and skipped.
  while (start <= link.size()) {
    size_t bar = link.find('|', start);
    if (bar == std::string::npos) bar = link.size();
    if (bar > start) fields.push_back(link.substr(start, bar - start));
    start = bar + 1;
  }
  return fields;
}

namespace {

// A command bound to the part of the client it acts on.
template <typename Part>
CommandHandler on(Part& part, void (*command)(Part&, char*)) {
  // The lambda keeps a pointer to the part, not a copy, so each bound part must outlive the
  // command table.
  return [target = &part, command](char* line) { command(*target, line); };
}

// A command bound to the part it acts on and to the queue it posts to.
template <typename Part>
CommandHandler on(Part& part, MessageQ& queue, void (*command)(Part&, MessageQ&, char*)) {
  return [target = &part, queue = &queue, command](char* line) { command(*target, *queue, line); };
}

// A command that pages its output through the console.
template <typename Part>
CommandHandler on(Servant& console, Part& part, void (*command)(Servant&, Part&, char*)) {
  return [console = &console, target = &part, command](char* line) {
    command(*console, *target, line);
  };
}

}  // namespace

// options_ is set in the initializer list, before the body binds dumax, name, line, lang, mcon and
// lines to it. "vo" needs three parts, so it gets its own lambda, while "verbose" and "test" take
// only the line.
ConClientApp::ConClientApp(MessageQ& queue, ServerGateway& server, TransferGateway& transfers,
                           ControllerOptions& controllerOptions)
    : Servant(queue), options_(transfers.core().options) {
  addCommand("?", on(*this, cmdHelp));
  addCommand("a", on(transfers, cmdAddShare));
  addCommand("a+", on(transfers, cmdAddShareRecursive));
  addCommand("n", on(server, cmdAddServer));
  addCommand("q", on(*this, cmdQuit));
  addCommand("vr", on(*this, cmdViewResults));
  addCommand("vm", on(server, cmdViewServers));
  addCommand("vd", on(*this, cmdViewDownloads));
  addCommand("vu", on(*this, transfers, cmdViewUploads));
  addCommand("vs", on(*this, transfers, cmdViewShareDirs));
  addCommand("vf", on(*this, transfers, cmdViewShared));
  addCommand("vp", on(*this, transfers, cmdViewPeers));
  addCommand("vq", on(*this, transfers, cmdViewUploadQueue));
  addCommand("u", on(transfers, cmdRemoveShare));
  addCommand("b", on(server, cmdRemoveServer));
  addCommand("c", on(server, queue, cmdConnect));
  addCommand("d", on(*this, cmdDownload));
  addCommand("m", on(*this, cmdChangeDownload));
  addCommand("s", on(server, cmdSearch));
  addCommand("xs", on(server, cmdExtendSearch));
  addCommand("pass", on(controllerOptions, cmdAdminLogin));
  addCommand("dumax", on(options_, cmdDumax));
  addCommand("auto", on(server, cmdAutoConnect));
  addCommand("recon", on(server, cmdAutoReconnect));
  addCommand("name", on(options_, cmdNameShown));
  addCommand("verbose", cmdVerbose);
  addCommand("port", on(transfers, cmdPort));
  addCommand("aport", on(controllerOptions, cmdAdminPort));
  addCommand("temp", on(transfers, queue, cmdTemp));
  addCommand("in", on(transfers, cmdIncoming));
  addCommand("line", on(options_, cmdLine));
  addCommand("vo", [&server, &transfers, &controllerOptions](char* line) {
    cmdViewOptions(server, transfers, controllerOptions, line);
  });
  addCommand("g", on(server, cmdServerStats));
  addCommand("x", on(queue, cmdDisconnect));
  addCommand("space", on(*this, transfers, cmdSpace));
  addCommand("lang", on(options_, cmdLang));
  addCommand("save", on(transfers, cmdSaveCorrupted));
  addCommand("asr", on(server, cmdAutoServerRemove));
  addCommand("mcon", on(options_, cmdMcon));
  addCommand("lines", on(options_, cmdLines));
  addCommand("dllink", on(server, queue, cmdDownloadLink));
  addCommand("glist", on(server, queue, cmdGetServerList));
  addCommand("sc", on(server, cmdStopConnecting));
  addCommand("test", cmdTest);
}

ConClientApp::~ConClientApp() {
  results_.clear();
}

// Gives back the use each listed download took in CLUI::downloadAdded. Each download is taken off
// under the lock but released after unlocking, so release never runs while the list is held. The
// loop ends when removeAt(0) yields null on an empty list.
void ConClientApp::releaseDownloads() {
  for (;;) {
    downloads_.lock();
    auto* d = static_cast<Download*>(downloads_.LL::removeAt(0));
    downloads_.unlock();
    if (d == nullptr) return;
    d->release();
  }
}

void cmdHelp(ConClientApp& app, char* line) {
  (void)line;
  // Paging starts before the lines are sent, so the long help text is shown a page at a time.
  app.beginPaging();
  UIGateway* ui = getUIGateway();
  for (const char* text : kHelpLines) ui->message("%s", text);
}

void cmdQuit(ConClientApp& app, char* line) {
  (void)line;
  // Only a yes answer stops the client; any other answer leaves it running.
  if (app.askYesNo("Are you sure you want to exit")) app.stopRunning();
}

void cmdViewResults(ConClientApp& app, char* line) {
  (void)line;
  printMetaList(app.getResults());
}

void cmdViewDownloads(ConClientApp& app, char* line) {
  (void)line;
  static const char* const kPriorityNames[] = {" Low", " Normal", " High"};
  UIGateway* ui = getUIGateway();
  ui->message("File Name\tStatus\tSize\tTransfered\tSpeed\tAvailable\tPriority");
  LLsafe* downloads = app.getDownloads();
  // The lock is held for the whole listing, so the numbers printed match the positions that `m #`
  // looks up, as long as the list does not change in between.
  downloads->lock();
  int i = 1;
  for (Download* d : ListView<Download>(*static_cast<LL*>(downloads))) {
    PartialFile* file = d->partialFile();
    uint64_t size = file ? static_cast<uint64_t>(file->getSize()) : 0;
    uint64_t received = file ? static_cast<uint64_t>(file->getTransferred()) : 0;
    ui->message("(%d) %s:", i++, safeText(d->getFileName()).c_str());
    // Sizes are shown in KiB by shifting right 10, so 5,000,000 bytes shows as 4882k. Availability
    // is a fraction turned into a truncated percent, so 0.756 shows as 75%.
    ui->message("\t\t%s\t%dk\t%dk\t%.2f\t%d%%\t%s", d->statusText().c_str(),
                static_cast<int>(size >> 10), static_cast<int>(received >> 10),
                static_cast<double>(d->getSpeed()), static_cast<int>(d->getAvailability() * 100.0f),
                kPriorityNames[d->getPriority()]);
  }
  downloads->unlock();
  ui->message("Total: %.2f (%.2f)", app.options().getDownloadRate(),
              app.options().getMaxDownSpeed());
}

void cmdDownload(ConClientApp& app, char* line) {
  std::vector<std::string> words = splitCommandLine(line);
  FileList* results = app.getResults();
  std::unique_ptr<FileMeta> copy;
  // A missing number leaves copy empty, so a bare d and an out-of-range number both get the same
  // message.
  if (words.size() >= 2) {
    int number = numberArg(words[1]);
    results->lock();
    // Checked against the count before any position is taken.
    if (number >= 1 && number <= results->getList()->count()) {
      auto* record = static_cast<FileMeta*>(itemAt(results->getList(), number - 1));
      // The copy is taken while the lock is held, so the posted record does not depend on the
      // results, which the next search clears and refills.
      if (record != nullptr) copy = std::make_unique<FileMeta>(record);
    }
    results->unlock();
  }
  if (copy == nullptr) {
    getUIGateway()->message("Invalid Result number\n");
    return;
  }
  app.queue().postMessage<MessageCode::StartDownload>(std::move(copy));
}

void cmdChangeDownload(ConClientApp& app, char* line) {
  std::vector<std::string> words = splitCommandLine(line);
  // Without an option letter the command does nothing and prints nothing.
  if (words.size() < 3) return;
  int number = numberArg(words[1]);
  // Only 0 gets a message; other out-of-range numbers are dropped silently below.
  if (number == 0) {
    getUIGateway()->message("Invalid Download number.\n");
    return;
  }
  LLsafe* downloads = app.getDownloads();
  Ref<Download> download;
  downloads->lock();
  // The message carries a use of its own: the download stays valid until it is handled.
  if (number >= 1 && number <= downloads->count())
    download = Ref<Download>(static_cast<Download*>(itemAt(downloads, number - 1)));
  downloads->unlock();
  if (!download) return;
  // Only the option's first letter counts, so "cancel" acts as c. Cancel, pause and resume hand
  // the reference to a queued message. For l, n and h the priority is set here through the held
  // reference, which is dropped when the function returns.
  switch (words[2][0]) {
    case 'c':
      app.queue().postMessage<MessageCode::CancelDownload>(std::move(download));
      break;
    case 'p':
      app.queue().postMessage<MessageCode::PauseDownload>(std::move(download));
      break;
    case 'r':
      app.queue().postMessage<MessageCode::ResumeDownload>(std::move(download));
      break;
    case 'l':
      download->setPriority(Download::kLowPriority);
      break;
    case 'n':
      download->setPriority(Download::kNormalPriority);
      break;
    case 'h':
      download->setPriority(Download::kHighPriority);
      break;
    default:
      break;
  }
}

void cmdViewOptions(ServerGateway& server, TransferGateway& transfers,
                    const ControllerOptions& controller, char* line) {
  (void)line;
  UIGateway* ui = getUIGateway();
  CoreOptions& options = transfers.core().options;
  i4_string name = options.getUserName();
  // The texts come from pref.met, which anyone who can write the file may have filled.
  ui->message("Name:\t\t\t%s", safeText(name.c_str()).c_str());
  ui->message("AdminName:\t\t%s", safeText(controller.getAdminName()).c_str());
  ui->message("AdminPass:\t\t%s", safeText(controller.getAdminPass()).c_str());
  ui->message("AdminPort:\t\t%d", controller.getAdminDoorPort());
  ui->message("Max Download Speed:\t%.2f", options.getMaxDownload());
  ui->message("Max Upload Speed:\t%.2f", options.getMaxUpload());
  ui->message("Line Speed Down:\t%.2f", options.getLineDown());
  ui->message("Door Port:\t\t%d", transfers.options().getPort());
  ui->message("AutoConnect:\t\t%d", server.options().autoConnect.load());
  ui->message("AutoReconnect:\t\t%d", server.options().recon.load());
  ui->message("Verbose:\t\t%d", ui->getVerbose() ? 1 : 0);
  ui->message("SaveCorrupted:\t\t%d", transfers.options().saveCor.load());
  ui->message("AutoServerRemove:\t%d", server.options().servRemove.load());
  ui->message("MaxConnections:\t\t%d", options.getMaxCon());
  ui->message("ScreenLines:\t\t%d", options.getPageLines());
}

void cmdDownloadLink(ServerGateway& server, MessageQ& queue, char* line) {
  std::vector<std::string> words = splitCommandLine(line);
  // A bare dllink with no link does nothing.
  if (words.size() < 2) return;
  std::vector<std::string> fields = splitLink(words[1]);
  if (fields.size() >= 5 && fields[1] == "file") {
    downloadFromFileLink(queue, fields);
    return;
  }
  // A server link that addServerFromLink rejects falls through to the same invalid-link message as
  // a link of unknown kind.
  if (fields.size() >= 4 && fields[1] == "server" &&
      addServerFromLink(server, fields[2].c_str(), fields[3].c_str())) {
    return;
  }
  getUIGateway()->message("This is not a valid qvx4-link.");
}

void cmdTest(char* line) {
  (void)line;
}
