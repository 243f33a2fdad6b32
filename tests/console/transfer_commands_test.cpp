// The transfer commands run on the test thread against the process's transfer side, started in a
// temporary configuration directory without sockets: their lines as tables, the shared
// directories they leave, and the messages they post (rescans and temp-directory changes are
// recorded, not run).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "console/ConClientApp.h"
#include "console/TransferCommands.h"
#include "controller/ControllerOptions.h"
#include "core/Core.h"
#include "core/FileMeta.h"
#include "core/InstallProtocol.h"
#include "core/MessageQ.h"
#include "core/STSocketPool.h"
#include "core/StringTable.h"
#include "foundation/Connection.h"
#include "foundation/Hash.h"
#include "foundation/MetaTag.h"
#include "foundation/TaskThread.h"
#include "servers/ServerGateway.h"
#include "support/capture_ui.h"
#include "support/peer_bench.h"
#include "support/peer_recorders.h"
#include "support/pool_helpers.h"
#include "support/temp_dir.h"
#include "transfers/TransferGateway.h"
#include "transfers/TransferOptions.h"
#include "transfers/downloads/DLPool.h"
#include "transfers/peers/Peer.h"
#include "transfers/peers/PeerList.h"
#include "transfers/uploads/UploadPool.h"
#include "v4oru/file/file_system.h"

namespace {

using testsupport::CaptureUI;
using testsupport::TempDir;
namespace wire = testsupport::wire;

// Keeps what is posted for the rescan and temp-directory codes, so nothing hashes or resumes.
class Posted : public MessageHandler {
 public:
  // Registers this handler for the rescan and temp-directory codes on the suite's queue, so
  // messages of those two codes reach handleMessage here; that is what keeps them from hashing or
  // moving partial files during the tests.
  explicit Posted(MessageQ& queue) : queue_(queue) {
    queue_.registerHandler(this, MessageCode::RescanShared);
    queue_.registerHandler(this, MessageCode::TempDirChanged);
  }
  // Drains the queue first, so nothing of these two codes is still pending when the registrations
  // are cleared with nullptr; each test has its own Posted, so this runs at the end of every test.
  ~Posted() override {
    take();
    queue_.registerHandler(nullptr, MessageCode::RescanShared);
    queue_.registerHandler(nullptr, MessageCode::TempDirChanged);
  }
  // Any code other than RescanShared is taken as TempDirChanged, which holds because only those
  // two are registered; the payload is the new directory, e.g. "temp  sub" records "temp:sub".
  void handleMessage(Message* msg) override {
    if (msg->code == MessageCode::RescanShared)
      seen.push_back("rescan");
    else
      seen.push_back("temp:" + takePayload<MessageCode::TempDirChanged>(msg));
  }
  // What was posted since the last call.
  std::vector<std::string> take() {
    while (queue_.pending() > 0) queue_.run(0);
    // Running the queue until nothing is pending also delivers messages of other codes to their
    // own handlers; swapping with an empty vector leaves `seen` empty, so each call returns only
    // what was handled since the previous call.
    std::vector<std::string> out;
    out.swap(seen);
    return out;
  }
  // Appended in the order the queue delivers the messages.
  std::vector<std::string> seen;

 private:
  // The fixture passes the Core's queue, which lives to the end of the process, so it outlives
  // every Posted.
  MessageQ& queue_;
};

// The transfer side is built once for the whole suite and shared by every test, while the console
// app, server gateway, working directory and recorder are made again for each test; a test that
// shares files, starts downloads or adds directories undoes it before it ends.
class TransferCommands : public ::testing::Test {
 protected:
  // The test drives the tasks by hand, standing in for the task thread.
  TaskThreadScope taskThread_;

