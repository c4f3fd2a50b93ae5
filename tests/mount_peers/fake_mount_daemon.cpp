// A fake of the daemon's mount service for the mount library's tests, which
// also plays the file-system module: it serves the catalogue's "mount"
// method on "kx.quarn.mount" (under the system root of its environment) and,
// before it answers a request, connects to the request's endpoint and runs
// the module steps it was given against the FUSE file system behind it.
//
// Usage: qnmount_fake_daemon report=<file> [answer=<code>[:<status>]|no-status|huge|die]
//                            [module=<step>,<step>...]
// Steps:
//   inline        a GETATTR in one data object; the reply must match it
//   shared        a WRITE whose payload is shared memory, then a 1 MiB READ
//                 whose payload the file system writes into the "reply" region
//   three         a request (opcode 4000) answered with three buffers
//   illegal-<k>   one malformed request of kind k (see sendIllegal)
//   second        a second connection, which the library must end unserved
//   end           ends the module's connection
// Each request and each step's outcome is one line of the report file. It
// prints "ready" once the service is bound.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/mount_methods.h"
#include "platform/xpc/mount_record.h"
#include "fsmodule/channel/fuse_records.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/shared_memory.h"
#include "tests/mount_peers/test_pattern.h"
#include "xpc/tests/server_peer.h"
#include "xpc/xpc_server.h"

using namespace quarn;
using namespace std::chrono_literals;
namespace keys = xpc::MountRecord;

