/*
 * Keeps a count of running requests for each user ID in a state shared by the bound and its
 * tickets: enter() adds one, and the ticket's destructor takes it off again.
 */
#include "daemon/request_bound.h"

#include <utility>

namespace quarn::daemon {

// The source is left without state, so its destructor gives nothing back.
RequestBound::Ticket::Ticket(Ticket&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), userID_(other.userID_) {}

RequestBound::Ticket::~Ticket() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  auto entry = state_->running.find(userID_);
  if (entry != state_->running.end() && --entry->second == 0) state_->running.erase(entry);
}

std::optional<RequestBound::Ticket> RequestBound::enter(std::uint32_t userID) {
  std::lock_guard lock(state_->mutex);
  std::size_t& running = state_->running[userID];
  if (running >= perUser_) return std::nullopt;
  ++running;
  return Ticket(state_, userID);
}

}  // namespace quarn::daemon