  // The order matters: tag names first, then settings from the fresh configuration directory, then
  // the gateway and its options, and the sharing paths before start, so whatever start and stop
  // read or write stays in that directory.
  static void SetUpTestSuite() {
    initTagNames();
    config_ = new TempDir();
    // Kept to the end of the process, like the task list and the queue it is registered with.
    core_ = new Core();
    core_->options.loadSettings(config_->path().c_str());
    network_ = new testsupport::NoServerSide(core_->options);
    transfers_ = new TransferGateway(*core_, *network_);
    transfers_->options().load();
    // What the transfers save at stop stays in the configuration directory.
    transfers_->sharing().setPaths(config_->file("known.met"), config_->file("share.dat"));
    transfers_->start();
  }
  // Stops the transfers, which save into the configuration directory, before that directory is
  // deleted; the Core, the server side and the gateway are left alive.
  static void TearDownTestSuite() {
    transfers_->stop();
    delete config_;
  }
  // Each test runs inside its own temporary directory; a current directory longer than the buffer
  // makes getcwd fail and the test stops at the assertion.
  void SetUp() override {
    // Relative directories the commands create land here.
    ASSERT_TRUE(getcwd(cwd_, sizeof cwd_) != nullptr);
    // Relative paths typed in the cases, such as "temp  sub", then resolve under dir, where the
    // test checks them with stat.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
  }
  // Runs before the members are destroyed, so the process leaves dir before dir itself goes away.
  void TearDown() override { EXPECT_EQ(chdir(cwd_), 0); }

  // Goes through the app's dispatcher, so the command word is matched as it is at the prompt; the
  // CaptureUI in scope collects what the command prints.
  std::string run(const std::string& line) {
    CaptureUI ui;
    app.runCommand(line.c_str());
    return ui.out;
  }
  // A handler of the transfers, bound to the suite's.
  static CommandHandler on(void (*handler)(TransferGateway&, char*)) {
    // The lambda reads transfers_ when called, which is after SetUpTestSuite has set it.
    return [handler](char* line) { handler(*transfers_, line); };
  }
  // For the handlers that also post messages: they get the Core's queue, where Posted records what
  // they post.
  static CommandHandler on(void (*handler)(TransferGateway&, MessageQ&, char*)) {
    return [handler](char* line) { handler(*transfers_, core_->messages, line); };
  }
  // Calls a handler directly, skipping the dispatcher, which lets a test pair any typed line with
  // any handler.
  static std::string call(const CommandHandler& handler, const std::string& line) {
    CaptureUI ui;
    // The handlers take a writable char*, so the line is copied with its terminating NUL rather
    // than passed from the const string.
    std::vector<char> text(line.begin(), line.end());
    text.push_back('\0');
    handler(text.data());
    return ui.out;
  }
  // Makes the directories in the given order, so a parent must come before its children ("D"
  // before "D/a"); returns the full path of the first one.
  std::string mkdirs(const std::vector<std::string>& names) {
    for (const std::string& name : names) EXPECT_EQ(mkdir(dir.file(name).c_str(), 0700), 0);
    return dir.file(names.front());
  }

