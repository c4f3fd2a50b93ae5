#pragma once
// Turns on volume paths: callers of one path (in NFD, so composed and
// decomposed spellings share a turn) hold it one after the other, first
// come first served. The holder keeps the path against waiters for a lease
// (5 s unless given), renewed at each turn; a holder that overstays while
// someone waits loses the path at the waiter's next poll (every 0.1 s on the
// controller's clock) and is never told: it finishes its work, and giving
// back a lost turn changes nothing.
//
// A token is any object the caller keeps for one turn; it is compared by
// address. Turn is the scoped form.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "platform/time/clock.h"

namespace quarn::disk {

class AccessControler {
public:
  struct Token {
    char unused = 0;
  };

  static constexpr auto kDefaultLimit = std::chrono::seconds(5);
  static constexpr auto kPollInterval = std::chrono::milliseconds(100);

  explicit AccessControler(const time::Clock& clock, time::Duration limitTime = kDefaultLimit);

  // Blocks until `token` holds the path.
  void getLock(const std::string& path, const Token& token);
  void unLock(const std::string& path, const Token& token);
  // Whether a holder's lease on the path runs.
  bool exsitLock(const std::string& path);

  // For tests: tokens queued on a path (the holder first), and the polls
  // that waiters have begun, counted once each poll's wake-up time is fixed.
  std::size_t queueLength(const std::string& path);
  std::uint64_t pollsBegun();

private:
  const time::Clock& clock_;
  time::Duration limitTime_;
  std::mutex mutex_;
  std::map<std::string, std::deque<const Token*>> lockMap_;
  std::map<std::string, time::Instant> forceLimit_;
  std::uint64_t polls_ = 0;
};

// Holds a path for its lifetime.
class Turn {
public:
  Turn(AccessControler& controler, std::string path) : controler_(controler), path_(std::move(path)) {
    controler_.getLock(path_, token_);
  }
  ~Turn() { controler_.unLock(path_, token_); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

private:
  AccessControler& controler_;
  std::string path_;
  AccessControler::Token token_;
};

}  // namespace quarn::disk