namespace {

// Set by main before the service is bound and only read after that, so the request handler and the
// steps use these three without a lock. Left alone, they answer code 0 with status 0 and run no
// module step.
std::string reportPath;
std::string answer = "0";
std::vector<std::string> steps;

void report(const std::string& line) {
  // Opens and closes the file for each line, so a line is already in the file when the process
  // ends abruptly, as answer=die makes it do. When the file cannot be opened the line is dropped
  // and the caller goes on.
  int fd = ::open(reportPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string text = line + "\n";
  [[maybe_unused]] auto written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

// Empty parts are left out, so stray separators are ignored: 7:32 split at the colon gives 7 and
// 32, a,,b split at the comma gives a and b, and an empty text gives no parts at all.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// One connection to the FUSE file system, as the module holds it. Its state
// is shared with the event handler, which outlives the connection's cancel.
class ModuleConnection {
public:
  explicit ModuleConnection(const xpc::Object& endpoint)
      : connection_(xpc::Connection::createFromEndpoint(endpoint)), state_(std::make_shared<State>()) {
    // The handler holds the state by value and never touches this, because an event may still
    // arrive once the object is gone. It has to be set before activate, which lets events start to
    // flow.
    connection_.setEventHandler([state = state_](const xpc::Object& event) {
      std::lock_guard lock(state->mutex);
      if (event.is(xpc::Type::dictionary)) {
        state->replies.push_back(event);
      } else if (event == xpc::errorConnectionInvalid()) {
        state->invalid = true;
      }
      state->condition.notify_all();
    });
    connection_.activate();
  }
  ~ModuleConnection() { connection_.cancel(); }

  void send(const xpc::Object& message) { connection_.send(message); }

  // Replies are handed out in order of arrival, without a look at their unique; answered does that
  // check. A reply already queued is still returned after the connection became invalid. Nothing
  // comes back when the limit passes or the connection is invalid with an empty queue.
  std::optional<xpc::Object> nextReply(std::chrono::seconds limit = 10s) {
    std::unique_lock lock(state_->mutex);
    state_->condition.wait_for(lock, limit, [this] { return !state_->replies.empty() || state_->invalid; });
    if (state_->replies.empty()) return std::nullopt;
    auto reply = state_->replies.front();
    state_->replies.pop_front();
    return reply;
  }

  // False means the limit passed first. The flag is never cleared, so after the first true further
  // calls return at once.
  bool becomesInvalid(std::chrono::seconds limit = 10s) {
    std::unique_lock lock(state_->mutex);
    return state_->condition.wait_for(lock, limit, [this] { return state_->invalid; });
  }

  void end() { connection_.cancel(); }

private:
  struct State {
    std::mutex mutex;
    std::condition_variable condition;
    std::deque<xpc::Object> replies;
    bool invalid = false;
  };
  xpc::Connection connection_;
  std::shared_ptr<State> state_;
};

// Runs on across steps, connections and requests, so a late reply to an earlier request cannot
// pass for the current one.
std::uint64_t nextUnique = 1;

// Returns only the header, yet len must count the body that the caller adds, whether in the same
// data object or in shared memory. A GETATTR has 40 bytes of header and 16 of body, so len is 56.
// Node 1 is the root folder.
std::vector<std::byte> header(fuse::fuse_opcode opcode, std::size_t bodyLength, std::uint64_t unique) {
  fuse::fuse_in_header in{};
  in.len = static_cast<std::uint32_t>(sizeof in + bodyLength);
  in.opcode = static_cast<std::uint32_t>(opcode);
  in.unique = unique;
  in.nodeid = 1;
  std::vector<std::byte> bytes(sizeof in);
  std::memcpy(bytes.data(), &in, sizeof in);
  return bytes;
}

template <class Record>
void append(std::vector<std::byte>& bytes, const Record& record) {
  const auto* start = reinterpret_cast<const std::byte*>(&record);
  bytes.insert(bytes.end(), start, start + sizeof record);
}

// An empty list still yields a body array, just with no elements, which the empty-body request
// relies on. The reply key is set only when a reply object is given.
xpc::Object message(std::initializer_list<xpc::Object> body, xpc::Object reply = {}) {
  auto array = xpc::Object::array();
  for (const auto& element : body) array.append(element);
  auto dictionary = xpc::Object::dictionary();
  dictionary.set("body", array);
  if (reply) dictionary.set("reply", reply);
  return dictionary;
}

xpc::Object dataObject(const std::vector<std::byte>& bytes) { return xpc::Object::data(bytes.data(), bytes.size()); }

// The count is not compared with the region's size, so sendIllegal can announce 4097 bytes of a
// 4096-byte region.
xpc::Object sharedElement(const xpc::SharedRegion& region, std::int64_t count) {
  auto pair = xpc::Object::array();
  pair.append(region.object());
  pair.append(xpc::Object::int64(count));
  return pair;
}

// The concatenated body of a reply, or nothing when it is no reply body.
std::optional<std::vector<std::byte>> replyBytes(const xpc::Object& reply, std::size_t* elements = nullptr) {
  auto body = reply.get("body");
  if (!body.is(xpc::Type::array)) return std::nullopt;
  std::vector<std::byte> bytes;
  for (std::size_t i = 0; i < body.count(); ++i) {
    auto element = body.at(i);
    if (!element.is(xpc::Type::data)) return std::nullopt;
    const auto* start = static_cast<const std::byte*>(element.dataBytes());
    bytes.insert(bytes.end(), start, start + element.length());
  }
  if (elements) *elements = body.count();
  return bytes;
}

// Accepts a reply only when its size is exactly the 16-byte out header plus payload, its unique is
// that of the request, its error is 0 and its own len agrees with the bytes received. With a
// payload of 8 the body must be 24 bytes.
bool answered(const std::optional<xpc::Object>& reply, std::uint64_t unique, std::size_t payload,
              std::vector<std::byte>* bytesOut = nullptr, std::size_t* elements = nullptr) {
  if (!reply) return false;
  auto bytes = replyBytes(*reply, elements);
  if (!bytes || bytes->size() != sizeof(fuse::fuse_out_header) + payload) return false;
  fuse::fuse_out_header out{};
  std::memcpy(&out, bytes->data(), sizeof out);
  if (bytesOut) *bytesOut = *bytes;
  return out.unique == unique && out.error == 0 && out.len == bytes->size();
}

void stepInline(ModuleConnection& module, const char* name = "inline") {
  const auto unique = nextUnique++;
  auto bytes = header(fuse::fuse_opcode::FUSE_GETATTR, sizeof(fuse::fuse_getattr_in), unique);
  append(bytes, fuse::fuse_getattr_in{});
  module.send(message({dataObject(bytes)}));
  report(std::string(name) + (answered(module.nextReply(), unique, sizeof(fuse::fuse_attr_out)) ? " ok" : " failed"));
}

void stepShared(ModuleConnection& module) {
  constexpr std::size_t writeSize = 256 * 1024;
  auto payload = xpc::SharedRegion::create(writeSize);
  testing::fillPattern(static_cast<std::byte*>(payload.address()), writeSize, 0);
  auto unique = nextUnique++;
  // The length covers the payload although it travels in its own element: 40 bytes of header, 40
  // of fuse_write_in and 262144 of data make 262224.
  auto bytes = header(fuse::fuse_opcode::FUSE_WRITE, sizeof(fuse::fuse_write_in) + writeSize, unique);
  fuse::fuse_write_in write{};
  write.size = writeSize;
  append(bytes, write);
  module.send(message({dataObject(bytes), sharedElement(payload, writeSize)}));
  std::vector<std::byte> reply;
  bool ok = answered(module.nextReply(), unique, sizeof(fuse::fuse_write_out), &reply);
  fuse::fuse_write_out written{};
  if (ok) std::memcpy(&written, reply.data() + sizeof(fuse::fuse_out_header), sizeof written);
  // ScriptedFileSystem answers size 0 when the pattern arrived damaged, so the right size also
  // vouches for the content.
  ok = ok && written.size == writeSize;

  constexpr std::size_t readSize = 1024 * 1024;
  auto region = xpc::SharedRegion::create(readSize);
  unique = nextUnique++;
  bytes = header(fuse::fuse_opcode::FUSE_READ, sizeof(fuse::fuse_read_in), unique);
  fuse::fuse_read_in read{};
  read.size = readSize;
  append(bytes, read);
  module.send(message({dataObject(bytes)}, sharedElement(region, readSize)));
  // The reply carries just a fuse_reply_buf_out; the 1 MiB itself must already be in the region by
  // then. After a failed WRITE the READ has been sent, but its reply is not awaited.
  ok = ok && answered(module.nextReply(), unique, sizeof(fuse::fuse_reply_buf_out), &reply);
  fuse::fuse_reply_buf_out out{};
  if (ok) std::memcpy(&out, reply.data() + sizeof(fuse::fuse_out_header), sizeof out);
  ok = ok && out.size == readSize &&
       testing::matchesPattern(static_cast<const std::byte*>(region.address()), readSize, 0);
  report(ok ? "shared ok" : "shared failed");
}

void stepThree(ModuleConnection& module) {
  const auto unique = nextUnique++;
  module.send(message({dataObject(header(static_cast<fuse::fuse_opcode>(4000), 0, unique))}));
  std::size_t elements = 0;
  // The 8 bytes are two payload buffers of 4, and the count of 3 shows that the transport kept
  // header and payload buffers as separate elements.
  const bool ok = answered(module.nextReply(), unique, 8, nullptr, &elements) && elements == 3;
  report(ok ? "three ok" : "three failed");
}

// No reply is awaited: the outcome shows in the library's log and in the channel's end, which the
// test checks. An unknown kind sends nothing and is reported.
void sendIllegal(ModuleConnection& module, const std::string& kind) {
  auto valid = header(fuse::fuse_opcode::FUSE_GETATTR, sizeof(fuse::fuse_getattr_in), nextUnique++);
  append(valid, fuse::fuse_getattr_in{});
  auto small = xpc::SharedRegion::create(4096);
  xpc::Object illegal;
  if (kind == "missing-body") {
    illegal = xpc::Object::dictionary();
    illegal.set("bod", xpc::Object::array());
  } else if (kind == "body-not-array") {
    illegal = xpc::Object::dictionary();
    illegal.set("body", dataObject(valid));
  } else if (kind == "empty-body") {
    illegal = message({});
  } else if (kind == "empty-data") {
    illegal = message({dataObject(valid), xpc::Object::data(nullptr, 0)});
  } else if (kind == "wrong-type") {
    illegal = message({dataObject(valid), xpc::Object::string("text")});
  } else if (kind == "short-header") {
    // One byte short of the 40-byte fuse_in_header.
    illegal = message({dataObject(std::vector<std::byte>(valid.begin(), valid.begin() + 39))});
  } else if (kind == "shared-too-long") {
    illegal = message({dataObject(valid), sharedElement(small, 4097)});
  } else if (kind == "shared-zero") {
    illegal = message({dataObject(valid), sharedElement(small, 0)});
  } else if (kind == "shared-one-member") {
    auto pair = xpc::Object::array();
    pair.append(small.object());
    illegal = message({dataObject(valid), pair});
  } else if (kind == "reply-too-long") {
    illegal = message({dataObject(valid)}, sharedElement(small, 4097));
  } else if (kind == "reply-not-shared") {
    auto pair = xpc::Object::array();
    pair.append(dataObject(valid));
    pair.append(xpc::Object::int64(1));
    illegal = message({dataObject(valid)}, pair);
  } else {
    report("unknown illegal kind " + kind);
    return;
  }
  module.send(illegal);
  report("illegal sent");
}

void stepSecond(ModuleConnection& module, const xpc::Object& endpoint) {
  ModuleConnection second(endpoint);
  auto bytes = header(fuse::fuse_opcode::FUSE_GETATTR, sizeof(fuse::fuse_getattr_in), nextUnique++);
  append(bytes, fuse::fuse_getattr_in{});
  second.send(message({dataObject(bytes)}));
  // The invalid state is awaited first; after it nextReply returns at once, with a reply only if
  // one was queued earlier. Both tests are needed, since a peer that was served and then dropped
  // would also become invalid.
  const bool refused = second.becomesInvalid() && !second.nextReply(1s);
  report(refused ? "second refused" : "second served");
  stepInline(module, "first");
}

// The steps run before the answer is built, so QNMount is still waiting while they exchange
// messages, and their lines are in the report by the time it returns.
xpc::Object runRequest(const xpc::Object& input) {
  report("backend=" + std::string(input.getString(keys::backend)));
  report("mountPoint=" + std::string(input.getString(keys::mountPoint)));
  auto options = input.get(keys::options);
  for (std::size_t i = 0; i < options.count(); ++i) report("option=" + std::string(options.at(i).stringValue()));
  auto endpoint = input.get(keys::endpoint);
  if (!steps.empty()) {
    ModuleConnection module(endpoint);
    for (const auto& step : steps) {
      if (step == "inline") stepInline(module);
      else if (step == "shared") stepShared(module);
      else if (step == "three") stepThree(module);
      else if (step.rfind("illegal-", 0) == 0) sendIllegal(module, step.substr(8));
      else if (step == "second") stepSecond(module, endpoint);
      else if (step == "end") module.end();
      else report("unknown step " + step);
    }
    // Let the last messages leave before the connection goes.
    std::this_thread::sleep_for(100ms);
  }

  auto output = xpc::Object::dictionary();
  // Ends the process at once with no reply, so the library sees its request break off.
  if (answer == "die") std::_Exit(0);
  if (answer == "no-status") {
    output.set(keys::error, xpc::Object::int64(0));
    return output;
  }
  if (answer == "huge") {
    // 2 to the power of 40 does not fit in 32 bits, and the test expects the library to refuse
    // such a reply as one it cannot unpack.
    output.set(keys::error, xpc::Object::int64(std::int64_t{1} << 40));
    output.set(keys::mountCommandStatus, xpc::Object::int64(0));
    return output;
  }
  // For 7:32 code is 7 and status 32; for -1 code is -1 and status 0, because a missing part
  // counts as 0. Text that is none of the named answers must begin with a number, or std::stoll
  // throws.
  auto parts = split(answer, ':');
  std::int64_t code = parts.empty() ? 0 : std::stoll(parts[0]);
  std::int64_t status = parts.size() > 1 ? std::stoll(parts[1]) : 0;
  // The codes as the catalogue defines them.
  if (code == 7) {
    code = qnxpc::mountReplyCode(qnxpc::MountErrors::mountCommandFailed{
        qnxpc::MountCommandErrors::status{static_cast<std::int32_t>(status)}});
  }
  output.set(keys::error, xpc::Object::int64(code));
  output.set(keys::mountCommandStatus, xpc::Object::int64(status));
  return output;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    auto equals = argument.find('=');
    // Without an equals sign equals is npos, so name is the whole argument and value is empty.
    // Only the first sign splits, which leaves later ones in a path intact.
    auto name = argument.substr(0, equals);
    auto value = equals == std::string::npos ? std::string() : argument.substr(equals + 1);
    if (name == "report") reportPath = value;
    else if (name == "answer") answer = value;
    else if (name == "module") steps = split(value, ',');
    else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 64;
    }
  }
  auto dispatcher = qnxpc::XPCDispatcher::make();
  dispatcher->registerMethod(qnxpc::XPCMethod::Mount::descriptor(),
                             [](xpc::Object input) -> runtime::Async<xpc::Object> { co_return runRequest(input); });
  auto server = qnxpc::XPCServer::make(
      {qnxpc::XPCServer::Service::machService(xpc::MountRecord::serviceName, std::nullopt, dispatcher)});
  return qnxpc::testing::serveUntilEnded(server);
}