  static TempDir* config_;
  // No server side: the commands here reach none.
  static Core* core_;
  static testsupport::NoServerSide* network_;
  static TransferGateway* transfers_;
  // Members are built in declaration order: the app needs server and controllerOptions, so they
  // come first.
  ServerGateway server{*core_};
  ControllerOptions controllerOptions{core_->options};
  ConClientApp app{core_->messages, server, *transfers_, controllerOptions};
  TempDir dir;
  char cwd_[4096] = {};
  // Declared last, so it is destroyed first: its destructor drains the queue while the app and
  // gateway it may reach are still alive.
  Posted posted{core_->messages};
};

// Stay null until SetUpTestSuite runs.
TempDir* TransferCommands::config_ = nullptr;
Core* TransferCommands::core_ = nullptr;
testsupport::NoServerSide* TransferCommands::network_ = nullptr;
TransferGateway* TransferCommands::transfers_ = nullptr;

TEST_F(TransferCommands, DirectoriesAndTheSaveSwitch) {
  // The current directories are read first; the cases set them back to these values themselves, so
  // later cases and tests see them unchanged.
  const std::string temp = transfers_->options().getTempDir();
  const std::string incoming = transfers_->options().getIncomingDir();
  // A plain file, so no directory can be made under "plain/sub".
  ASSERT_TRUE(testsupport::writeFile(dir.file("plain"), "x"));
  // The cases run in order and each sees what the earlier ones left: "temp \tsub" prints nothing
  // because "temp  sub" has already made sub the temp directory.
  const struct {
    std::string line;
    std::string out;
    std::vector<std::string> posted;
  } cases[] = {
      {"temp", temp + "\n", {}},
      {"temp ", temp + "\n", {}},
      {"temp  \t ", temp + "\n", {}},
      // Everything after the blanks that follow the word, taken as typed: leading blanks are
      // never part of a path.
      {"temp  sub", "Temp directory is now: sub\n", {"temp:sub"}},
      {"temp \tsub", "", {}},  // the same directory: nothing
      {"temp " + temp, "Temp directory is now: " + temp + "\n", {"temp:" + temp}},
      {"in", incoming + "\n", {}},
      {"in new in,\"x\"", "Incoming directory is now: new in,\"x\"\n", {}},
      {"in " + incoming, "Incoming directory is now: " + incoming + "\n", {}},
      // Under a plain file no directory can be made: said, and nothing changes.
      {"temp plain/sub", "directory not valid: plain/sub\n", {}},
      {"temp", temp + "\n", {}},
      {"in plain/sub", "directory not valid: plain/sub\n", {}},
      {"in", incoming + "\n", {}},
      // The unfinished downloads never lie where files are shared or finished ones land.
      {"temp " + incoming,
       "The temp directory can't be the incoming directory or a shared one: " + incoming + "\n",
       {}},
      {"temp " + incoming + "/.",
       "The temp directory can't be the incoming directory or a shared one: " + incoming + "/.\n",
       {}},
      {"temp", temp + "\n", {}},
      {"in " + temp + "/",
       "The incoming directory can't be the temp directory: " + temp + "/\n",
       {}},
      {"in", incoming + "\n", {}},
      {"save -", "do not save corrupted\n", {}},
      {"save", "save corrupted\n", {}},
      {"save -x", "do not save corrupted\n", {}},
      {"save x", "save corrupted\n", {}},
  };
  // Each line must print exactly its text and post exactly its messages, nothing carried over from
  // the previous case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(run(c.line), c.out);
    EXPECT_EQ(posted.take(), c.posted);
  }
  // "sub" was made in dir because the typed path was relative; " sub" never was, as leading blanks
  // are dropped; the name with a comma and quotes was made as typed.
  struct stat st;
  EXPECT_EQ(stat(dir.file("sub").c_str(), &st), 0);
  EXPECT_NE(lstat(dir.file(" sub").c_str(), &st), 0);
  EXPECT_EQ(stat(dir.file("new in,\"x\"").c_str(), &st), 0);
  // The last case, "save x", turned saving corrupted files back on.
  EXPECT_EQ(transfers_->options().saveCor.load(), 1);
}

