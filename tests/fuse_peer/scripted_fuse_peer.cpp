// A FUSE file system process for tests that answers from a script. It binds
// the control service named by its argument (fuse_peer_protocol.h), hands
// out the endpoint of its anonymous FUSE listener, answers every FUSE
// request by the first matching rule of the script (ENOSYS without one),
// records every request, and keeps the ledger of node lookups it handed out:
// one per successful LOOKUP, CREATE, MKNOD, MKDIR, SYMLINK or LINK answer
// naming a node, minus what FORGET and BATCH_FORGET give back. A FORGET of
// more lookups than the node holds, or of a node it never named, is kept as
// an anomaly. Every request is recorded, and the ledger updated, before it
// is answered, so a test that has its answer sees both.
//
// It prints "ready" once the service is bound and ends with its parent.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fsmodule/channel/fuse_records.h"
#include "platform/xpc/connection.h"
#include "tests/fuse_peer/fuse_peer_protocol.h"
#include "tests/fuse_peer/fuse_wire.h"
#include "tests/support/peer_main.h"

using namespace quarn;
using namespace quarn::fuse;
namespace protocol = quarn::testing::fuse_peer_protocol;
namespace wire = quarn::testing::fuse_wire;

namespace {

// One entry of the script. takeRule hands out copies, so only the instance in State::rules carries
// the running use count.
struct Rule {
  std::uint32_t opcode = 0;  // 0: any
  std::optional<std::uint64_t> nodeid;
  std::int64_t times = -1;  // -1: always
  std::string action;
  // Goes into the answer's header as it stands: zero for success, otherwise a negated errno such
  // as -ENOSYS.
  std::int32_t error = 0;
  std::vector<std::byte> body;
  bool split = false;
  std::string malformation;
  std::uint64_t fileSize = 0;
  std::int64_t claim = 0;
};

// Shared by the FUSE connection handlers, the control service and the detached await-requests
// threads. `mutex` guards the script, the records, the ledger and the counters; `changed` is
// signalled when a request has been taken in or a connection has ended.
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Rule> rules;
  std::vector<xpc::Object> recorded;  // one dictionary per request
  bool recording = true;
  // Node id to lookups still held. countAnswer starts an entry at 1 and giveBack erases one that
  // reaches zero, so every stored count is positive.
  std::map<std::uint64_t, std::int64_t> ledger;
  std::vector<std::string> anomalies;
  std::vector<xpc::Connection> connections;
  std::size_t endedConnections = 0;  // ended by the module (or by disconnect)
};

// Allocated once and never destroyed, so event handlers and detached threads can still use it
// while the process is exiting.
State& state() {
  static auto* value = new State();
  return *value;
}

bool namesANode(fuse_opcode opcode) {
  switch (opcode) {
    case fuse_opcode::FUSE_LOOKUP:
    case fuse_opcode::FUSE_CREATE:
    case fuse_opcode::FUSE_MKNOD:
    case fuse_opcode::FUSE_MKDIR:
    case fuse_opcode::FUSE_SYMLINK:
    case fuse_opcode::FUSE_LINK:
      return true;
    default:
      return false;
  }
}

// Under the state's lock.
void giveBack(State& s, std::uint64_t node, std::uint64_t lookups) {
  auto entry = s.ledger.find(node);
  const std::int64_t held = entry == s.ledger.end() ? 0 : entry->second;
  // A node holding 2 that is asked to give back 3 is noted here; the difference below is then -1
  // and the entry goes, so one excess FORGET does not leave a negative count behind. An unknown
  // node counts as holding 0.
  if (static_cast<std::uint64_t>(held) < lookups) {
    s.anomalies.push_back(fmt::format("FORGET of {} lookups for node {}, which holds {}", lookups, node, held));
  }
  const std::int64_t left = held - static_cast<std::int64_t>(lookups);
  if (left > 0) {
    s.ledger[node] = left;
  } else if (entry != s.ledger.end()) {
    s.ledger.erase(entry);
  }
}

