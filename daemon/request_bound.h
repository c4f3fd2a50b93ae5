#pragma once
// Mount requests in flight, counted for each user. A user who already has
// the bound's number of requests running is answered at once instead of
// starting more children, so that one user's hung requests cannot take the
// processes and descriptors that other users' mounts need.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace quarn::daemon {

// Far above what one user mounts at once (a disk client mounting its saved
// connections at start-up), far below the daemon's descriptors.
inline constexpr std::size_t mountRequestsPerUser = 16;

class RequestBound {
  struct State {
    std::mutex mutex;
    std::map<std::uint32_t, std::size_t> running;
  };

public:
  explicit RequestBound(std::size_t perUser) : state_(std::make_shared<State>()), perUser_(perUser) {}

  // Held while one request runs; the request counts until it is destroyed.
  class Ticket {
  public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

  private:
    friend class RequestBound;
    Ticket(std::shared_ptr<State> state, std::uint32_t userID) : state_(std::move(state)), userID_(userID) {}
    std::shared_ptr<State> state_;
    std::uint32_t userID_;
  };

  // A ticket for one more request of `userID`; nothing when the user has
  // `perUser` running already.
  std::optional<Ticket> enter(std::uint32_t userID);

private:
  std::shared_ptr<State> state_;
  std::size_t perUser_;
};

}  // namespace quarn::daemon
