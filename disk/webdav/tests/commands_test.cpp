// The command classes on the wire, against the storage-server fake.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "disk/webdav/commands.h"
#include "disk/webdav/webdav_connect.h"
#include "platform/runloop/run_loop.h"
#include "tests/fake_storage/fake_storage_server.h"
#include "tests/support/temporary_directory.h"

namespace quarn::disk {
namespace {

using nlohmann::json;

// The result is optional so that a field never sent (no value) can be told from one sent empty
// (""). Both outcomes are asserted below, for Content-Type and X-OV-Empty.
std::optional<std::string> headerOf(const json& request, std::string_view name) {
  return quarn::testing::recordedHeader(request, name);
}

// GoogleTest builds a new fixture for each test, so each starts with its own server holding the
// ten-byte /f.txt and the folder /d, and its request records count from 0.
class Commands : public ::testing::Test {
protected:
  Commands() { fake.seed({{"/f.txt", {{"data", "0123456789"}}}, {"/d", {{"dir", true}}}}); }

  // Runs a command to its end on this thread's run loop and counts its
  // completions, including any that come late.
  int run(VQWDCmd& command) {
    int completions = 0;
    command.setCompleteEventHandler([&] { ++completions; });
    EXPECT_TRUE(command.execute());
    // The wait ends at the first completion or after 30 seconds, so a command that never completes
    // gives 0 instead of hanging the test.
    runloop::RunLoop::current().runUntil([&] { return completions > 0; },
                                         quarn::time::uptimeClock().now() + std::chrono::seconds(30));
    // Without these extra 50 ms a second completion would arrive after the count was returned, and
    // the checks for exactly 1 would prove nothing.
    runloop::RunLoop::current().runFor(std::chrono::milliseconds(50));
    return completions;
  }