// Under the state's lock: the ledger change a request brings by itself.
void forgetFrom(State& s, const wire::ReceivedRequest& request) {
  const auto header = request.header();
  const auto payload = request.payload();
  if (header.opcode == static_cast<std::uint32_t>(fuse_opcode::FUSE_FORGET)) {
    if (payload.size() < sizeof(fuse_forget_in)) {
      s.anomalies.push_back(fmt::format("FORGET for node {} without its record", header.nodeid));
      return;
    }
    fuse_forget_in in{};
    std::memcpy(&in, payload.data(), sizeof(in));
    giveBack(s, header.nodeid, in.nlookup);
  } else if (header.opcode == static_cast<std::uint32_t>(fuse_opcode::FUSE_BATCH_FORGET)) {
    fuse_batch_forget_in in{};
    if (payload.size() < sizeof(in)) {
      s.anomalies.push_back("BATCH_FORGET without its record");
      return;
    }
    std::memcpy(&in, payload.data(), sizeof(in));
    // The size must match exactly, which keeps the loop's copies inside the payload. Widening the
    // count to size_t before multiplying keeps a large 32-bit count from wrapping around and
    // passing.
    if (payload.size() != sizeof(in) + std::size_t{in.count} * sizeof(fuse_forget_one)) {
      s.anomalies.push_back(fmt::format("BATCH_FORGET of {} nodes in {} bytes", in.count, payload.size()));
      return;
    }
    for (std::uint32_t i = 0; i < in.count; ++i) {
      fuse_forget_one one{};
      // Copied out because the records lie in a plain byte buffer.
      std::memcpy(&one, payload.data() + sizeof(in) + i * sizeof(one), sizeof(one));
      giveBack(s, one.nodeid, one.nlookup);
    }
  }
}

// Under the state's lock: the lookup an answer hands out.
void countAnswer(State& s, std::uint32_t opcode, const Rule& rule) {
  // Only a plain successful answer counts. A malformed one adds nothing to the ledger, even if its
  // body names a node.
  if (rule.action != protocol::reply || rule.error != 0 || !namesANode(static_cast<fuse_opcode>(opcode))) return;
  if (rule.body.size() < sizeof(fuse_entry_out)) return;
  fuse_entry_out entry{};
  std::memcpy(&entry, rule.body.data(), sizeof(entry));
  // A node id of 0 in an entry means the name does not exist, so there is no lookup to give back.
  // For a new node the map starts at 0 and this makes it 1.
  if (entry.nodeid != 0) ++s.ledger[entry.nodeid];
}

xpc::Object recordOf(const wire::ReceivedRequest& request) {
  auto record = xpc::Object::dictionary();
  record.set("header", xpc::Object::data(request.elements[0].bytes, sizeof(fuse_in_header)));
  const auto payload = request.payload();
  record.set("payload", xpc::Object::data(payload.data(), payload.size()));
  bool shared = false;
  for (const auto& element : request.elements) shared = shared || element.shared;
  record.set("shared", xpc::Object::boolean(shared));
  // A lent region has a length of at least 1, since parsing rejects smaller ones, so -1 cannot be
  // mistaken for a length.
  record.set("reply", xpc::Object::int64(request.reply ? static_cast<std::int64_t>(request.replyLength) : -1));
  return record;
}

// The rule that answers, its use counted; ENOSYS when none matches.
Rule takeRule(State& s, const fuse_in_header& header) {
  for (auto& rule : s.rules) {
    // Spent rules stay in the list and are passed over, which lets a later rule for the same
    // opcode take over. With times 2 followed by an always-rule, the third match goes to the
    // second rule.
    if (rule.times == 0) continue;
    if (rule.opcode != 0 && rule.opcode != header.opcode) continue;
    if (rule.nodeid && *rule.nodeid != header.nodeid) continue;
    // A negative count is left alone, so such a rule never runs out. The rule is then returned by
    // value, which lets the caller use it after the lock is released and even after clear-rules.
    if (rule.times > 0) --rule.times;
    return rule;
  }
  Rule fallback;
  fallback.action = protocol::reply;
  fallback.error = -ENOSYS;
  return fallback;
}

