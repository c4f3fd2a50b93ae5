/*
 * Starts the scripted FUSE peer as a separate process and turns the test's calls into control
 * messages on a Mach service of its own. Every control method builds a dictionary with request(),
 * adds its arguments and passes it to call(), which blocks for the reply. FUSE traffic does not
 * pass through here: the module connects to the endpoint that the peer hands out. The rules,
 * recorded requests and lookup ledger are kept in the peer, and the readers here copy them out
 * afresh on each call.
 */
#include "tests/fuse_peer/fuse_peer.h"

#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/xpc/connection.h"
#include "tests/fuse_peer/fuse_peer_protocol.h"
#include "tests/support/build_tree.h"
#include "tests/support/ready_process.h"

namespace quarn::testing {

namespace protocol = fuse_peer_protocol;

namespace {

// Waited out in the peer, which then replies with the number it has reached; the two await methods
// turn a number that is too low into an exception.
constexpr std::int64_t kAwaitMilliseconds = 10'000;

std::string_view actionName(FuseAnswer::Kind kind) {
  switch (kind) {
    case FuseAnswer::Kind::reply: return protocol::reply;
    case FuseAnswer::Kind::hang: return protocol::hang;
    case FuseAnswer::Kind::die: return protocol::die;
    case FuseAnswer::Kind::closeConnection: return protocol::close;
    case FuseAnswer::Kind::malformed: return protocol::malformed;
    case FuseAnswer::Kind::serveRead: return protocol::serveRead;
    case FuseAnswer::Kind::acceptWrite: return protocol::acceptWrite;
  }
  return protocol::reply;
}

// on() sends this word with every rule, whatever its kind, so a FuseAnswer that is not malformed
// still carries its default, shortHeader.
std::string_view malformationName(Malformation how) {
  switch (how) {
    case Malformation::shortHeader: return protocol::shortHeader;
    case Malformation::lyingLength: return protocol::lyingLength;
    case Malformation::wrongUnique: return protocol::wrongUnique;
    case Malformation::notData: return protocol::notData;
    case Malformation::noBody: return protocol::noBody;
    case Malformation::duplicate: return protocol::duplicate;
    case Malformation::positiveError: return protocol::positiveError;
  }
  return protocol::shortHeader;
}

xpc::Object request(std::string_view op) {
  auto dictionary = xpc::Object::dictionary();
  dictionary.set("op", xpc::Object::string(op));
  return dictionary;
}

}  // namespace

// Keeps ReadyProcess out of the header. options() is static because it runs in the initialiser of
// ready, before any member exists.
struct FusePeer::Process {
  explicit Process(const std::string& service) : ready(options(service)) {}
  static ReadyProcess::Options options(const std::string& service) {
    ReadyProcess::Options options;
    options.arguments = {builtFile(QUARN_FUSE_PEER), service};
    return options;
  }
  ReadyProcess ready;
};

FusePeer::FusePeer() {
  // The process id and the counter together keep names apart between test processes and between
  // peers in one process: in process 812 the first name ends in .812.0 and the second in .812.1.
  // The counter is atomic, so peers may be created on several threads.
  static std::atomic<int> serial{0};
  service_ = fmt::format("kx.quarn.test.scripted-fuse-peer.{}.{}", ::getpid(), serial++);
  process_ = std::make_unique<Process>(service_);
  if (!process_->ready.started()) throw std::runtime_error("cannot start the FUSE peer: " + process_->ready.launchError());
  if (!process_->ready.ready()) throw std::runtime_error("the FUSE peer did not start");
}

FusePeer::~FusePeer() = default;

// Uses a new connection for each message, so control calls share no state on this side. Both kinds
// of failure become exceptions: a lost or absent peer, and a complaint from the peer itself.
xpc::Object FusePeer::call(const xpc::Object& message) const {
  auto client = xpc::Connection::createMachService(service_);
  // XPC requires an event handler before activation. This one ignores its events because a broken
  // connection also shows up as the reply to the synchronous send.
  client.setEventHandler([](const xpc::Object&) {});
  client.activate();
  auto reply = client.sendWithReplySync(message);
  // Cancelled before the reply is examined, so the connection is closed on the throwing paths as
  // well.
  client.cancel();
  // A connection failure arrives as an XPC error object, not a dictionary, so this test catches a
  // peer that has died.
  if (!reply.is(xpc::Type::dictionary)) throw std::runtime_error("the FUSE peer did not answer its control request");
  if (auto error = reply.get("error")) throw std::runtime_error(std::string(error.stringValue()));
  return reply;
}

xpc::Object FusePeer::endpoint() const { return call(request(protocol::endpoint)).get("endpoint"); }

// Sends every field of the answer whatever its kind, and the action word tells the peer which of
// them count. Rules are appended, so a narrow rule has to be added before a broad one that would
// also match.
void FusePeer::on(fuse::fuse_opcode opcode, FuseAnswer answer, std::int64_t times,
                  std::optional<std::uint64_t> nodeid) const {
  auto message = request(protocol::addRule);
  message.set("opcode", xpc::Object::int64(static_cast<std::int64_t>(opcode)));
  // Sent only when given: a missing key, unlike node 0, leaves the rule open to every node.
  if (nodeid) message.set("nodeid", xpc::Object::int64(static_cast<std::int64_t>(*nodeid)));
  message.set("times", xpc::Object::int64(times));
  message.set("action", xpc::Object::string(actionName(answer.kind)));
  // Already negated by FuseAnswer::error, so ENOENT, which is 2, travels as -2.
  message.set("error", xpc::Object::int64(answer.status));
  message.set("body", xpc::Object::data(answer.body.data(), answer.body.size()));
  message.set("split", xpc::Object::boolean(answer.split));
  message.set("malformation", xpc::Object::string(malformationName(answer.malformation)));
  message.set("fileSize", xpc::Object::int64(static_cast<std::int64_t>(answer.fileSize)));
  message.set("claim", xpc::Object::int64(answer.claim));
  call(message);
}

void FusePeer::onAny(FuseAnswer answer, std::int64_t times) const {
  // Opcode 0 is the wildcard in a rule.
  on(static_cast<fuse::fuse_opcode>(0), std::move(answer), times);
}

void FusePeer::clearScript() const { call(request(protocol::clearRules)); }

std::byte FusePeer::patternByte(std::uint64_t offset) { return protocol::patternByte(offset); }

fuse::fuse_init_out FusePeer::initAnswer(std::uint32_t major, std::uint32_t minor, std::uint32_t flags) {
  fuse::fuse_init_out out{};
  out.major = major;
  out.minor = minor;
  out.flags = flags;
  // 1,048,576 bytes, the largest WRITE payload that the module is told it may send.
  out.max_write = 1 << 20;
  return out;
}

// Block counts are in units of frsize, so the volume holds 1000 * 512 = 512,000 bytes, not 1000 *
// 65536. All eight figures differ, so a comparison notices two fields that were swapped.
fuse::fuse_statfs_out FusePeer::statfs() {
  fuse::fuse_statfs_out out{};
  out.st.blocks = 1000;
  out.st.bfree = 600;
  out.st.bavail = 500;
  out.st.files = 70;
  out.st.ffree = 30;
  out.st.bsize = 65536;
  out.st.frsize = 512;
  out.st.namelen = 255;
  return out;
}

// The node number doubles as the inode number. Everything not set stays zero, including the size
// and the cache lifetimes, so by the FUSE protocol the entry is stale at once. The default mode,
// 0100644, is a regular file with permissions rw-r--r--.
fuse::fuse_entry_out FusePeer::entry(std::uint64_t node, std::uint64_t generation, std::uint32_t mode) {
  fuse::fuse_entry_out out{};
  out.nodeid = node;
  out.generation = generation;
  out.attr.ino = node;
  out.attr.mode = mode;
  out.attr.nlink = 1;
  return out;
}

// These rules never run out and the first match wins, so a test that wants another answer for
// INIT, STATFS or DESTROY must add its rule before calling this.
void FusePeer::serveStandardVolume(std::uint32_t initFlags) const {
  on(fuse::fuse_opcode::FUSE_INIT, FuseAnswer::record(initAnswer(7, 19, initFlags)));
  on(fuse::fuse_opcode::FUSE_STATFS, FuseAnswer::record(statfs()));
  on(fuse::fuse_opcode::FUSE_DESTROY, FuseAnswer::bytes());
}

void FusePeer::setRecording(bool on) const {
  auto message = request(protocol::recording);
  message.set("on", xpc::Object::boolean(on));
  call(message);
}

std::vector<RecordedRequest> FusePeer::requests() const {
  auto array = call(request(protocol::requests)).get("requests");
  std::vector<RecordedRequest> result;
  for (std::size_t i = 0; i < array.count(); ++i) {
    auto record = array.at(i);
    RecordedRequest recorded;
    auto header = record.get("header");
    // Copied only when the size is exact. Otherwise the header stays zeroed and opcode() gives 0,
    // so the request is still listed but matches no real opcode.
    if (header.length() == sizeof(recorded.header)) std::memcpy(&recorded.header, header.dataBytes(), header.length());
    auto payload = record.get("payload");
    if (payload.length() > 0) {
      const auto* bytes = static_cast<const std::byte*>(payload.dataBytes());
      recorded.payload.assign(bytes, bytes + payload.length());
    }
    recorded.shared = record.get("shared").boolValue();
    // A negative length means that no reply region was lent; 0 would be a region of no bytes, so
    // the two stay distinct.
    if (const auto reply = record.getInt64("reply"); reply >= 0) recorded.replyRegion = static_cast<std::size_t>(reply);
    result.push_back(std::move(recorded));
  }
  return result;
}

// Fetches all the recorded requests, payloads included, and filters them here, so calling it in a
// loop is costly after heavy traffic.
std::vector<RecordedRequest> FusePeer::requests(fuse::fuse_opcode opcode) const {
  std::vector<RecordedRequest> matching;
  for (auto& recorded : requests()) {
    if (recorded.opcode() == opcode) matching.push_back(std::move(recorded));
  }
  return matching;
}

// count is a running total, not the number still to come: after 3 requests, waiting for 2 more
// means passing 5.
void FusePeer::awaitRequests(std::size_t count) const {
  auto message = request(protocol::awaitRequests);
  message.set("count", xpc::Object::int64(static_cast<std::int64_t>(count)));
  message.set("milliseconds", xpc::Object::int64(kAwaitMilliseconds));
  const auto got = call(message).getInt64("count");
  if (got < static_cast<std::int64_t>(count)) {
    throw std::runtime_error(fmt::format("the FUSE peer received {} requests, not {}", got, count));
  }
}

// Uses the same operation as awaitRequests(), but sends the "ended" key instead of "count" and
// reads the same key back.
void FusePeer::awaitEndedConnections(std::size_t count) const {
  auto message = request(protocol::awaitRequests);
  message.set("ended", xpc::Object::int64(static_cast<std::int64_t>(count)));
  message.set("milliseconds", xpc::Object::int64(kAwaitMilliseconds));
  const auto got = call(message).getInt64("ended");
  if (got < static_cast<std::int64_t>(count)) {
    throw std::runtime_error(fmt::format("{} FUSE connections ended, not {}", got, count));
  }
}

LookupLedger FusePeer::ledger() const {
  auto reply = call(request(protocol::ledger));
  LookupLedger ledger;
  auto nodes = reply.get("nodes");
  for (std::size_t i = 0; i < nodes.count(); ++i) {
    // Each node arrives as a two-element array, the node id as an unsigned value and its lookup
    // count as a signed one, and must be read with the matching accessor.
    ledger.nodes[nodes.at(i).at(0).uint64Value()] = nodes.at(i).at(1).int64Value();
  }
  auto anomalies = reply.get("anomalies");
  for (std::size_t i = 0; i < anomalies.count(); ++i) ledger.anomalies.emplace_back(anomalies.at(i).stringValue());
  return ledger;
}

void FusePeer::disconnect() const { call(request(protocol::disconnect)); }

// process_ itself stays, so running() can still be asked afterwards, but control calls throw
// because nothing serves the name any more.
void FusePeer::kill() { process_->ready.kill(); }

bool FusePeer::running() const { return process_->ready.started(); }

pid_t FusePeer::pid() const { return process_->ready.pid(); }

}  // namespace quarn::testing
