#pragma once
// A scripted FUSE file system in a process of its own, for tests of the
// module: it speaks FUSE 7.19 in the macOS layouts over the XPC stand-in,
// answers each request by the script the test gives, records every request
// and keeps the ledger of node lookups it handed out (see
// scripted_fuse_peer.cpp). The test connects a channel to endpoint(),
// scripts answers with on(), and reads back requests() and ledger().
//
//   FusePeer peer;
//   peer.on(FUSE_INIT, FuseAnswer::record(FusePeer::initAnswer(7, 19, flags)));
//   peer.on(FUSE_LOOKUP, FuseAnswer::error(ENOENT), 1);
//   ... drive the module ...
//   EXPECT_EQ(peer.requests(FUSE_LOOKUP).size(), 1u);

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "fsmodule/channel/fuse_records.h"
#include "platform/xpc/object.h"

namespace quarn::testing {

// How an answer is spoiled, for tests of a hostile file system.
enum class Malformation {
  shortHeader,    // 8 bytes in all
  lyingLength,    // the header's len says 8 bytes more than were sent
  wrongUnique,    // answers a request that was never made; the real one stays open
  notData,        // a body element that is a string
  noBody,         // a dictionary without "body"
  duplicate,      // the same answer twice
  positiveError,  // error +5
};

// What the peer does with a request that a rule matches.
struct FuseAnswer {
  enum class Kind { reply, hang, die, closeConnection, malformed, serveRead, acceptWrite };
  Kind kind = Kind::reply;
  std::int32_t status = 0;  // fuse_out_header.error: 0 or a negated errno
  std::vector<std::byte> body;
  bool split = false;  // header and body as two data objects
  Malformation malformation = Malformation::shortHeader;
  std::uint64_t fileSize = 0;  // serveRead
  std::int64_t claim = 0;      // serveRead, acceptWrite: bytes claimed beyond the truth

  // Success with these bytes after the header.
  static FuseAnswer bytes(std::vector<std::byte> body = {}) {
    FuseAnswer answer;
    answer.body = std::move(body);
    return answer;
  }
  // Success with one record after the header.
  template <class T>
  static FuseAnswer record(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::vector<std::byte> body(sizeof(T));
    std::memcpy(body.data(), &value, sizeof(T));
    return bytes(std::move(body));
  }
  // Failure with errno `value` (sent negated).
  static FuseAnswer error(int value) {
    FuseAnswer answer;
    answer.status = -value;
    return answer;
  }
  static FuseAnswer hang() { return of(Kind::hang); }
  // The peer process ends the moment the request arrives.
  static FuseAnswer die() { return of(Kind::die); }
  static FuseAnswer closeConnection() { return of(Kind::closeConnection); }
  // `base` spoiled as `how`.
  static FuseAnswer malformed(Malformation how, FuseAnswer base = bytes()) {
    base.kind = Kind::malformed;
    base.malformation = how;
    return base;
  }
  // READ answered from a file of `fileSize` bytes holding
  // FusePeer::patternByte(i) at
  // offset i: written into the lent reply region when there is one (the
  // answer then says how many bytes, as fuse_reply_buf_out), inline
  // otherwise. A `claim` says (region) or sends (inline) that many more.
  static FuseAnswer serveRead(std::uint64_t fileSize, std::int64_t claim = 0) {
    FuseAnswer answer = of(Kind::serveRead);
    answer.fileSize = fileSize;
    answer.claim = claim;
    return answer;
  }
  // WRITE answered as written in full, plus `claim` bytes.
  static FuseAnswer acceptWrite(std::int64_t claim = 0) {
    FuseAnswer answer = of(Kind::acceptWrite);
    answer.claim = claim;
    return answer;
  }
  static FuseAnswer of(Kind kind) {
    FuseAnswer answer;
    answer.kind = kind;
    return answer;
  }
  FuseAnswer splitHeader() && {
    split = true;
    return std::move(*this);
  }
};

struct RecordedRequest {
  fuse::fuse_in_header header{};
  std::vector<std::byte> payload;  // every byte after the header
  bool shared = false;             // some of it came as shared memory
  std::optional<std::size_t> replyRegion;  // length of the lent reply region

  fuse::fuse_opcode opcode() const { return static_cast<fuse::fuse_opcode>(header.opcode); }
  // The record at the start of the payload (zero-filled when shorter).
  template <class T>
  T record(std::size_t offset = 0) const {
    T value{};
    if (payload.size() >= offset + sizeof(T)) std::memcpy(&value, payload.data() + offset, sizeof(T));
    return value;
  }
};

struct LookupLedger {
  std::map<std::uint64_t, std::int64_t> nodes;  // node -> lookups held; none at 0
  std::vector<std::string> anomalies;           // forgets the peer never handed out
};

class FusePeer {
public:
  static constexpr std::int64_t always = -1;

  // Starts the peer and waits until it serves; throws when it cannot.
  FusePeer();
  ~FusePeer();
  FusePeer(const FusePeer&) = delete;
  FusePeer& operator=(const FusePeer&) = delete;

  // The endpoint of the peer's FUSE listener: each connection made from it
  // is served.
  xpc::Object endpoint() const;

  // Adds a rule after the others: requests with `opcode` (and `nodeid`,
  // when given) get `answer`, `times` times (always by default). The first
  // rule that matches and has uses left answers; without one, ENOSYS.
  void on(fuse::fuse_opcode opcode, FuseAnswer answer, std::int64_t times = always,
          std::optional<std::uint64_t> nodeid = std::nullopt) const;
  // A rule for every opcode.
  void onAny(FuseAnswer answer, std::int64_t times = always) const;
  void clearScript() const;

  // A 7.19 server's usual script: INIT with `initFlags`, STATFS with
  // `statfs()`, DESTROY answered.
  void serveStandardVolume(std::uint32_t initFlags = 0) const;
  static fuse::fuse_init_out initAnswer(std::uint32_t major, std::uint32_t minor, std::uint32_t flags);
  static fuse::fuse_statfs_out statfs();
  // A LOOKUP-style answer naming `node`.
  // The byte at `offset` of a file that serveRead serves.
  static std::byte patternByte(std::uint64_t offset);
  static fuse::fuse_entry_out entry(std::uint64_t node, std::uint64_t generation = 0, std::uint32_t mode = 0100644);

  // Whether requests are recorded from now on (the default); off for
  // benchmarks, which would pile up every payload.
  void setRecording(bool on) const;
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(fuse::fuse_opcode opcode) const;
  // Waits until `count` requests have arrived in all; throws after ten
  // seconds with fewer.
  void awaitRequests(std::size_t count) const;
  // Waits until `count` FUSE connections have ended in all (the module
  // closed them); throws after ten seconds with fewer.
  void awaitEndedConnections(std::size_t count) const;

  LookupLedger ledger() const;

  // Cancels every FUSE connection; the process stays.
  void disconnect() const;
  // Ends the process and collects it.
  void kill();
  // False once killed (a peer that died on cue still counts as running).
  bool running() const;
  pid_t pid() const;

private:
  xpc::Object call(const xpc::Object& request) const;

  struct Process;
  std::unique_ptr<Process> process_;
  std::string service_;
};

}  // namespace quarn::testing