// A path typed with a leading "~" or "~/" is under the home directory; any other "~" form is
// refused, and no directory named "~" is ever made in the working directory.
TEST_F(TransferCommands, TypedPathsStartingWithATildeAreUnderTheHomeDirectory) {
  TempDir home;
  const char* before = std::getenv("HOME");
  // The home variable is changed case by case, so its value at the start is kept here and put back
  // after the loop.
  const std::string kept = before != nullptr ? before : "";
  ASSERT_EQ(mkdir(home.file("music").c_str(), 0700), 0);
  const std::string temp = transfers_->options().getTempDir();
  const std::string incoming = transfers_->options().getIncomingDir();
  // The message for a "~name" path, which names another user's home.
  auto refused = [](const std::string& typed) {
    return "Type the full path instead of " + typed +
           ": only a leading ~ or ~/ stands for your home directory.\n";
  };
  // The message when a "~" path is typed but neither the variable nor the password database gives
  // a home.
  auto homeless = [](const std::string& typed) {
    return "Type the full path instead of " + typed + ": no home directory is known.\n";
  };
  // "mp" prints the current temp directory and this usage text even when it posts a move, as the
  // "mp ~/old" cases show; the temp directory itself does not change, since Posted keeps the move.
  const std::string usage = "current : " + temp + "\nusage   : enter a directory path\n";
  // An empty home variable: none set, and no home in the password database either.
  const std::string noHome;
  const struct {
    std::string homeVariable;
    CommandHandler handler;
    std::string line;
    std::string out;
    std::vector<std::string> posted;
  } cases[] = {
      {home.path(),
       on(cmdTemp),
       "temp ~/dl",
       "Temp directory is now: " + home.file("dl") + "\n",
       {"temp:" + home.file("dl")}},
      // Blanks before the "~" are not part of the path.
      {home.path(),
       on(cmdTemp),
       "temp  ~",
       "Temp directory is now: " + home.path() + "\n",
       {"temp:" + home.path()}},
      {home.path(),
       on(cmdTemp),
       "temp " + temp,
       "Temp directory is now: " + temp + "\n",
       {"temp:" + temp}},
      {home.path(), on(cmdMovePartials), "mp  ~/old", usage, {"temp:" + home.file("old")}},
      // A home given with a trailing '/' makes no "//".
      {home.path() + "/",
       on(cmdIncoming),
       "in ~/in",
       "Incoming directory is now: " + home.file("in") + "\n",
       {}},
      {home.path(),
       on(cmdIncoming),
       "in " + incoming,
       "Incoming directory is now: " + incoming + "\n",
       {}},
      {home.path(), on(cmdAddShare), "a ~/music", "", {"rescan"}},
      {home.path(),
       on(cmdAddShare),
       "a ~/nothing",
       "directory not valid: " + home.file("nothing") + "\n",
       {}},
      {home.path(),
       on(cmdMovePartials),
       "mp ~/old",
       "current : " + temp + "\nusage   : enter a directory path\n",
       {"temp:" + home.file("old")}},
      // "~name" names another user's home: not guessed.
      {home.path(), on(cmdTemp), "temp ~dl", refused("~dl"), {}},
      {home.path(), on(cmdIncoming), "in ~x/in", refused("~x/in"), {}},
      {home.path(), on(cmdAddShare), "a ~music", refused("~music"), {}},
      {home.path(), on(cmdAddShareRecursive), "a+ ~root/music", refused("~root/music"), {}},
      {home.path(),
       on(cmdMovePartials),
       "mp ~x",
       refused("~x") + "current : " + temp + "\nusage   : enter a directory path\n",
       {}},
      // With no home directory known a "~" path is refused for that reason.
      {noHome, on(cmdAddShare), "a ~", homeless("~"), {}},
      {noHome, on(cmdAddShareRecursive), "a+  ~/music", homeless("~/music"), {}},
      {noHome, on(cmdTemp), "temp ~/dl", homeless("~/dl"), {}},
      {noHome, on(cmdIncoming), "in ~", homeless("~"), {}},
      {noHome, on(cmdMovePartials), "mp ~/old", homeless("~/old") + usage, {}},
      {noHome, on(cmdTemp), "temp ~dl", refused("~dl"), {}},
      // Only a leading "~" is read: elsewhere it is a plain character of a name.
      {home.path(), on(cmdIncoming), "in sub/~", "Incoming directory is now: sub/~\n", {}},
      {home.path(),
       on(cmdIncoming),
       "in " + incoming,
       "Incoming directory is now: " + incoming + "\n",
       {}},
  };
  // The home lookup is a replaceable function; it is swapped for one that always fails in the
  // noHome cases and put back for the others, so those cases find no home from either source.
  const i4_home_lookup passwordHome = i4_password_home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Set before each case; one case gives the home with a trailing '/', which must still yield a
    // single '/' in the joined path.
    ASSERT_EQ(setenv("HOME", c.homeVariable.c_str(), 1), 0);
    i4_password_home = c.homeVariable.empty() ? [](i4_string&) { return false; } : passwordHome;
    EXPECT_EQ(call(c.handler, c.line), c.out);
    EXPECT_EQ(posted.take(), c.posted);
  }
  i4_password_home = passwordHome;
  // Puts the variable back as it was, unsetting it if it was not set before.
  if (before != nullptr)
    setenv("HOME", kept.c_str(), 1);
  else
    unsetenv("HOME");
  struct stat st;
  // "dl" and "in" were made under the home directory, and none of the refused names appear in the
  // working directory.
  EXPECT_EQ(stat(home.file("dl").c_str(), &st), 0);
  EXPECT_EQ(stat(home.file("in").c_str(), &st), 0);
  for (const char* made : {"~", "~dl", "~x", "~music", "~root"}) {
    SCOPED_TRACE(made);
    EXPECT_NE(lstat(dir.file(made).c_str(), &st), 0);
  }
  // "a ~/music" added the home's music directory to the process-wide share list; it is removed
  // here so the later tests see the list without it.
  std::vector<std::string> shared = transfers_->listShareDirectories();
  EXPECT_NE(std::find(shared.begin(), shared.end(), home.file("music")), shared.end());
  transfers_->sharing().shareList().removeDirectory(home.file("music").c_str());
}