// Each branch spoils one property of the answer and keeps the rest well formed where it can, so a
// test sees the reaction to that one defect.
void sendMalformed(xpc::Connection& connection, const fuse_in_header& header, const Rule& rule) {
  const auto& kind = rule.malformation;
  if (kind == protocol::shortHeader) {
    auto body = xpc::Object::array();
    // Half of the 16-byte fuse_out_header, so the receiver cannot read a whole header.
    body.append(xpc::Object::data(&header.unique, 8));
    auto message = xpc::Object::dictionary();
    message.set("body", body);
    return connection.send(message);
  }
  if (kind == protocol::lyingLength) {
    auto message = wire::replyMessage(header.unique, rule.error, rule.body.data(), rule.body.size());
    auto first = message.get("body").at(0);
    std::vector<std::byte> bytes(static_cast<const std::byte*>(first.dataBytes()),
                                 static_cast<const std::byte*>(first.dataBytes()) + first.length());
    // The length is the first field of fuse_out_header, so overwriting the first four bytes
    // changes it alone. With an 8-byte body, 24 bytes are sent and the header says 32.
    const auto lie = static_cast<std::uint32_t>(bytes.size() + 8);
    std::memcpy(bytes.data(), &lie, sizeof(lie));
    auto body = xpc::Object::array();
    body.append(xpc::Object::data(bytes.data(), bytes.size()));
    message.set("body", body);
    return connection.send(message);
  }
  if (kind == protocol::wrongUnique) {
    // The offset moves the id well away from the requests in flight: 7 becomes 1048583. The real
    // request gets no answer.
    return wire::sendReply(connection, header.unique + 0x100000, rule.error, rule.body.data(), rule.body.size());
  }
  if (kind == protocol::notData) {
    auto message = wire::replyMessage(header.unique, rule.error, rule.body.data(), rule.body.size());
    auto body = message.get("body");
    // The header and body ahead of it are intact, and the header's length does not count this
    // element.
    body.append(xpc::Object::string("not data"));
    return connection.send(message);
  }
  if (kind == protocol::noBody) {
    auto message = xpc::Object::dictionary();
    message.set("unique", xpc::Object::uint64(header.unique));
    return connection.send(message);
  }
  if (kind == protocol::duplicate) {
    // Both messages carry the same unique, so the second one arrives for a request that the first
    // has already answered.
    wire::sendReply(connection, header.unique, rule.error, rule.body.data(), rule.body.size());
    return wire::sendReply(connection, header.unique, rule.error, rule.body.data(), rule.body.size());
  }
  if (kind == protocol::positiveError) {
    // FUSE carries errors as negative errno values, so a positive one is invalid. The rule's own
    // error is not used.
    return wire::sendReply(connection, header.unique, 5, rule.body.data(), rule.body.size());
  }
  // Nothing is sent here, so the request stays unanswered, as with a hang.
  std::fprintf(stderr, "fuse peer: unknown malformation %s\n", kind.c_str());
}

// `length` bytes of the patterned file from `offset`. The pattern repeats,
// so one run made at start serves every read of up to two mebibytes with a
// single copy (benchmarks measure it); longer ones are made afresh.
const std::byte* patternAt(std::uint64_t offset, std::uint64_t length) {
  // One period plus two mebibytes, 63001 + 2097152 = 2160153 bytes. A start is at most 63000, so a
  // read of two mebibytes fits from any start.
  constexpr std::uint64_t kRun = protocol::kPatternPeriod + (std::uint64_t{2} << 20);
  static const std::vector<std::byte> run = [] {
    std::vector<std::byte> bytes(kRun);
    for (std::uint64_t i = 0; i < kRun; ++i) bytes[i] = protocol::patternByte(i);
    return bytes;
  }();
  const std::uint64_t start = offset % protocol::kPatternPeriod;
  if (start + length <= kRun) return run.data() + start;
  // One buffer per thread, overwritten by that thread's next long read. The returned pointer must
  // be used before then, as serveRead does.
  thread_local std::vector<std::byte> scratch;
  scratch.resize(length);
  for (std::uint64_t i = 0; i < length; ++i) scratch[i] = protocol::patternByte(offset + i);
  return scratch.data();
}

// A READ served from the rule's patterned file.
void serveRead(xpc::Connection& connection, const wire::ReceivedRequest& request, const Rule& rule) {
  const auto header = request.header();
  const auto in = request.recordAfterHeader<fuse_read_in>();
  // Reading at or past the end gives 0 instead of wrapping below zero. With a fileSize of 100, a
  // read of 4096 bytes at offset 90 is served 10, and one at offset 100 gets an empty success.
  const std::uint64_t available = in.offset < rule.fileSize ? rule.fileSize - in.offset : 0;
  std::uint64_t served = std::min<std::uint64_t>(in.size, available);
  if (request.reply) served = std::min<std::uint64_t>(served, request.replyLength);
  // Inline, the claim is made good with real extra bytes: 10 served and a claim of 5 send 15. With
  // a reply region only the served bytes are written, so the copy stays within the lent length,
  // and the claim appears just in the size reported.
  const std::uint64_t sent = served + (request.reply ? 0 : static_cast<std::uint64_t>(rule.claim));
  const std::byte* bytes = patternAt(in.offset, sent);
  if (!request.reply) return wire::sendReply(connection, header.unique, 0, bytes, sent);
  std::memcpy(request.reply, bytes, sent);
  fuse_reply_buf_out out{};
  // In the same example the region holds 10 bytes and the answer reports 15.
  out.size = static_cast<std::uint32_t>(served + static_cast<std::uint64_t>(rule.claim));
  wire::sendReply(connection, header.unique, 0, &out, sizeof(out));
}

