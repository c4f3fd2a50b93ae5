// Job definitions as the supervisor reads them from the system root: what a
// job list may say, and which lists and programs it refuses.
#include <fstream>
#include <string>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/bundle/property_list.h"
#include "platform/launchd/job.h"
#include "platform/launchd/launchd_error.h"
#include "platform/launchd/tests/test_job.h"
#include "platform/system/system_paths.h"

namespace quarn::launchd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Wraps the given keys in the one root dictionary of a property list. The body goes in unescaped,
// so a test has to pass well-formed XML unless it wants the parser to refuse it.
std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
}

// The mode is set after the write instead of being left to the umask, because the mode of a list
// or program decides whether it is refused. The temporary stream is closed at the end of its
// statement, so the text is on disk before the mode changes.
void writeFile(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

// The tests share the root that system::systemRoot() gives and have no copy of their own. Whatever
// one test installs there would be seen by the next, so TearDown deletes the folders and SetUp
// puts a fresh program in place.
class JobDefinitionTest : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = system::systemRoot();
    fs::create_directories(root_ / "usr/libexec");
    fs::copy_file(testJobProgram(), root_ / "usr/libexec/job", fs::copy_options::overwrite_existing);
    // A fixed mode, since a program built under a loose umask could be writable by others and
    // would then be refused for a reason the test did not set up.
    fs::permissions(root_ / "usr/libexec/job", fs::perms(0755));
  }
  void TearDown() override {
    // The Library folders exist in some tests only; remove_all takes a missing path as nothing to
    // do and does not throw.
    for (const char* folder : {"usr/libexec", "Library/LaunchDaemons", "Library/PrivilegedHelperTools"})
      fs::remove_all(root_ / folder);
  }

  // Takes the parser and jobFromPropertyList without a list file, so the mode checks of
  // readJobList play no part here. The program that the list names must still exist under root_.
  JobDefinition fromText(const std::string& body) {
    return jobFromPropertyList(bundle::parsePropertyList(plist(body)), "test.plist");
  }

  fs::path root_;
};

TEST_F(JobDefinitionTest, AJobListGivesProgramArgumentsServicesAndSettings) {
  auto job = fromText(
      "<key>Label</key><string>kx.quarn.tests.job</string>"
      "<key>Program</key><string>/usr/libexec/job</string>"
      "<key>ProgramArguments</key><array><string>job</string><string>--tag</string><string>a b</string></array>"
      "<key>MachServices</key><dict><key>kx.b</key><true/><key>kx.a</key><dict/><key>kx.off</key><false/></dict>"
      "<key>EnvironmentVariables</key><dict><key>QUARN_X</key><string>1</string></dict>"
      "<key>ThrottleInterval</key><integer>0</integer><key>ExitTimeOut</key><integer>3</integer>");
  EXPECT_EQ(job.label, "kx.quarn.tests.job");
  // A program path is a path of the platform: it lies under the system root.
  EXPECT_EQ(job.program, root_ / "usr/libexec/job");
  // The first of the three ProgramArguments, "job", is the program's own name and is dropped,
  // because Program already says what to run.
  EXPECT_EQ(job.arguments, (std::vector<std::string>{"--tag", "a b"}));
  // The list names kx.b before kx.a, yet the services come out in name order. Both true and an
  // empty dictionary declare a service, while false leaves kx.off out.
  EXPECT_EQ(job.machServices, (std::vector<std::string>{"kx.a", "kx.b"}));
  EXPECT_EQ(job.environment, (std::vector<std::pair<std::string, std::string>>{{"QUARN_X", "1"}}));
  // Zero is a valid interval and must come through as given, not be taken for a missing key; the
  // supervisor tests rely on it for restarts without a delay.
  EXPECT_EQ(job.throttleInterval, std::chrono::seconds(0));
  EXPECT_EQ(job.exitTimeout, std::chrono::seconds(3));
}

TEST_F(JobDefinitionTest, TheFirstProgramArgumentIsTheProgramWithoutAProgramKey) {
  auto job = fromText("<key>Label</key><string>kx.j</string>"
                      "<key>ProgramArguments</key><array><string>/usr/libexec/job</string><string>x</string></array>");
  EXPECT_EQ(job.program, root_ / "usr/libexec/job");
  // Element 0 was used up as the program, so "x" alone is left as an argument.
  EXPECT_EQ(job.arguments, std::vector<std::string>{"x"});
}