TEST_F(TransferCommands, SharedDirectoriesAreAddedTreesFirstDeepestAndRemovedByNumber) {
  const std::string incoming = transfers_->options().getIncomingDir();
  const std::string temp = transfers_->options().getTempDir();
  // "before" is a single directory; the tree has a hidden subdirectory and a deeper one.
  const std::string before = mkdirs({"before"});
  const std::string tree = mkdirs({"D", "D/a", "D/a/x", "D/.h"});
  // A link back to the top must not be followed round.
  ASSERT_EQ(symlink(tree.c_str(), dir.file("D/a/x/up").c_str()), 0);
  // Empties the list earlier tests left; the take() drops what that posts, so the first case sees
  // only its own messages.
  transfers_->setShareDirectories({});
  posted.take();

  // In "vs" the incoming directory is (1), then the added ones: "a+ D" adds D itself, then its
  // subdirectories deepest first (D/a/x before D/a), leaves D/.h out and lists each directory once
  // despite the link up; after "u 2" removes "before", the rest move up one number.
  const std::vector<std::string> rescan = {"rescan"};
  const struct {
    std::string line;
    std::string out;
    std::vector<std::string> posted;
  } cases[] = {
      {"a", "Invalid arguments.", {}},
      {"a ", "Invalid arguments.", {}},
      {"a+", "Invalid arguments.", {}},
      {"a " + dir.file("none"), "directory not valid: " + dir.file("none") + "\n", {}},
      {"a+ " + dir.file("none"), "directory not valid: " + dir.file("none") + "\n", {}},
      {"a before", "", rescan},
      {"a " + before + "/", "directory already added.\n", rescan},
      {"a+ D", "", rescan},
      {"u", "Invalid Directory number.\n\n", {}},
      {"u 0", "Invalid Directory number.\n\n", {}},
      {"u x", "Invalid Directory number.\n\n", {}},
      {"u 2.9", "Invalid Directory number.\n\n", {}},
      {"u 1abc", "Invalid Directory number.\n\n", {}},
      {"a " + temp, "The temp directory can't be shared: " + temp + "\n", {}},
      {"u 9", "", rescan},
      {"vs",
       "(1) " + incoming + "\n(2) " + before + "\n(3) " + tree + "\n(4) " + tree + "/a/x\n(5) " +
           tree + "/a\n",
       {}},
      {"u 2", "", rescan},
      {"vs",
       "(1) " + incoming + "\n(2) " + tree + "\n(3) " + tree + "/a/x\n(4) " + tree + "/a\n",
       {}},
  };
  // Every malformed "u" number, whether missing, zero, non-numeric, fractional or followed by
  // letters, gets the same message and posts nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(run(c.line), c.out);
    EXPECT_EQ(posted.take(), c.posted);
  }
  // The rescan handler prints nothing and posts one rescan.
  EXPECT_EQ(call(on(cmdRescan), "rescan"), "");
  EXPECT_EQ(posted.take(), rescan);
}