void acceptWrite(xpc::Connection& connection, const wire::ReceivedRequest& request, const Rule& rule) {
  const auto in = request.recordAfterHeader<fuse_write_in>();
  fuse_write_out out{};
  // The sum wraps as unsigned and is then cut to 32 bits, so a negative claim works as a
  // subtraction: 4096 with a claim of -96 confirms 4000, a short write.
  out.size = static_cast<std::uint32_t>(in.size + static_cast<std::uint64_t>(rule.claim));
  wire::sendReply(connection, request.header().unique, 0, &out, sizeof(out));
}

// Parses, then records, settles the ledger and picks the rule under one lock, and acts on the rule
// only after releasing it. Sending outside the lock keeps control requests and other connections
// from waiting on a slow answer.
void serve(xpc::Connection connection, const xpc::Object& message) {
  auto& s = state();
  auto request = wire::parseRequest(message);
  if (!request) {
    std::lock_guard lock(s.mutex);
    s.anomalies.push_back("a message that is no FUSE request");
    return;
  }
  const auto header = request->header();
  Rule rule;
  {
    std::lock_guard lock(s.mutex);
    if (s.recording) s.recorded.push_back(recordOf(*request));
    forgetFrom(s, *request);
    const bool oneWay = header.opcode == static_cast<std::uint32_t>(fuse_opcode::FUSE_FORGET) ||
                        header.opcode == static_cast<std::uint32_t>(fuse_opcode::FUSE_BATCH_FORGET);
    // FORGET and BATCH_FORGET have no answer in FUSE, so they neither look for a rule nor use up a
    // counted one, even a rule for any opcode.
    if (!oneWay) {
      rule = takeRule(s, header);
      countAnswer(s, header.opcode, rule);
    }
    s.changed.notify_all();
    if (oneWay) return;
  }
  if (rule.action == protocol::reply) {
    return wire::sendReply(connection, header.unique, rule.error, rule.body.data(), rule.body.size(), rule.split);
  }
  if (rule.action == protocol::hang) return;
  // _exit skips destructors and exit handlers, so the process goes as abruptly as in a crash, with
  // its connections still open.
  if (rule.action == protocol::die) ::_exit(3);
  if (rule.action == protocol::close) return connection.cancel();
  if (rule.action == protocol::malformed) return sendMalformed(connection, header, rule);
  if (rule.action == protocol::serveRead) return serveRead(connection, *request, rule);
  if (rule.action == protocol::acceptWrite) return acceptWrite(connection, *request, rule);
  std::fprintf(stderr, "fuse peer: unknown action %s\n", rule.action.c_str());
}

// Builds a rule from an add-rule request. Action and malformation names are not checked here; an
// unknown one shows on stderr when the rule is used.
Rule ruleFrom(const xpc::Object& request) {
  Rule rule;
  rule.opcode = static_cast<std::uint32_t>(request.getInt64("opcode"));
  // Left unset when the key is absent, so that a rule for node 0 differs from a rule for any node.
  if (auto node = request.get("nodeid")) rule.nodeid = static_cast<std::uint64_t>(node.int64Value());
  // Presence is tested because a missing count must mean always, whereas 0 would make a rule that
  // never matches.
  rule.times = request.get("times") ? request.getInt64("times") : -1;
  rule.action = std::string(request.getString("action"));
  rule.error = static_cast<std::int32_t>(request.getInt64("error"));
  if (auto body = request.get("body"); body && body.length() > 0) {
    const auto* bytes = static_cast<const std::byte*>(body.dataBytes());
    rule.body.assign(bytes, bytes + body.length());
  }
  rule.split = request.get("split") && request.get("split").boolValue();
  rule.malformation = std::string(request.getString("malformation"));
  rule.fileSize = static_cast<std::uint64_t>(request.getInt64("fileSize"));
  rule.claim = request.getInt64("claim");
  return rule;
}

