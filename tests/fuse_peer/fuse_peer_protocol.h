#pragma once
// The control protocol between a test and the scripted FUSE peer: one
// dictionary per request on the peer's control service, {"op": <name>, ...},
// answered by a reply dictionary. Shared by the peer program and its client.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarn::testing::fuse_peer_protocol {

// {} -> {"endpoint": the FUSE listener's endpoint}
inline constexpr std::string_view endpoint = "endpoint";
// {"opcode": i64 (0: any), "nodeid": i64 (optional), "times": i64 (-1: always),
//  "action": string, "error": i64, "body": data, "split": bool,
//  "malformation": string, "fileSize": i64, "claim": i64} -> {}. Rules are
//  tried in the order added.
inline constexpr std::string_view addRule = "add-rule";
// {"on": bool} -> {}: whether requests are recorded (the ledger is kept
// either way); off for benchmarks, which would pile up every payload.
inline constexpr std::string_view recording = "recording";
// {} -> {}: drops every rule.
inline constexpr std::string_view clearRules = "clear-rules";
// {} -> {"requests": [{"header": data, "payload": data, "shared": bool,
//  "reply": i64 (-1 without a reply region)}]}
inline constexpr std::string_view requests = "requests";
// {"count": i64, "ended": i64, "milliseconds": i64} -> {"count": i64,
// "ended": i64}: answers once that many requests were received and that many
// FUSE connections ended, or when the time is up (with fewer).
inline constexpr std::string_view awaitRequests = "await-requests";
// {} -> {"nodes": [[nodeid, lookups] ...], "anomalies": [string ...]}
inline constexpr std::string_view ledger = "ledger";
// {} -> {}: cancels every FUSE connection; the process stays.
inline constexpr std::string_view disconnect = "disconnect";

// Actions of a rule.
inline constexpr std::string_view reply = "reply";        // answer with "error" and "body"
inline constexpr std::string_view hang = "hang";          // never answer
inline constexpr std::string_view die = "die";            // the process ends at once
inline constexpr std::string_view close = "close";        // cancel this FUSE connection
inline constexpr std::string_view malformed = "malformed";  // answer with "malformation"
// READ from a patterned file of "fileSize" bytes (into the reply region when
// lent), "claim" bytes more claimed; WRITE confirmed in full plus "claim".
inline constexpr std::string_view serveRead = "serve-read";
inline constexpr std::string_view acceptWrite = "accept-write";
// The byte at `offset` of the file that "serve-read" serves. It repeats
// after a period that no power of two divides, so a piece placed at the
// wrong offset shows.
inline constexpr std::uint64_t kPatternPeriod = 251 * 251;
inline std::byte patternByte(std::uint64_t offset) {
  const std::uint64_t at = offset % kPatternPeriod;
  return static_cast<std::byte>((at * 7 + at / 251) % 251);
}

// Malformations of an answer.
inline constexpr std::string_view shortHeader = "short-header";      // 8 bytes in all
inline constexpr std::string_view lyingLength = "lying-length";      // len says 8 more than sent
inline constexpr std::string_view wrongUnique = "wrong-unique";      // answers a request never made
inline constexpr std::string_view notData = "not-data";              // a body element that is a string
inline constexpr std::string_view noBody = "no-body";                // a dictionary without "body"
inline constexpr std::string_view duplicate = "duplicate";           // the same answer twice
inline constexpr std::string_view positiveError = "positive-error";  // error +5

}  // namespace quarn::testing::fuse_peer_protocol