// The hash thread may have posted records of a directory (message 17) before "u" removed it: when
// they arrive afterwards they are dropped, so the directory is neither shared again nor saved.
TEST_F(TransferCommands, RecordsOfARemovedDirectoryArrivingLateAreDropped) {
  const std::string incoming = transfers_->options().getIncomingDir();
  // "u 1" removes gone, the one directory set here, and posts one rescan; the listing below holds
  // only the incoming directory.
  const std::string gone = mkdirs({"gone"});
  transfers_->setShareDirectories({gone});
  posted.take();
  ASSERT_EQ(run("u 1"), "");
  EXPECT_EQ(posted.take(), std::vector<std::string>{"rescan"});

  // Posts an AddSharedFile record as the hash thread would; Posted does not take that code, so the
  // transfers' own handler gets it when the queue runs; the hash is returned for the lookups.
  auto hashed = [](uint8_t fill, const std::string& path) {
    auto record = std::make_unique<FileMeta>();
    std::string hash = wire::hash(fill);
    hashCopy(record->hash, reinterpret_cast<const uint8_t*>(hash.data()));
    record->setFileName("a.txt");
    record->setPath(path.c_str());
    core_->messages.postMessage<MessageCode::AddSharedFile>(std::move(record));
    return hash;
  };
  const std::string late = hashed(0x71, gone + "/a.txt");
  const std::string kept = hashed(0x72, incoming + "/a.txt");
  // take() runs the queue dry, which delivers both records; the CaptureUI catches anything their
  // handling prints.
  CaptureUI ui;
  posted.take();
  // No text about adding a share directory: the late record did not bring gone back.
  EXPECT_EQ(ui.out.find("adding sharedirector"), std::string::npos) << ui.out;
  EXPECT_EQ(transfers_->listShareDirectories(), std::vector<std::string>{incoming});
  FileList* shared = transfers_->getSharedFiles();
  EXPECT_EQ(shared->findByHash(reinterpret_cast<const uint8_t*>(late.data())), nullptr);
  EXPECT_NE(shared->findByHash(reinterpret_cast<const uint8_t*>(kept.data())), nullptr);
  // Saves to the configuration directory's share.dat, set by setPaths, and checks gone's path is
  // not in it.
  transfers_->sharing().save();
  std::string shareDat;
  ASSERT_TRUE(testsupport::readFile(config_->file("share.dat"), &shareDat));
  EXPECT_EQ(shareDat.find(gone), std::string::npos);

  // Both records are removed so the shared list is back to what it was before this test.
  for (const std::string* hash : {&late, &kept})
    transfers_->removeSharedFile(reinterpret_cast<const uint8_t*>(hash->data()));
}

TEST_F(TransferCommands, SharedFilesUploadsAndTheQueue) {
  EXPECT_EQ(run("vf"), "None.\n");
  // Adds the record straight to the shared list, without going through the queue.
  auto share = [](uint8_t fill, const char* name, uint32_t size) {
    auto record = std::make_unique<FileMeta>();
    std::string hash = wire::hash(fill);
    hashCopy(record->hash, reinterpret_cast<const uint8_t*>(hash.data()));
    record->setFileName(name);
    record->setTagById(TagId::Size, &size);
    record->setPath("/shared");
    transfers_->addSharedFile(std::move(record));
    return hash;
  };
  const std::string song = share(0x51, "song.mp3", 1000);
  // Sizes from 2 GiB on are unsigned 32-bit numbers, not negative ones.
  const std::string gone = share(0x52, "gone\x1b[2J.avi", 3000000000u);
  EXPECT_EQ(run("vf"),
            "Name\tSize\tPriority\t\n(1) song.mp3\t1000\t0\t\n(2) gone?[2J.avi\t3000000000\t0\t\n");

  // Three requesters wait: ann and bo for gone, cy for song; gone is then unshared, yet its
  // waiters still appear under a name of '?' marks, and the count is 3.
  UploadPool& pool = *transfers_->uploadPool();
  peertest::queueWaiting(pool, "ann", 1, gone);
  peertest::queueWaiting(pool, "cy\x07", 2, song);
  peertest::queueWaiting(pool, "bo", 3, gone);
  transfers_->removeSharedFile(reinterpret_cast<const uint8_t*>(gone.data()));
  EXPECT_EQ(run("vq"),
            "Upload Queue (3): \n(1) ???? 0:\n\t1) ann\n\t2) bo\n(2) song.mp3 0:\n\t1) cy?\n");

  // The totals line prints both rates with two decimals: 1.5 shows as 1.50, 2.25 as 2.25.
  core_->options.setUploadRate(1.5f);
  core_->options.setMaxUpSpeed(2.25f);
  EXPECT_EQ(run("vu"),
            "File Name\t\tWho\t\tSpeed\n(1) \t-\t0.0\n(2) \t-\t0.0\nTotal: 1.50 (2.25)\n");
  // The shared list is the process's: the next run of this test starts from "None." again.
  transfers_->removeSharedFile(reinterpret_cast<const uint8_t*>(song.data()));
}

