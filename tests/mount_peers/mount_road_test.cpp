// QNMount through libQNMount.so against a fake daemon process that also plays
// the file-system module: the daemon's reply codes and their results, errno
// and log lines; the alerts, answered by a scripted presenter program; the
// XPC transport's round trips (inline, shared memory, a reply region,
// several reply buffers), its refusal of malformed requests and of a second
// peer; and the refusal of a mount service that does not run as root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fsmodule/channel/fuse_records.h"
#include "mount/QNMount.h"
#include "platform/log/log_store.h"
#include "platform/system/system_paths.h"
#include "tests/mount_peers/test_pattern.h"
#include "tests/support/file_contents.h"
#include "tests/support/ready_process.h"
#include "tests/support/temporary_directory.h"

namespace quarn::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

fs::path besideThisTest(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

void writeExecutable(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, before the mode is set; a script
  // still open for writing could not be run (ETXTBSY).
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// Serves a channel on its own thread through the C interface, as a FUSE file
// system would: GETATTR, WRITE (checks the pattern), READ (writes the
// pattern into the reply region) and opcode 4000 (three reply buffers).
class ScriptedFileSystem {
public:
  explicit ScriptedFileSystem(void* channel) : channel_(channel) {
    // A reference of its own keeps the channel alive until the destructor, even when the test
    // releases the channel first, as the tests do at their end. The thread starts last, once the
    // members it uses are set up.
    QNRetain(channel_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedFileSystem() {
    // Closing comes first: it ends the blocked receive, without which the join would wait for
    // ever. The channel is released only after the thread that uses it has ended.
    QNChannelClose(channel_);
    thread_.join();
    QNRelease(channel_);
  }
  // The errno that ended serving (after the channel's end or close).
  int join() {
    // Does not close the channel itself, so it returns only when the library or the module's end
    // stops the receives. The idle thread put in place afterwards gives the destructor something
    // to join, since joining a finished std::thread twice throws.
    thread_.join();
    thread_ = std::thread([] {});
    return endError_;
  }
  int received() const { return received_; }

private:
  void serve() {
    for (;;) {
      void* message = QNChannelCopyNextMessage(channel_);
      if (!message) {
        // An interrupted receive is tried again; any other errno is final and is kept for join.
        if (errno == EINTR) continue;
        endError_ = errno;
        return;
      }
      // Counted before the answer goes out, so a test that sees mount return after the peer got
      // its reply finds the request already counted.
      ++received_;
      answer(message);
      QNRelease(message);
    }
  }

  void answer(void* message) {
    const iovec* buffers = nullptr;
    const auto count = QNMessageGetBodyBuffers(message, &buffers);
    fuse::fuse_in_header in{};
    std::memcpy(&in, buffers[0].iov_base, sizeof in);
    fuse::fuse_out_header out{0, 0, in.unique};
    auto reply = [&](const void* payload, std::size_t length) {
      out.len = static_cast<std::uint32_t>(sizeof out + length);
      iovec parts[2] = {{&out, sizeof out}, {const_cast<void*>(payload), length}};
      QNChannelSendMessage(channel_, parts, 2);
    };
    switch (in.opcode) {
      case static_cast<std::uint32_t>(fuse::fuse_opcode::FUSE_GETATTR): {
        fuse::fuse_attr_out attr{};
        reply(&attr, sizeof attr);
        break;
      }
      case static_cast<std::uint32_t>(fuse::fuse_opcode::FUSE_WRITE): {
        // The payload follows fuse_write_in, across any number of buffers.
        std::size_t skip = sizeof(fuse::fuse_in_header) + sizeof(fuse::fuse_write_in);
        std::uint64_t offset = 0;
        bool matches = true;
        for (ssize_t i = 0; i < count; ++i) {
          const auto* bytes = static_cast<const std::byte*>(buffers[i].iov_base);
          std::size_t length = buffers[i].iov_len;
          // Both header records are passed over even if a buffer boundary falls inside them. In
          // the shared step the first buffer has 80 bytes, so skip drops from 80 to 0 with nothing
          // to compare; the second is compared whole, from pattern offset 0 to 262144.
          const std::size_t skipped = std::min(skip, length);
          skip -= skipped;
          matches = matches && matchesPattern(bytes + skipped, length - skipped, offset);
          offset += length - skipped;
        }
        fuse::fuse_write_out written{matches ? static_cast<std::uint32_t>(offset) : 0u, 0};
        reply(&written, sizeof written);
        break;
      }
      case static_cast<std::uint32_t>(fuse::fuse_opcode::FUSE_READ): {
        fuse::fuse_read_in read{};
        std::memcpy(&read, static_cast<const std::byte*>(buffers[0].iov_base) + sizeof in, sizeof read);
        void* region = nullptr;
        const auto size = QNMessageGetReplyBuffer(message, &region);
        const std::size_t length = std::min<std::size_t>(read.size, static_cast<std::size_t>(size));
        // The region has to be filled before the reply is sent, because the module reads it as
        // soon as the reply arrives. The reply itself holds only the length.
        fillPattern(static_cast<std::byte*>(region), length, read.offset);
        fuse::fuse_reply_buf_out done{static_cast<std::uint32_t>(length), 0};
        reply(&done, sizeof done);
        break;
      }
      case 4000: {
        // 16 bytes of header and two pieces of 4 make 24. This case sends by itself because the
        // reply lambda handles a single payload buffer, while three buffers are wanted here.
        out.len = sizeof out + 8;
        iovec parts[3] = {{&out, sizeof out}, {const_cast<char*>("abcd"), 4}, {const_cast<char*>("efgh"), 4}};
        QNChannelSendMessage(channel_, parts, 3);
        break;
      }
      default: {
        out.error = -ENOSYS;
        reply(nullptr, 0);
      }
    }
  }

  void* channel_;
  std::thread thread_;
  // Atomic because the test reads it while the thread may still be serving. endError_ is plain:
  // the thread writes it just before it ends and join reads it after.
  std::atomic<int> received_{0};
  int endError_ = 0;
};

// Each test keeps its scripts' answers and records in a folder of its own and
// starts with an empty log store, so that none reads what another left,
// whatever their order. (The system root stays the program's: the library
// under test keeps the root it saw first.)
class MountRoadTest : public ::testing::Test {
protected:
  void SetUp() override {
    const fs::path own = files_.path();
    report_ = own / "daemon-report";
    installLog_ = own / "install-log";
    installAnswers_ = own / "install-answers";
    presenterLog_ = own / "presenter-log";
    presenterAnswers_ = own / "presenter-answers";
    if (fs::exists(system::systemPath(system::SystemPath::logStore)))
      fs::resize_file(system::systemPath(system::SystemPath::logStore), 0);
    // The host application: records its arguments, exits with the next
    // scripted status (0 once the script is used up).
    writeExecutable(system::systemPath(system::SystemPath::fileSystemBundle) /
                        "Contents/Resources/quarn.app/Contents/MacOS/quarn",
                    "#!/bin/sh\necho \"$*\" >> '" + installLog_.string() + "'\n" + nextAnswer(installAnswers_, "0"));
    // Each argument is followed by a bar and each call ends its line, so an empty argument shows
    // as two bars in a row. With no scripted answer it exits with 2, the number of the third
    // button when they are counted from 0.
    writeExecutable(own / "presenter",
                    "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + presenterLog_.string() + "'\necho >> '" +
                        presenterLog_.string() + "'\n" + nextAnswer(presenterAnswers_, "2"));
    ::setenv("QUARN_ALERT_PRESENTER", (own / "presenter").c_str(), 1);
  }

  void TearDown() override {
    daemon_.reset();
    ::unsetenv("QUARN_ALERT_PRESENTER");
  }

  // Shell text that exits with the first line of `file` (removing it), or
  // with `fallback` when there is none.
  static std::string nextAnswer(const fs::path& file, const std::string& fallback) {
    return "answer=$(head -n 1 '" + file.string() + "' 2>/dev/null)\nsed -i 1d '" + file.string() +
           "' 2>/dev/null\nexit ${answer:-" + fallback + "}\n";
  }

  // The prefix goes before the program's path, so a wrapper such as setpriv can start it. ready()
  // must succeed before the test mounts, because only then is the mount service bound.
  void startDaemon(std::vector<std::string> arguments, std::vector<std::string> prefix = {}) {
    std::vector<std::string> command = std::move(prefix);
    command.push_back(besideThisTest("qnmount_fake_daemon").string());
    command.push_back("report=" + report_.string());
    command.insert(command.end(), arguments.begin(), arguments.end());
    daemon_ = std::make_unique<ReadyProcess>(ReadyProcess::Options{command, std::nullopt, -1});
    ASSERT_TRUE(daemon_->started()) << daemon_->launchError();
    ASSERT_TRUE(daemon_->ready());
  }

  void script(const fs::path& file, const std::string& lines) { std::ofstream(file) << lines; }

  struct Outcome {
    QNMountResult result;
    int error;
    std::string standardError;
  };
  Outcome mount(void* channel, const char* options = "", bool suppressAlerts = true,
                const char* mountPoint = "/tmp/qnmount-test-mount-point") {
    ::testing::internal::CaptureStderr();
    // A value no test expects, so an errno of 0 in the outcome proves that QNMount set it.
    errno = 4711;
    const auto result = QNMount(channel, mountPoint, options, suppressAlerts);
    // Saved at once, since fetching the captured output may change errno.
    const int error = errno;
    return {result, error, ::testing::internal::GetCapturedStderr()};
  }

  std::vector<std::string> mountLog() const {
    std::vector<std::string> messages;
    for (const auto& record : log::readStore(system::systemPath(system::SystemPath::logStore))) {
      if (record.category == "mount") messages.push_back(record.message);
    }
    return messages;
  }

  TemporaryDirectory files_{"quarn-road-files"};
  fs::path report_, installLog_, installAnswers_, presenterLog_, presenterAnswers_;
  std::unique_ptr<ReadyProcess> daemon_;
};

// A test name from a case's text: letters and digits kept, the rest dropped.
std::string caseName(std::string text) {
  // GoogleTest takes only letters, digits and underscores in such names and wants them unique. A
  // leading hyphen therefore becomes a word, which keeps -1 (minus1) apart from 1; later ones are
  // dropped, as in no-status (nostatus), and 7:32 becomes 732.
  std::string name;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) name.push_back(c);
    else if (c == '-' && name.empty()) name.append("minus");
  }
  return name;
}

std::string line(const std::string& message) { return "QNMount: QNMount(_:_:_:_:): " + message + "\n"; }

// ---- the daemon's answers ----

struct ReplyCase {
  const char* answer;
  QNMountResult result;
  int error;
  const char* standardError;  // "" for none
};

class ReplyCodeTest : public MountRoadTest, public ::testing::WithParamInterface<ReplyCase> {};

// Follows one answer through the library: for 7:32 QNMount returns -1, sets errno to EAGAIN and
// names the 32 in its line on standard error. The failures with a result of their own, 3, 4 and 5,
// come with errno 0.
TEST_P(ReplyCodeTest, MapsToItsResultErrnoAndLogLine) {
  const auto& expected = GetParam();
  startDaemon({std::string("answer=") + expected.answer});
  void* channel = QNChannelCreate();
  ScriptedFileSystem fileSystem(channel);
  const auto outcome = mount(channel);
  EXPECT_EQ(outcome.result, expected.result);
  EXPECT_EQ(outcome.error, expected.error);
  EXPECT_EQ(outcome.standardError, std::string(expected.standardError));
  EXPECT_THAT(quarn::testing::fileContents(report_), HasSubstr("backend=fskit\n"));
  if (expected.result != QNMountResultSuccess) {
    // Every failure closes the channel: its receivers end with ENODEV.
    EXPECT_EQ(fileSystem.join(), ENODEV);
  } else {
    // After a success the channel stays open: a wait without delay finds no message and no error.
    EXPECT_EQ(QNChannelWaitForNextMessage(channel, 0), 0);
  }
  QNRelease(channel);
}

// Three different broken replies, no-status, huge and die, end in the same line, and an unknown
// code such as -1 is treated like 9.
INSTANTIATE_TEST_SUITE_P(
    Codes, ReplyCodeTest,
    ::testing::Values(ReplyCase{"0", 0, 0, ""},
                      ReplyCase{"1", -1, EAGAIN, "QNMount: QNMount(_:_:_:_:): Illegal arguments passed to mount service\n"},
                      ReplyCase{"2", 3, 0, "QNMount: QNMount(_:_:_:_:): File system extension not found\n"},
                      ReplyCase{"3", 4, 0, "QNMount: QNMount(_:_:_:_:): File system extension not enabled\n"},
                      ReplyCase{"4", -1, EAGAIN,
                                "QNMount: QNMount(_:_:_:_:): Failed to activate virtual device for local mount\n"},
                      ReplyCase{"5", -1, EAGAIN, "QNMount: QNMount(_:_:_:_:): Failed to initialize volume\n"},
                      ReplyCase{"6", 5, 0, "QNMount: QNMount(_:_:_:_:): Failed to create mount point\n"},
                      ReplyCase{"7:32", -1, EAGAIN,
                                "QNMount: QNMount(_:_:_:_:): Failed to mount volume: mount(8) returned 32\n"},
                      ReplyCase{"8", -1, EAGAIN, "QNMount: QNMount(_:_:_:_:): Failed to call mount(8)\n"},
                      ReplyCase{"9", -1, EAGAIN, "QNMount: QNMount(_:_:_:_:): Failed to mount volume\n"},
                      ReplyCase{"-1", -1, EAGAIN, "QNMount: QNMount(_:_:_:_:): Failed to mount volume\n"},
                      ReplyCase{"no-status", -1, EAGAIN,
                                "QNMount: QNMount(_:_:_:_:): Failed to unpack reply from mount service\n"},
                      ReplyCase{"huge", -1, EAGAIN,
                                "QNMount: QNMount(_:_:_:_:): Failed to unpack reply from mount service\n"},
                      ReplyCase{"die", -1, EAGAIN,
                                "QNMount: QNMount(_:_:_:_:): Failed to unpack reply from mount service\n"}),
    [](const auto& info) { return "answer_" + caseName(info.param.answer); });

TEST_F(MountRoadTest, ReplyWithoutStatusIsLoggedAsUnpackFailure) {
  startDaemon({"answer=no-status"});
  void* channel = QNChannelCreate();
  EXPECT_EQ(mount(channel).result, -1);
  EXPECT_THAT(mountLog(), ::testing::Contains("Failed to unpack reply"));
  QNChannelClose(channel);
  QNRelease(channel);
}

TEST_F(MountRoadTest, OptionsAreSplitAndUnescapedAndTheMountPointPassedAsGiven) {
  startDaemon({"answer=0"});
  void* channel = QNChannelCreate();
  ScriptedFileSystem fileSystem(channel);
  // Splitting happens before the octal escapes are resolved, so \054 becomes a comma inside one
  // option, and \040 a space. \400 is 256, too large for a byte, and stays as written. \351 is
  // 233, the Latin-1 code of e with an acute accent, and comes out as the UTF-8 bytes C3 A9. Empty
  // parts vanish.
  EXPECT_EQ(mount(channel, ",ro,,volname=My\\040Disk,a\\054b,x\\400,caf\\351,", true, "/tmp/qn mount").result, 0);
  EXPECT_EQ(quarn::testing::fileContents(report_),
            "backend=fskit\nmountPoint=/tmp/qn mount\noption=ro\noption=volname=My Disk\noption=a,b\noption=x\\400\n"
            "option=caf\xC3\xA9\n");
  QNRelease(channel);
}

// ---- the install run ----

TEST_F(MountRoadTest, FailedInstallWithAlertsSuppressedGivesResultTwoWithoutAskingTheDaemon) {
  startDaemon({"answer=0"});
  // The first install run exits with 1. The daemon is up and would accept, so the empty report
  // further down shows that the library gave up before asking it.
  script(installAnswers_, "1\n");
  void* channel = QNChannelCreate();
  ScriptedFileSystem fileSystem(channel);
  const auto outcome = mount(channel);
  EXPECT_EQ(outcome.result, QNMountResultHelperToolsMissing);
  EXPECT_EQ(outcome.error, 0);
  EXPECT_EQ(outcome.standardError, line("Failed to install helper tools"));
  EXPECT_EQ(quarn::testing::fileContents(installLog_), "install --components all\n");
  EXPECT_EQ(quarn::testing::fileContents(report_), "");
  EXPECT_EQ(quarn::testing::fileContents(presenterLog_), "");
  EXPECT_EQ(fileSystem.join(), ENODEV);
  QNRelease(channel);
}

TEST_F(MountRoadTest, MissingHostApplicationIsAnUnexpectedFailure) {
  startDaemon({"answer=0"});
  // Takes away the program that SetUp has just written, so the install cannot even start. That
  // gives -1 and EAGAIN, while a program that runs and fails gives result 2, although both write
  // the same line. The next SetUp writes it again.
  fs::remove_all(system::systemPath(system::SystemPath::fileSystemBundle));
  void* channel = QNChannelCreate();
  const auto outcome = mount(channel);
  EXPECT_EQ(outcome.result, -1);
  EXPECT_EQ(outcome.error, EAGAIN);
  EXPECT_EQ(outcome.standardError, line("Failed to install helper tools"));
  QNRelease(channel);
}

// ---- alerts answered by the scripted presenter ----

TEST_F(MountRoadTest, HelperToolsAlertInstallButtonRepeatsTheAttempt) {
  startDaemon({"answer=0"});
  // The first install fails and the presenter answers 0, the Install button. The script file is
  // then used up, so the repeated install exits with 0 and the mount goes on to the daemon.
  script(installAnswers_, "1\n");
  script(presenterAnswers_, "0\n");
  void* channel = QNChannelCreate();
  ScriptedFileSystem fileSystem(channel);
  EXPECT_EQ(mount(channel, "", false).result, QNMountResultSuccess);
  EXPECT_EQ(quarn::testing::fileContents(installLog_), "install --components all\ninstall --components all\n");
  EXPECT_THAT(quarn::testing::fileContents(presenterLog_),
              HasSubstr("|Helper Tools Required|Quarn needs to install its helper tools before it can mount "
                        "volumes.|Install|Getting Started|Cancel|"));
  EXPECT_THAT(quarn::testing::fileContents(report_), HasSubstr("backend=fskit"));
  QNRelease(channel);
}

TEST_F(MountRoadTest, HelperToolsAlertRepeatsOnlyBoundedTimes) {
  startDaemon({"answer=0"});
  // Ten failures and ten presses of Install are on offer, so the stop after five runs is the
  // library's own limit and not the end of the scripts.
  script(installAnswers_, "1\n1\n1\n1\n1\n1\n1\n1\n1\n1\n");
  script(presenterAnswers_, "0\n0\n0\n0\n0\n0\n0\n0\n0\n0\n");
  void* channel = QNChannelCreate();
  EXPECT_EQ(mount(channel, "", false).result, QNMountResultHelperToolsMissing);
  std::string expected;
  for (int i = 0; i < 5; ++i) expected += "install --components all\n";
  EXPECT_EQ(quarn::testing::fileContents(installLog_), expected);
  QNRelease(channel);
}

TEST_F(MountRoadTest, AnAlertThatCannotBeShownCountsAsCancelled) {
  startDaemon({"answer=0"});
  ::unsetenv("QUARN_ALERT_PRESENTER");
  // SetUp's presenter setting is gone, so no alert can appear. The library takes that as a cancel:
  // the single failed install is not repeated, and the result is the one for missing helper tools.
  script(installAnswers_, "1\n");
  void* channel = QNChannelCreate();
  EXPECT_EQ(mount(channel, "", false).result, QNMountResultHelperToolsMissing);
  EXPECT_EQ(quarn::testing::fileContents(installLog_), "install --components all\n");
  QNRelease(channel);
}

struct AlertCase {
  const char* answer;
  const char* presenterAnswer;
  QNMountResult result;
  const char* shown;     // part of the alert's presenter line
  const char* followUp;  // what the answer did: a presenter line or an install line ("" none)
};

class AlertTest : public MountRoadTest, public ::testing::WithParamInterface<AlertCase> {};

TEST_P(AlertTest, AnswerActsAsItsButtonSays) {
  const auto& expected = GetParam();
  startDaemon({std::string("answer=") + expected.answer});
  script(presenterAnswers_, std::string(expected.presenterAnswer) + "\n");
  void* channel = QNChannelCreate();
  ScriptedFileSystem fileSystem(channel);
  const auto outcome = mount(channel, "", false, "/tmp/a mount point");
  EXPECT_EQ(outcome.result, expected.result);
  EXPECT_THAT(quarn::testing::fileContents(presenterLog_), HasSubstr(expected.shown));
  // The follow-up is looked for in both logs because a button either opens something through the
  // presenter or runs the host application. An empty followUp matches any text.
  EXPECT_THAT(quarn::testing::fileContents(presenterLog_) + quarn::testing::fileContents(installLog_), HasSubstr(expected.followUp));
  QNRelease(channel);
}

// Pressing a button does not change the result: with answer 2 and button 0 the extension is
// registered by a second, forced install, yet mount still returns 3. Missing buttons are passed as
// empty arguments, so an alert with Close alone ends in three bars.
INSTANTIATE_TEST_SUITE_P(
    Buttons, AlertTest,
    ::testing::Values(
        AlertCase{"2", "0", 3, "|File System Extension Not Found|",
                  "install --components all\ninstall --force --components file-system-extensions\n"},
        AlertCase{"2", "1", 3, "|Register|Getting Started|Cancel|", "open|https://quarn.invalid/help/getting-started|"},
        AlertCase{"3", "0", 4, "|Open System Settings|Getting Started|Cancel|",
                  "open|quarn-settings://login-items-and-extensions/extensions|"},
        AlertCase{"3", "1", 4, "|File System Extension Not Enabled|", "open|https://quarn.invalid/help/getting-started|"},
        AlertCase{"6", "0", 5, "|The mount point /tmp/a mount point could not be created.|Close|||", ""},
        AlertCase{"9", "0", -1, "|Unexpected Error|Quarn could not mount the volume.|Troubleshooting|Cancel||",
                  "open|https://quarn.invalid/help/troubleshooting|"},
        AlertCase{"7:1", "1", -1, "|Unexpected Error|", ""}),
    [](const auto& info) {
      return "answer_" + caseName(info.param.answer) + "_button_" + caseName(info.param.presenterAnswer);
    });

TEST_F(MountRoadTest, CancelledAlertsOpenNothing) {
  startDaemon({"answer=2"});
  // 2 is the third button, Cancel. The one install line is the ordinary run before the daemon is
  // asked; registering would have added a second.
  script(presenterAnswers_, "2\n");
  void* channel = QNChannelCreate();
  EXPECT_EQ(mount(channel, "", false).result, QNMountResultExtensionNotFound);
  EXPECT_THAT(quarn::testing::fileContents(presenterLog_), Not(HasSubstr("open|")));
  EXPECT_EQ(quarn::testing::fileContents(installLog_), "install --components all\n");
  QNRelease(channel);
}

// ---- the XPC transport ----

TEST_F(MountRoadTest, RequestsRoundTripInlineThroughSharedMemoryAndIntoTheReplyRegion) {
  // The daemon runs these steps before it answers, so their lines are complete when mount returns.
  startDaemon({"answer=0", "module=inline,shared,three"});
  void* channel = QNChannelCreate();
  ScriptedFileSystem fileSystem(channel);
  EXPECT_EQ(mount(channel).result, QNMountResultSuccess);
  EXPECT_THAT(quarn::testing::fileContents(report_), HasSubstr("inline ok\nshared ok\nthree ok\n"));
  // GETATTR, WRITE, READ and opcode 4000; the shared step makes two of the four.
  EXPECT_EQ(fileSystem.received(), 4);
  EXPECT_THAT(mountLog(), ::testing::Contains("Connection to file system extension established"));
  QNRelease(channel);
}

TEST_F(MountRoadTest, ASecondPeerIsRefusedAndTheFirstStillServed) {
  startDaemon({"answer=0", "module=inline,second"});
  void* channel = QNChannelCreate();
  ScriptedFileSystem fileSystem(channel);
  EXPECT_EQ(mount(channel).result, QNMountResultSuccess);
  EXPECT_THAT(quarn::testing::fileContents(report_), HasSubstr("inline ok\nsecond refused\nfirst ok\n"));
  // The inline step and the first step each sent one request. A third would mean that the refused
  // peer's GETATTR got through.
  EXPECT_EQ(fileSystem.received(), 2);
  EXPECT_THAT(mountLog(), ::testing::Contains("Refused another connection from file system extension"));
  QNRelease(channel);
}

struct IllegalCase {
  const char* kind;
  const char* message;
};

class IllegalRequestTest : public MountRoadTest, public ::testing::WithParamInterface<IllegalCase> {};

// A valid request, then a malformed one: the first is served, the second is
// dropped, and the transport is invalid from then on.
TEST_P(IllegalRequestTest, InvalidatesTheTransport) {
  startDaemon({"answer=0", std::string("module=inline,illegal-") + GetParam().kind});
  void* channel = QNChannelCreate();
  ScriptedFileSystem fileSystem(channel);
  EXPECT_EQ(mount(channel).result, QNMountResultSuccess);
  // Mounting still succeeds, because the daemon answers 0 whatever happened to the module's
  // messages. The join waits for the channel's end, so the log is read only after the transport
  // has given up.
  EXPECT_EQ(fileSystem.join(), ENODEV);
  EXPECT_EQ(fileSystem.received(), 1);
  EXPECT_THAT(mountLog(), ::testing::Contains(GetParam().message));
  EXPECT_THAT(mountLog(), ::testing::Contains("Received illegal message from file system extension"));
  QNChannelClose(channel);
  QNRelease(channel);
}

// Kinds that fail the same check share a message: a body under a wrong key and a body of the wrong
// type both count as missing, and each wrong shared memory element counts as failed to map.
INSTANTIATE_TEST_SUITE_P(Kinds, IllegalRequestTest,
                         ::testing::Values(IllegalCase{"missing-body", "Message body is missing"},
                                           IllegalCase{"body-not-array", "Message body is missing"},
                                           IllegalCase{"empty-body", "Message body is empty"},
                                           IllegalCase{"empty-data", "Message body buffer is empty"},
                                           IllegalCase{"wrong-type", "Unexpected message body buffer type"},
                                           IllegalCase{"short-header", "First message body buffer is too small for header"},
                                           IllegalCase{"shared-too-long", "Failed to map message body buffer"},
                                           IllegalCase{"shared-zero", "Failed to map message body buffer"},
                                           IllegalCase{"shared-one-member", "Failed to map message body buffer"},
                                           IllegalCase{"reply-too-long", "Failed to map message reply buffer"},
                                           IllegalCase{"reply-not-shared", "Failed to map message reply buffer"}),
                         [](const auto& info) { return caseName(info.param.kind); });

TEST_F(MountRoadTest, TheModulesEndEndsTheReceivesAfterTheQueue) {
  startDaemon({"answer=0", "module=inline,end"});
  void* channel = QNChannelCreate();
  ScriptedFileSystem fileSystem(channel);
  EXPECT_EQ(mount(channel).result, QNMountResultSuccess);
  EXPECT_EQ(fileSystem.join(), ENODEV);
  EXPECT_THAT(mountLog(), ::testing::Contains("Connection to file system extension invalidated"));
  QNRelease(channel);
}

// ---- the mount service's identity ----

TEST_F(MountRoadTest, AMountServiceThatDoesNotRunAsRootNeverSeesTheEndpoint) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the fake service as another user";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv (util-linux) to drop privileges";
  // The unprivileged service must reach its socket folder and its report.
  for (auto folder = system::systemPath(system::SystemPath::serviceSockets); folder.has_relative_path();
       folder = folder.parent_path()) {
    // Works upwards from the socket folder and stops after the system root itself, so nothing
    // above it has its mode changed. Every folder on the way must let the other user pass and
    // create files.
    if (folder == system::systemRoot().parent_path()) break;
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0777);
  }
  ::chmod(files_.path().c_str(), 0755);
  // The report is created here because the other user may not create files in a folder of mode
  // 0755. Mode 0666 lets that user write to it, so an empty report at the end means that no
  // request arrived, and not that writing failed.
  std::ofstream(report_).close();
  ::chmod(report_.c_str(), 0666);
  startDaemon({"answer=0"}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  void* channel = QNChannelCreate();
  const auto outcome = mount(channel);
  EXPECT_EQ(outcome.result, -1);
  EXPECT_EQ(outcome.error, EAGAIN);
  // To the caller the refusal looks like a broken reply: the same result, errno and line as for
  // answer=die.
  EXPECT_EQ(outcome.standardError, line("Failed to unpack reply from mount service"));
  EXPECT_EQ(quarn::testing::fileContents(report_), "");
  QNRelease(channel);
}

}  // namespace
}  // namespace quarn::testing