// Handles one control request. Every op but await-requests fills in the reply and falls through to
// the send at the end. `listener` is a dictionary holding the listener's endpoint, not the
// connection itself.
void control(xpc::Connection client, const xpc::Object& request, const xpc::Object& listener) {
  auto reply = xpc::createReply(request);
  // Without a reply object the caller could not be answered, so the op is not carried out either.
  if (!reply) return;
  auto& s = state();
  const auto op = request.getString("op");
  if (op == protocol::endpoint) {
    reply.set("endpoint", listener.get("endpoint"));
  } else if (op == protocol::addRule) {
    std::lock_guard lock(s.mutex);
    s.rules.push_back(ruleFrom(request));
  } else if (op == protocol::recording) {
    std::lock_guard lock(s.mutex);
    s.recording = request.get("on").boolValue();
  } else if (op == protocol::clearRules) {
    std::lock_guard lock(s.mutex);
    s.rules.clear();
  } else if (op == protocol::requests) {
    auto array = xpc::Object::array();
    std::lock_guard lock(s.mutex);
    for (const auto& record : s.recorded) array.append(record);
    reply.set("requests", array);
  } else if (op == protocol::awaitRequests) {
    // Waits on a thread of its own: the FUSE connections go on meanwhile.
    const auto wanted = static_cast<std::size_t>(request.getInt64("count"));
    const auto ended = static_cast<std::size_t>(request.getInt64("ended"));
    const auto limit = std::chrono::milliseconds(request.getInt64("milliseconds"));
    // The thread owns copies of the client and the reply, since this call returns before they are
    // used. It is detached, so nothing joins it.
    std::thread([client, reply, wanted, ended, limit]() mutable {
      auto& s = state();
      std::unique_lock lock(s.mutex);
      // The predicate is checked before waiting, so counts already reached answer at once. On a
      // timeout the counts reported below are whatever was reached by then.
      s.changed.wait_for(lock, limit, [&] { return s.recorded.size() >= wanted && s.endedConnections >= ended; });
      reply.set("count", xpc::Object::int64(static_cast<std::int64_t>(s.recorded.size())));
      reply.set("ended", xpc::Object::int64(static_cast<std::int64_t>(s.endedConnections)));
      lock.unlock();
      client.send(reply);
    }).detach();
    return;
  } else if (op == protocol::ledger) {
    auto nodes = xpc::Object::array();
    auto anomalies = xpc::Object::array();
    std::lock_guard lock(s.mutex);
    // The map is ordered, so nodes come out by ascending id. The lock covers nodes and anomalies
    // together, which makes them one consistent snapshot.
    for (const auto& [node, lookups] : s.ledger) {
      auto pair = xpc::Object::array();
      pair.append(xpc::Object::uint64(node));
      pair.append(xpc::Object::int64(lookups));
      nodes.append(pair);
    }
    for (const auto& anomaly : s.anomalies) anomalies.append(xpc::Object::string(anomaly));
    reply.set("nodes", nodes);
    reply.set("anomalies", anomalies);
  } else if (op == protocol::disconnect) {
    std::vector<xpc::Connection> connections;
    {
      std::lock_guard lock(s.mutex);
      // The list is taken under the lock but cancelled outside it, because the handler that sees a
      // connection end takes the same mutex.
      connections.swap(s.connections);
    }
    for (auto& connection : connections) connection.cancel();
  } else {
    reply.set("error", xpc::Object::string(fmt::format("unknown op {}", op)));
  }
  client.send(reply);
}

}  // namespace

int main(int argc, char** argv) {
  const char* serviceName = quarn::testing::peerArgument(argc, argv, "control service name");
  if (!serviceName) return quarn::testing::peerUsageStatus;

  auto listener = xpc::Connection::createAnonymousListener();
  listener.setEventHandler([](const xpc::Object& event) {
    auto peer = xpc::Connection::from(event);
    if (!peer) return;
    {
      // Listed before the peer is activated, so a connection that can deliver requests is already
      // within reach of the disconnect op.
      std::lock_guard lock(state().mutex);
      state().connections.push_back(peer);
    }
    peer.setEventHandler([peer](const xpc::Object& message) {
      if (message.is(xpc::Type::dictionary)) return serve(peer, message);
      // The invalid-connection error is the last event of an XPC connection, so each one is
      // counted as ended once. Other errors are ignored.
      if (message == xpc::errorConnectionInvalid()) {
        std::lock_guard lock(state().mutex);
        ++state().endedConnections;
        state().changed.notify_all();
      }
    });
    peer.activate();
  });
  // Activated only after its handler is set, as XPC requires; the peers above follow the same
  // order.
  listener.activate();
  auto holder = xpc::Object::dictionary();
  holder.set("endpoint", listener.endpoint());

  auto service = quarn::testing::listenForClients(
      serviceName, [holder](xpc::Connection& client, const xpc::Object& message) { control(client, message, holder); });

  quarn::testing::sayReadyAndServe();
}