TEST_F(JobDefinitionTest, AListWithoutAProgramRunsThePrivilegedHelperOfItsLabel) {
  fs::create_directories(root_ / "Library/PrivilegedHelperTools");
  // The file name equals the label below, which is how a list with neither Program nor
  // ProgramArguments finds its program. The copy does not overwrite, so it needs the folder that
  // TearDown has emptied.
  fs::copy_file(testJobProgram(), root_ / "Library/PrivilegedHelperTools/kx.helper");
  auto job = fromText("<key>Label</key><string>kx.helper</string>");
  EXPECT_EQ(job.program, root_ / "Library/PrivilegedHelperTools/kx.helper");
}

// Most cases add one bad key to an otherwise good list, so that the refusal can be traced to that
// key.
TEST_F(JobDefinitionTest, RefusesListsThatAreMalformedOrReachOutsideTheirPlace) {
  const std::string program = "<key>Program</key><string>/usr/libexec/job</string>";
  struct Case {
    std::string body;
    // A fragment of the expected message. It ties the case to the check that should refuse it, so
    // a list turned down for some other reason fails the test.
    std::string reason;
  } cases[] = {
      {program, "no Label"},
      {"<key>Label</key><integer>1</integer>" + program, "no Label"},
      {"<key>Label</key><string>../../etc/x</string>" + program, "no valid label"},
      {"<key>Label</key><string></string>" + program, "no valid label"},
      {"<key>Label</key><string>kx.j</string><key>Program</key><string>usr/libexec/job</string>",
       "not an absolute path"},
      {"<key>Label</key><string>kx.j</string><key>Program</key><string>/usr/libexec/missing</string>",
       "cannot be read"},
      {"<key>Label</key><string>kx.j</string><key>Program</key><string>/usr/libexec</string>",
       "not a regular file"},
      {"<key>Label</key><string>kx.j</string>" + program + "<key>MachServices</key><dict><key>../x</key><true/></dict>",
       "no valid Mach-service name"},
      {"<key>Label</key><string>kx.j</string>" + program + "<key>MachServices</key><dict><key>a,b=3</key><true/></dict>",
       "no valid Mach-service name"},
      {"<key>Label</key><string>kx.j</string>" + program + "<key>MachServices</key><dict><key>a</key><string>x</string></dict>",
       "neither a boolean nor a dictionary"},
      {"<key>Label</key><string>kx.j</string>" + program + "<key>MachServices</key><array/>", "not a dictionary"},
      {"<key>Label</key><string>kx.j</string>" + program + "<key>ProgramArguments</key><array><integer>1</integer></array>",
       "not a string"},
      {"<key>Label</key><string>kx.j</string>" + program + "<key>ThrottleInterval</key><integer>-1</integer>",
       "ThrottleInterval must be"},
      {"<key>Label</key><string>kx.j</string>" + program + "<key>ExitTimeOut</key><string>5</string>",
       "ExitTimeOut must be"},
      {"<key>Label</key><string>kx.j</string>" + program +
           "<key>EnvironmentVariables</key><dict><key>A</key><integer>1</integer></dict>",
       "not a name with a string value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      fromText(c.body);
      // Not a fatal failure, so the remaining cases still run. An exception of another type is not
      // caught here and ends the test as failed.
      ADD_FAILURE() << "accepted";
    } catch (const LaunchdError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.reason));
    }
  }
}

TEST_F(JobDefinitionTest, RefusesProgramsAndListsThatOthersMayChange) {
  const std::string body =
      plist("<key>Label</key><string>kx.j</string><key>Program</key><string>/usr/libexec/job</string>");
  auto list = root_ / "Library/LaunchDaemons/kx.j.plist";
  writeFile(list, body);
  // Shows that list and program are good as they stand, so each refusal below comes from the one
  // change made just before it.
  EXPECT_EQ(readJobList(list).label, "kx.j");

  // Mode 0777 keeps the program executable, which leaves the write permission as the reason for
  // the refusal.
  fs::permissions(root_ / "usr/libexec/job", fs::perms(0777));
  EXPECT_THAT([&] { readJobList(list); }, ::testing::ThrowsMessage<LaunchdError>(HasSubstr("writable by others")));
  // Restored before the list is changed; otherwise the next refusal could still be about the
  // program, as both give the same message.
  fs::permissions(root_ / "usr/libexec/job", fs::perms(0755));

  // Mode 0664 adds write permission for the group alone, which is already enough to be refused.
  fs::permissions(list, fs::perms(0664));
  EXPECT_THAT([&] { readJobList(list); }, ::testing::ThrowsMessage<LaunchdError>(HasSubstr("writable by others")));
  fs::permissions(list, fs::perms(0644));

  fs::permissions(root_ / "usr/libexec/job", fs::perms(0644));
  EXPECT_THAT([&] { readJobList(list); }, ::testing::ThrowsMessage<LaunchdError>(HasSubstr("not executable")));

  fs::remove(list);
  // The link leads to a regular file, so a check that followed it would not give this message. The
  // list path itself has to be a regular file.
  fs::create_symlink(root_ / "usr/libexec/job", list);
  EXPECT_THAT([&] { readJobList(list); }, ::testing::ThrowsMessage<LaunchdError>(HasSubstr("not a regular file")));
}