  // A file that can't be opened also reads as "", so an empty result means that no content was
  // kept, not that the file exists.
  std::string readLocal(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  quarn::testing::FakeStorageServer fake;
  quarn::testing::TemporaryDirectory local;
};

TEST_F(Commands, RequestHeadersAndDefaults) {
  VQWDCmdPropFind propfind(fake.url("/d"), nullptr);
  // The caller's User-Agent must lose to the command's own, while an empty value must still go out
  // as a field. The two lines set up the checks on the recorded request.
  propfind.setRequestHeader("User-Agent", "someone else");
  propfind.setRequestHeader("X-OV-Empty", "");
  EXPECT_EQ(run(propfind), 1);
  EXPECT_EQ(propfind.statusCode(), 207);
  auto sent = fake.requests("PROPFIND").at(0);
  EXPECT_EQ(headerOf(sent, "User-Agent"), "Tamber-Disk(Mac)/1.0");
  EXPECT_EQ(headerOf(sent, "Depth"), "1");
  EXPECT_EQ(headerOf(sent, "X-OV-Empty"), "");
  EXPECT_EQ(sent["body"], bodies::defaultPropfind());
  // XML bodies say so; a body-less request and a caller's own type keep theirs.
  EXPECT_EQ(headerOf(sent, "Content-Type"), "application/xml; charset=utf-8");
  // This LOCK carries no body, so no Content-Type may be added to it.
  VQWDCmdLock refresh(fake.url("/f.txt"), nullptr);
  run(refresh);
  EXPECT_FALSE(headerOf(fake.requests("LOCK").at(0), "Content-Type"));
  VQWDCmdPropPatch typed(fake.url("/f.txt"), nullptr);
  typed.requestBody = "<x/>";
  typed.setRequestHeader("Content-Type", "text/xml");
  run(typed);
  EXPECT_EQ(headerOf(fake.requests("PROPPATCH").at(0), "Content-Type"), "text/xml");

  VQWDCmdPropFind noDepth(fake.url("/d"), nullptr);
  // Depth starts out as "1", as the first request showed. Clearing the optional is how a caller
  // leaves the field out altogether. The record index is 1 because the fake has already seen one
  // PROPFIND.
  noDepth.depth.reset();
  run(noDepth);
  EXPECT_FALSE(headerOf(fake.requests("PROPFIND").at(1), "Depth"));
}

TEST_F(Commands, DestinationIsAnAbsoluteEncodedURI) {
  TDWebDAVConnect connection(nullptr, fake.url("/"));
  VQWDCmdCopy copy(connection.urlOf("/f.txt"), nullptr);
  // The colon has to travel as %3A and the space as %20, while the slashes between the path's
  // parts stay as they are.
  copy.destinationURL = connection.urlOf("/d/a:b c.txt");
  run(copy);
  EXPECT_EQ(copy.statusCode(), 201);
  EXPECT_EQ(headerOf(fake.requests("COPY").at(0), "Destination"), fake.url("/d/a%3Ab%20c.txt"));
}

TEST_F(Commands, DownloadsKeepOnlySuccessfulBodies) {
  auto target = (local.path() / "get.bin").string();
  VQWDCmdGet resumed(fake.url("/f.txt"), nullptr);
  resumed.localFile = target;
  // The file has ten bytes, so "bytes=50-" can't be met. The command then sends a second GET
  // without Range by itself, and the caller still sees one completion, with the status of the
  // second answer.
  resumed.sentBytes = 50;  // past the end: refused, then fetched whole
  EXPECT_EQ(run(resumed), 1);
  EXPECT_EQ(resumed.statusCode(), 200);
  EXPECT_EQ(readLocal(target), "0123456789");
  auto gets = fake.requests("GET");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(headerOf(gets[0], "Range"), "bytes=50-");
  EXPECT_FALSE(headerOf(gets[1], "Range"));

  // The target still holds the ten bytes of the download above, so the check also proves that a
  // 404 leaves no stale content behind. The 404 itself is reported through statusCode() alone;
  // error stays unset because the exchange worked.
  VQWDCmdGet missing(fake.url("/none"), nullptr);
  missing.localFile = target;
  EXPECT_EQ(run(missing), 1);
  EXPECT_EQ(missing.statusCode(), 404);
  EXPECT_FALSE(missing.error);
  EXPECT_EQ(readLocal(target), "");

  // The in-memory variant follows the same rule: the body of a refused answer must not show up in
  // responseData.
  VQWDCmdGetImpl inMemory(fake.url("/none"), nullptr, std::nullopt);
  run(inMemory);
  EXPECT_EQ(inMemory.responseData, "");
}

TEST_F(Commands, ADownloadTakesTheModificationDateOfTheAnswerHoweverItsFieldIsSpelled) {
  // Header names are case-blind; HTTP/2 sends them all in lower case.
  const Date modified = Date{} + std::chrono::seconds(1700000000);
  auto target = (local.path() / "dated.bin").string();
  for (const std::string name : {"Last-Modified", "last-modified", "LAST-MODIFIED"}) {
    // The scripted answer stands in for the fake's usual one, which lets the test choose the
    // spelling of the field name.
    fake.script(json::array({{{"method", "GET"},
                              {"status", 200},
                              {"body", "0123456789"},
                              {"headers", {{name, TDCommonUtils::lastmodifiedDateStringFromDate(modified)}}}}}));
    VQWDCmdGet download(fake.url("/f.txt"), nullptr);
    download.localFile = target;
    EXPECT_EQ(run(download), 1) << name;
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    // Both file times take the server's date, to the second.
    EXPECT_EQ(status.st_mtim.tv_sec, 1700000000) << name;
    EXPECT_EQ(status.st_atim.tv_sec, 1700000000) << name;
  }
}

TEST_F(Commands, AResumedDownloadAnsweredWholeStartsAgainFromTheFirstByte) {
  // A server that ignores Range answers 200 with the whole file; one that
  // answers 204 sends nothing that belongs in the file.
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // With "0123" already on disk, a 200 must replace it: appending would give "01230123456789". An
  // empty 200 therefore empties the file, and only the 204 leaves the four bytes alone.
  const Case cases[] = {{200, "0123456789", "0123456789"}, {200, "", ""}, {204, "", "0123"}};
  auto target = (local.path() / "resumed.bin").string();
  for (const auto& c : cases) {
    std::ofstream(target, std::ios::binary) << "0123";
    fake.script(json::array({{{"method", "GET"}, {"status", c.status}, {"body", c.body}}}));
    VQWDCmdGet resumed(fake.url("/f.txt"), nullptr);
    resumed.localFile = target;
    // Must match the four bytes just written; it becomes the "bytes=4-" checked after the loop.
    resumed.sentBytes = 4;
    EXPECT_EQ(run(resumed), 1) << c.status;
    EXPECT_EQ(resumed.statusCode(), c.status);
    EXPECT_EQ(readLocal(target), c.expected) << c.status << " " << c.body;
  }
  EXPECT_EQ(headerOf(fake.requests("GET").at(0), "Range"), "bytes=4-");
}

TEST_F(Commands, DownloadsThatCannotWriteTheirFileFail) {
  // /dev/full takes the open and refuses every byte, as a full disk does.
  const std::string full = "/dev/full";
  VQWDCmdGet resumable(fake.url("/f.txt"), nullptr);
  resumable.localFile = full;
  VQWDCmdGetImpl whole(fake.url("/f.txt"), nullptr, std::nullopt);
  whole.localfile = full;
  VQWDCmdGetImpl intoNowhere(fake.url("/f.txt"), nullptr, std::nullopt);
  intoNowhere.localfile = (local.path() / "no such folder" / "f.txt").string();
  // Here the open succeeds and the write fails, so execute() still returns true and the error
  // comes with the single completion. The error carries the system's own message for a full disk.
  for (VQWDCmd* command : {static_cast<VQWDCmd*>(&resumable), static_cast<VQWDCmd*>(&whole)}) {
    EXPECT_EQ(run(*command), 1);
    ASSERT_TRUE(command->error);
    EXPECT_EQ(command->error->code, kCommandDownloadTargetFailed);
    EXPECT_NE(infoOf(*command->error, kOutputKey)->find("No space left on device"), std::string::npos);
  }
  // The parent folder doesn't exist, so this command is refused at the start: execute() returns
  // false with the error already set. That is why it stays out of the loop, whose run() expects a
  // start.
  EXPECT_FALSE(intoNowhere.execute());
  ASSERT_TRUE(intoNowhere.error);
  EXPECT_EQ(intoNowhere.error->code, kCommandDownloadTargetFailed);
}

TEST_F(Commands, UploadBodies) {
  VQWDCmdPut empty(fake.url("/e.txt"), nullptr);
  empty.requestBody = "";
  run(empty);
  auto sent = fake.requests("PUT").at(0);
  EXPECT_EQ(headerOf(sent, "Content-Length"), "0");
  EXPECT_FALSE(headerOf(sent, "Content-Range"));

  VQWDCmdPut resumed(fake.url("/f.txt"), nullptr);
  resumed.requestBody = "0123ABCDEF";
  // requestBody is the whole file and sentBytes the part the server already has. Of ten bytes,
  // four are skipped, so "ABCDEF" goes out as bytes 4 to 9, the last position being inclusive.
  resumed.sentBytes = 4;
  run(resumed);
  sent = fake.requests("PUT").at(1);
  EXPECT_EQ(headerOf(sent, "Content-Range"), "bytes 4-9/10");
  // Present with an empty value; an absent field would give no value and fail here.
  EXPECT_EQ(headerOf(sent, "X-OV-ENABLE-RESUME"), "");
  EXPECT_EQ(sent["body"], "ABCDEF");

  VQWDCmdPut noSource(fake.url("/x"), nullptr);
  noSource.filePath = (local.path() / "missing").string();
  noSource.fileLength = 3;
  int completions = 0;
  noSource.setCompleteEventHandler([&] { ++completions; });
  // run() can't be used because it expects execute() to succeed. The loop is still turned for 50
  // ms so that a wrongly posted completion would be counted.
  EXPECT_FALSE(noSource.execute());
  runloop::RunLoop::current().runFor(std::chrono::milliseconds(50));
  EXPECT_EQ(noSource.error->code, kCommandUploadSourceFailed);
  EXPECT_EQ(completions, 0);  // a command that did not start never completes
}

TEST_F(Commands, ACompletionHandlerRunsOnce) {
  VQWDCmdOptions options(fake.url("/"), nullptr);
  EXPECT_EQ(run(options), 1);
  options.cancel();  // a late cancel after the end changes nothing
  EXPECT_FALSE(options.error);

  // Nothing is expected to listen on port 1, so the connection is refused. The command must still
  // complete once, and the later cancel must not replace the request error with one of its own.
  VQWDCmdOptions refused("http://127.0.0.1:1/", nullptr);
  EXPECT_EQ(run(refused), 1);
  refused.cancel();
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, kCommandRequestFailed);
}

TEST_F(Commands, ParallelOperationsOnOneConnection) {
  // No socket lingers after its thread is gone.
  fake.configure({{"connection_close", true}});
  TDWebDAVConnect connection(nullptr, fake.url("/"));
  std::vector<std::thread> threads;
  std::atomic<int> listed{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        // Each round has its own error, so the threads share only the connection and the atomic
        // counter. Four threads of five rounds give the 20 expected below, provided both calls
        // succeed in each round.
        std::optional<DavError> error;
        if (connection.IsDAVServer("", &error) && connection.getFileList("/", &error)) ++listed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(listed, 20);
}

}  // namespace
}  // namespace quarn::disk