TEST_F(TransferCommands, SpaceShowsWholeMegabytesPerDownloadAndGapsByLink) {
  auto record = std::make_unique<FileMeta>();
  std::string hash = wire::hash(0x61);
  hashCopy(record->hash, reinterpret_cast<const uint8_t*>(hash.data()));
  record->setFileName("half.bin");
  // 1572864 is 1.5 × 1048576; the needed space below shows as 1.00MB, the half megabyte dropped.
  int size = 1572864;  // one and a half megabytes, none of it here yet
  record->setTagById(TagId::Size, &size);
  {
    // Keeps what starting the download prints out of the outputs checked below.
    CaptureUI quiet;
    transfers_->dlPool().startDownload(*record);
  }
  ASSERT_EQ(transfers_->dlPool().size(), 1);
  // While a download exists the temp directory stays where its files are.
  EXPECT_EQ(run("temp " + dir.file("elsewhere")), uiText(TextId::PendingDownloads) + "\n");
  EXPECT_TRUE(posted.take().empty());

  // One capture across both runs; takeLines empties it, so the second run's lines are checked
  // alone, and rfind at position 0 tests that a line begins with the prefix.
  CaptureUI ui;
  app.runCommand("space");
  std::vector<std::string> lines = ui.takeLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("Space free on temp partion:     ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("Space free on incoming partion: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("Space needed by downloads:      ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "(1.00MB) :\t half.bin ");

  // Where the free space cannot be asked it is said to be unknown, not shown as a figure.
  const std::string incoming = transfers_->options().getIncomingDir();
  const std::string missing = dir.file("missing");
  // setIncoming makes the directory, which is why rmdir succeeds; once it is gone the free space
  // there cannot be asked, and the old incoming directory is set back afterwards.
  ASSERT_TRUE(transfers_->options().setIncoming(missing));
  ASSERT_EQ(rmdir(missing.c_str()), 0);
  app.runCommand("space");
  lines = ui.takeLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("Space free on temp partion:     ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].find("unknown"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "Space free on incoming partion: unknown");
  ASSERT_TRUE(transfers_->options().setIncoming(incoming));

  // The link names the running download by name, size and hex hash; with nothing downloaded its
  // one gap spans the whole file, 0 to 1572864.
  const std::string hex = hashToHex(reinterpret_cast<const uint8_t*>(hash.data())).c_str();
  const std::string link = std::string("qvx4://|file|half.bin|1572864|") + hex + "|";
  // Every other form prints nothing: a server link, a link cut before the hash, a hash one hex
  // digit short, a download that isn't running, and no link at all.
  const struct {
    std::string line;
    std::string out;
  } gaps[] = {
      {"sg " + link, "\n#   (start- end)\n(1) (0-1572864)\n"},
      {"sg qvx4://|server|half.bin|1572864|" + hex + "|", ""},
      {"sg qvx4://|file|half.bin|1572864", ""},
      {"sg qvx4://|file|half.bin|1572864|" + hex.substr(0, 31) + "|", ""},
      {"sg qvx4://|file|other|1|" + std::string(32, '0') + "|", ""},
      {"sg", ""},
  };
  for (const auto& c : gaps) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(call(on(cmdShowGaps), c.line), c.out);
  }
  // Leaves no download running, so later tests can change the temp directory again.
  transfers_->dlPool().stopAll();
}

TEST_F(TransferCommands, PeersAreListedPingedAndKickedByNumber) {
  // Each peer gets address 0x0200000A plus its id and port 5000 plus its id, is fed a hello packet
  // (opcode 0x01), and has what it sent drained, so later sent() calls show only new packets.
  auto greeted = [](const std::string& name, uint8_t id) {
    auto peer = std::make_unique<Peer>(transfers_->peerList(), 0x0200000Au + id, 5000 + id);
    std::string record = wire::userRecord(wire::hash(id), 0x0200000Au + id, 5000 + id, name);
    EXPECT_TRUE(peertest::feed(*peer, wire::packet(0x01, wire::hello(record, 0, 0))));
    peertest::sent(*peer);
    return peer;
  };
  EXPECT_EQ(run("vp"), "0 Connections.\n");
  std::unique_ptr<Peer> bob = greeted("bob", 1);
  std::unique_ptr<Peer> eve = greeted("eve\x1b]0;x", 2);
  // No socket pool is set up, so the count is 0 while the greeted peers are still listed by name,
  // escape bytes shown as '?'.
  EXPECT_EQ(run("vp"), "0 Connections.\n(1) bob\n(2) eve?]0;x\n");

  // Peer numbers are 1 and 2: "ping" without one prints nothing, and 0, 3 and 65537 are refused.
  const struct {
    void (*handler)(TransferGateway&, char*);
    std::string line;
    std::string out;
  } cases[] = {
      {cmdPingPeer, "ping", ""},
      {cmdPingPeer, "ping 0", "Invalid peer\n"},
      {cmdPingPeer, "ping 3", "Invalid peer\n"},
      {cmdPingPeer, "ping 65537", "Invalid peer\n"},
      {cmdPingPeer, "ping 1", "Ping bob ...\n"},
      {cmdKickPeer, "kick 3", "Invalid peer\n"},
      {cmdKickPeer, "kick 2", "Kicking: eve?]0;x ...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(call(on(c.handler), c.line), c.out);
  }
  // Only the ping reached bob, as one 0x62 packet, and only eve was set closing by the kick.
  EXPECT_EQ(peertest::sent(*bob), std::vector<std::string>{wire::packet(0x62)});
  EXPECT_FALSE(bob->isClosing());
  EXPECT_TRUE(eve->isClosing());
}

// A connection that describes itself with a name from the network.
class Described : public Connection {
 public:
  bool doTask() override { return false; }
  const char* describe(i4_string& text) override {
    text = "eve\x1b[0m [10.0.0.2:5000]";
    return text.c_str();
  }
};

TEST_F(TransferCommands, MasterModeListsTheSocketPoolsConnectionsAndTotals) {
  // The pool needs the protocols installed and is attached to the task thread; applyChanges makes
  // the added connection part of the pool before it is listed.
  installProtocol(core_->options.protocols(), nullptr);
  core_->socketPool = std::make_unique<STSocketPool>(core_->options);
  core_->taskThread.setSocketPool(core_->socketPool.get());
  core_->socketPool->add(new Described());
  core_->socketPool->applyChanges();
  app.setMasterMode(true);
  // Master mode lists each connection of the pool and a totals line; without it only the count is
  // printed.
  EXPECT_EQ(run("vp"), "1 Connections.\n(1) eve?[0m [10.0.0.2:5000]\nTotal: 0.0 0.0\n");
  app.setMasterMode(false);
  EXPECT_EQ(run("vp"), "1 Connections.\n");
  // Detaches the pool from the task thread and then drops it, so later tests run without a socket
  // pool.
  core_->taskThread.setSocketPool(nullptr);
  core_->socketPool.reset();
}

TEST_F(TransferCommands, StatusSwitchesAndMovingPartials) {
  // Each status takes 0, 1 or 2 only; any other text, such as "-1", "1x" or "2.0", prints the
  // current value and this usage and leaves it unchanged.
  const std::string usage = "usage   : status must be 0, 1, or 2\n";
  const struct {
    void (*handler)(TransferGateway&, char*);
    std::string line;
    std::string out;
  } cases[] = {
      {cmdPmStatus, "pm 2", "Private Message Status changed to 2\n"},
      {cmdPmStatus, "pm", "current : 2\n" + usage},
      {cmdPmStatus, "pm 3", "current : 2\n" + usage},
      {cmdPmStatus, "pm -1", "current : 2\n" + usage},
      {cmdPmStatus, "pm 0", "Private Message Status changed to 0\n"},
      {cmdFriendViewStatus, "fv 1", "Friend File View Status changed to 1\n"},
      {cmdFriendViewStatus, "fv x", "current : 1\n" + usage},
      {cmdFriendViewStatus, "fv 1x", "current : 1\n" + usage},
      {cmdFriendViewStatus, "fv 0", "Friend File View Status changed to 0\n"},
      {cmdFriendViewStatus, "fv 7", "current : 0\n" + usage},
      {cmdPmStatus, "pm 2.0", "current : 0\n" + usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(call(on(c.handler), c.line), c.out);
  }
  // Both statuses end at 0, the values set by the last accepted cases.
  EXPECT_EQ(transfers_->options().pmAllow.load(), 0);
  EXPECT_EQ(transfers_->options().frAllow.load(), 0);

  const std::string current =
      "current : " + transfers_->options().getTempDir() + "\nusage   : enter a directory path\n";
  // Without a path "mp" posts nothing; with one it posts everything after the word, inner blank
  // included, as "/old temp".
  EXPECT_EQ(call(on(cmdMovePartials), "mp"), current);
  EXPECT_TRUE(posted.take().empty());
  EXPECT_EQ(call(on(cmdMovePartials), "mp /old temp"), current);
  EXPECT_EQ(posted.take(), std::vector<std::string>{"temp:/old temp"});
}

}  // namespace