TEST_F(JobDefinitionTest, APrivilegedHelperIsDefinedByTheListItCarriesUnderItsOwnLabel) {
  auto helpers = root_ / "Library/PrivilegedHelperTools";
  fs::create_directories(helpers);
  fs::copy_file(testJobProgram(), helpers / "kx.quarn.tests.helper");
  // No list is written to Library/LaunchDaemons here: label, services and arguments come out of
  // the program file itself.
  auto job = readPrivilegedHelper(helpers / "kx.quarn.tests.helper");
  EXPECT_EQ(job.program, helpers / "kx.quarn.tests.helper");
  EXPECT_EQ(job.machServices, std::vector<std::string>{"kx.quarn.tests.helper.xpc"});
  EXPECT_EQ(job.arguments, (std::vector<std::string>{"--service", "kx.quarn.tests.helper.xpc", "--tag", "helper"}));

  // Under another name it would run another job's services.
  fs::copy_file(testJobProgram(), helpers / "kx.other");
  EXPECT_THAT([&] { readPrivilegedHelper(helpers / "kx.other"); },
              ::testing::ThrowsMessage<LaunchdError>(HasSubstr("is not its file name")));
  // A file without a job list is no helper.
  writeFile(helpers / "kx.empty", "#!/bin/sh\n", fs::perms(0755));
  EXPECT_THAT([&] { readPrivilegedHelper(helpers / "kx.empty"); },
              ::testing::ThrowsMessage<LaunchdError>(HasSubstr("no job list")));
}

TEST_F(JobDefinitionTest, TheInstalledJobsAreEveryGoodListAndHelperWithTheRefusalsNamed) {
  auto daemons = root_ / "Library/LaunchDaemons";
  auto helpers = root_ / "Library/PrivilegedHelperTools";
  writeFile(daemons / "kx.a.plist",
            plist("<key>Label</key><string>kx.a</string><key>Program</key><string>/usr/libexec/job</string>"));
  // Cut off in the middle of the dictionary, so it cannot be parsed. It must show up as a refusal
  // without costing the other jobs their place.
  writeFile(daemons / "kx.broken.plist", "<plist><dict><key>Label</key>");
  // Without the .plist ending it is passed over, and so counts neither as a job nor as a refusal.
  writeFile(daemons / "notes.txt", "not a job list");
  // The installer writes a helper's job list next to the helper: one job.
  fs::create_directories(helpers);
  fs::copy_file(testJobProgram(), helpers / "kx.quarn.tests.helper");
  // The label is also that of the helper copied above, whose own list declares
  // kx.quarn.tests.helper.xpc. The different service name here shows which of the two definitions
  // was taken.
  writeFile(daemons / "kx.quarn.tests.helper.plist",
            plist("<key>Label</key><string>kx.quarn.tests.helper</string>"
                  "<key>MachServices</key><dict><key>kx.from.list</key><true/></dict>"));

  auto installed = installedJobs();
  // Fatal, because the lines below index into the vector.
  ASSERT_EQ(installed.jobs.size(), 2u);
  EXPECT_EQ(installed.jobs[0].label, "kx.a");
  EXPECT_EQ(installed.jobs[1].label, "kx.quarn.tests.helper");
  // The list in LaunchDaemons wins over the one inside the helper.
  EXPECT_EQ(installed.jobs[1].machServices, std::vector<std::string>{"kx.from.list"});
  ASSERT_EQ(installed.refusals.size(), 1u);
  EXPECT_THAT(installed.refusals[0], HasSubstr("kx.broken.plist"));

  EXPECT_EQ(findInstalledJob("kx.a").program, root_ / "usr/libexec/job");
  EXPECT_EQ(findInstalledJob("kx.quarn.tests.helper").machServices, std::vector<std::string>{"kx.from.list"});
  EXPECT_THROW(findInstalledJob("kx.none"), LaunchdError);
  // A label with path parts gets the same error type as one that is not installed.
  EXPECT_THROW(findInstalledJob("../Library/LaunchDaemons/kx.a"), LaunchdError);
}

}  // namespace
}  // namespace quarn::launchd
