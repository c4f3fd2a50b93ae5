/*
 * Keeps a queue of token addresses for a path, whose front is the holder, and a deadline for that
 * holder. getLock queues its token and polls until it reaches the front; unLock or an expired
 * deadline removes the front. The mutex is released while a waiter sleeps, so others can queue or
 * give back.
 */
#include "disk/volume/access_controler.h"

#include <algorithm>

#include "platform/time/sleeper.h"
#include "platform/unicode/unicode.h"

namespace quarn::disk {

AccessControler::AccessControler(const time::Clock& clock, time::Duration limitTime)
    : clock_(clock), limitTime_(limitTime) {}

void AccessControler::getLock(const std::string& path, const Token& token) {
  auto key = unicode::nfd(path);
  time::Sleeper sleeper(clock_);
  {
    std::lock_guard lock(mutex_);
    lockMap_[key].push_back(&token);
  }
  for (;;) {
    time::Instant wakeAt;
    {
      std::lock_guard lock(mutex_);
      auto& queue = lockMap_[key];
      // A queue emptied under a waiter would otherwise hand out the path
      // twice; the waiter queues again.
      if (std::find(queue.begin(), queue.end(), &token) == queue.end()) queue.push_back(&token);
      auto now = clock_.now();
      if (queue.front() == &token) {
        forceLimit_[key] = now + limitTime_;
        return;
      }
      // There may be no deadline yet: the front token can be queued by a caller that has not made
      // its first poll.
      auto deadline = forceLimit_.find(key);
      // With a lease ending at 5.0 s, a poll at 5.0 s still waits and one at 5.1 s evicts.
      if (deadline != forceLimit_.end() && deadline->second < now) {
        // The holder overstayed: the next caller gets its turn.
        deadline->second = now + limitTime_;
        queue.pop_front();
        // The caller's own token stands behind the removed one, so the queue cannot be empty here.
        if (queue.front() == &token) continue;
      }
      wakeAt = now + kPollInterval;
      ++polls_;
    }
    sleeper.sleepUntil(wakeAt);
  }
}

void AccessControler::unLock(const std::string& path, const Token& token) {
  auto key = unicode::nfd(path);
  std::lock_guard lock(mutex_);
  auto queue = lockMap_.find(key);
  if (queue == lockMap_.end() || queue->second.empty() || queue->second.front() != &token) return;
  queue->second.pop_front();
  // The next waiter's lease starts now, before it wakes to notice its turn.
  forceLimit_[key] = clock_.now() + limitTime_;
  if (queue->second.empty()) {
    // Both entries go together, so paths no longer in use take no memory and exsitLock answers
    // false.
    lockMap_.erase(queue);
    forceLimit_.erase(key);
  }
}

bool AccessControler::exsitLock(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto deadline = forceLimit_.find(unicode::nfd(path));
  return deadline != forceLimit_.end() && clock_.now() <= deadline->second;
}

std::size_t AccessControler::queueLength(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto queue = lockMap_.find(unicode::nfd(path));
  return queue == lockMap_.end() ? 0 : queue->second.size();
}

std::uint64_t AccessControler::pollsBegun() {
  std::lock_guard lock(mutex_);
  return polls_;
}

}  // namespace quarn::disk
